// The tag-writer runner against small scripts: what it is given (words, folder, input,
// descriptors), that big output cannot stall it, that runs go side by side, and the time limit.
#include "core/tag_writer.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include "core/config.h"
#include "tests/support/test_util.h"

namespace lum {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

void WriteScript(const fs::path& path, const std::string& body) {
    std::ofstream(path) << "#!/bin/sh\n" << body;
    fs::permissions(path, fs::perms::owner_all);
}

// True once pid is gone or a zombie, looked at for up to two seconds.
bool Ended(pid_t pid) {
    for (int i = 0; i < 200; ++i) {
        std::string state = test::ReadFileBytes("/proc/" + std::to_string(pid) + "/stat");
        if (state.empty()) return true;
        const size_t close = state.rfind(')');
        if (close != std::string::npos && state.substr(close + 2, 1) == "Z") return true;
        std::this_thread::sleep_for(10ms);
    }
    return false;
}

TEST(TagWriterTest, CommandsThatDoNotStart) {
    for (const char* command : {"", "   ", "\"\"", "/no/such/tag-writer tx.log", "no-such-tag-writer-xyz"}) {
        EXPECT_EQ(RunTagWriterCommand(command, "", 0ms), TagWriterRun::kNotStarted) << command;
    }
}

TEST(TagWriterTest, WordsFolderInputAndDescriptors) {
    test::ScopedTempDir folder("lum-tagwriter-");
    const fs::path scripts = folder.path() / "app folder";
    fs::create_directory(scripts);
    const fs::path out = folder.path() / "out";
    // Records its words one a line, its folder, what its input gave and which descriptors
    // above 2 it holds.
    WriteScript(scripts / "tw.sh",
                "for a in \"$@\"; do echo \"[$a]\"; done > '" + out.string() + "'\n"
                "pwd >> '" + out.string() + "'\n"
                "if read line; then echo input >> '" + out.string() + "'; else echo eof >> '" +
                    out.string() + "'; fi\n"
                // The shell's own script descriptor is close-on-exec, so look from a program.
                "exec python3 -c 'import os\n"
                "fds = [f for f in range(256) if os.path.exists(\"/proc/self/fd/%d\" % f)]\n"
                "open(\"" + out.string() + "\", \"a\").write(repr(fds))'\n");
    // A descriptor without close-on-exec, as a parent might hand one down.
    const int stray = ::open("/dev/null", O_RDONLY);
    ASSERT_GE(stray, 3);

    const std::string command = "\"" + (scripts / "tw.sh").string() +
                                "\" /logs/tx.log  \"two  words\" a\"b c\"d";
    EXPECT_EQ(RunTagWriterCommand(command, folder.path().string(), 0ms), TagWriterRun::kFinished);
    ::close(stray);
    EXPECT_EQ(test::ReadFileBytes(out), "[/logs/tx.log]\n[two  words]\n[ab cd]\n" +
                                            folder.path().string() + "\neof\n[0, 1, 2]");
}

TEST(TagWriterTest, MegabytesOfOutputDoNotStallIt) {
    // Far more than a pipe holds, on both output and errors.
    const std::string command =
        "/bin/sh -c \"head -c 4000000 /dev/zero; head -c 4000000 /dev/zero >&2\"";
    EXPECT_EQ(RunTagWriterCommand(command, "", 20s), TagWriterRun::kFinished);
}

TEST(TagWriterTest, EndsWithTheChildNotWithItsOutput) {
    test::ScopedTempDir folder("lum-tagwriter-");
    const fs::path pidFile = folder.path() / "pid";
    // The background sleep keeps the output pipe open after the tag writer has ended.
    WriteScript(folder.path() / "tw.sh",
                "sleep 30 &\necho $! > '" + pidFile.string() + "'\n");
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(RunTagWriterCommand((folder.path() / "tw.sh").string(), "", 0ms),
              TagWriterRun::kFinished);
    EXPECT_LT(std::chrono::steady_clock::now() - start, 20s);
    const pid_t sleeper = std::stoi(test::ReadFileBytes(pidFile));
    ::kill(sleeper, SIGKILL);
}

TEST(TagWriterTest, TwoRunsGoSideBySide) {
    test::ScopedTempDir folder("lum-tagwriter-");
    // Each marks its start and waits (up to ten seconds) for the other's mark.
    WriteScript(folder.path() / "tw.sh",
                "touch \"$1\"\n"
                "i=0\n"
                "while [ $i -lt 100 ]; do\n"
                "  if [ -e \"$2\" ]; then touch \"$1.met\"; exit 0; fi\n"
                "  sleep 0.1; i=$((i+1))\n"
                "done\n");
    const std::string script = (folder.path() / "tw.sh").string();
    const std::string a = (folder.path() / "a").string(), b = (folder.path() / "b").string();
    std::thread other([&] { RunTagWriterCommand(script + " " + b + " " + a, "", 0ms); });
    RunTagWriterCommand(script + " " + a + " " + b, "", 0ms);
    other.join();
    EXPECT_TRUE(fs::exists(a + ".met"));
    EXPECT_TRUE(fs::exists(b + ".met"));
}

TEST(TagWriterTest, TimeLimitKillsTheProcessGroup) {
    test::ScopedTempDir folder("lum-tagwriter-");
    const fs::path pidFile = folder.path() / "pid";
    WriteScript(folder.path() / "tw.sh",
                "sleep 30 &\necho $! > '" + pidFile.string() + "'\nwait\n");
    EXPECT_EQ(RunTagWriterCommand((folder.path() / "tw.sh").string(), "", 300ms),
              TagWriterRun::kTimedOut);
    const std::string pid = test::ReadFileBytes(pidFile);
    ASSERT_FALSE(pid.empty());
    EXPECT_TRUE(Ended(std::stoi(pid)));  // what it started went with it
}

TEST(TagWriterTest, ConfiguredRunLogsOnlyATimeout) {
    test::ScopedTempDir folder("lum-tagwriter-");
    test::LogCapture log;
    SetMainDialog(&log);
    const Settings saved = ProcessSettings;

    PerlExifCommand.clear();
    TagWriterTimeout = 0;
    EXPECT_EQ(RunTagWriter(), TagWriterRun::kNotStarted);

    WriteScript(folder.path() / "slow.sh", "sleep 30\n");
    PerlExifCommand = (folder.path() / "slow.sh").string();
    TagWriterTimeout = 1;
    EXPECT_EQ(RunTagWriter(), TagWriterRun::kTimedOut);

    ProcessSettings = saved;
    SetMainDialog(nullptr);
    ASSERT_EQ(log.messages.size(), 1u);
    EXPECT_EQ(log.messages[0].first, LogWarning);
    EXPECT_NE(log.messages[0].second.find("Tag writer timed out"), std::string::npos);
}

}  // namespace
}  // namespace lum
