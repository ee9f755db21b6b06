// The tag-writer runner against small scripts: what it is given (words, folder, input,
// descriptors), that big output cannot stall it, that runs go side by side, the time limit,
// the result of a line as the tag writer reports it, and the stop of running tag writers.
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
        EXPECT_EQ(RunTagWriterCommand(command, "", 0ms).run, TagWriterRun::kNotStarted) << command;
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
    EXPECT_EQ(RunTagWriterCommand(command, folder.path().string(), 0ms).run,
              TagWriterRun::kFinished);
    ::close(stray);
    EXPECT_EQ(test::ReadFileBytes(out), "[/logs/tx.log]\n[two  words]\n[ab cd]\n" +
                                            folder.path().string() + "\neof\n[0, 1, 2]");
}

TEST(TagWriterTest, MegabytesOfOutputDoNotStallIt) {
    // Far more than a pipe holds, on both output and errors.
    const std::string command =
        "/bin/sh -c \"head -c 4000000 /dev/zero; head -c 4000000 /dev/zero >&2\"";
    EXPECT_EQ(RunTagWriterCommand(command, "", 20s).run, TagWriterRun::kFinished);
}

TEST(TagWriterTest, EndsWithTheChildNotWithItsOutput) {
    test::ScopedTempDir folder("lum-tagwriter-");
    const fs::path pidFile = folder.path() / "pid";
    // The background sleep keeps the output pipe open after the tag writer has ended.
    WriteScript(folder.path() / "tw.sh",
                "sleep 30 &\necho $! > '" + pidFile.string() + "'\n");
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(RunTagWriterCommand((folder.path() / "tw.sh").string(), "", 0ms).run,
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
    EXPECT_EQ(RunTagWriterCommand((folder.path() / "tw.sh").string(), "", 300ms).run,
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
    EXPECT_EQ(RunTagWriter().run, TagWriterRun::kNotStarted);
    EXPECT_EQ(RunTagWriter().ResultFor(10).outcome, TagLineOutcome::kApplied);

    WriteScript(folder.path() / "slow.sh", "sleep 30\n");
    PerlExifCommand = (folder.path() / "slow.sh").string();
    TagWriterTimeout = 1;
    EXPECT_EQ(RunTagWriter().run, TagWriterRun::kTimedOut);

    ProcessSettings = saved;
    SetMainDialog(nullptr);
    ASSERT_EQ(log.messages.size(), 1u);
    EXPECT_EQ(log.messages[0].first, LogWarning);
    EXPECT_NE(log.messages[0].second.find("Tag writer timed out"), std::string::npos);
}

TEST(TagWriterTest, ResultOfALine) {
    test::ScopedTempDir folder("lum-tagwriter-");
    // Each script speaks of line 57 (and of others around it), or not at all.
    const struct {
        const char* name;
        std::string body;
        std::chrono::milliseconds limit;
        TagWriterRun run;
        TagLineOutcome outcome;
        std::string reason;
    } cases[] = {
        {"applied", "echo '20 failed other'; echo '57 applied'; exit 3\n", 0ms,
         TagWriterRun::kFinished, TagLineOutcome::kApplied, ""},
        {"failed", "echo 'a note'; echo '57 failed cannot write /p/a.jpg: No space'; exit 3\n", 0ms,
         TagWriterRun::kFinished, TagLineOutcome::kFailed, "cannot write /p/a.jpg: No space"},
        {"pending", "printf '57 pending no space left\\r\\n'; exit 75\n", 0ms,
         TagWriterRun::kFinished, TagLineOutcome::kPending, "no space left"},
        {"control bytes in the reason", "printf '57 failed a\\033b\\n'; exit 3\n", 0ms,
         TagWriterRun::kFinished, TagLineOutcome::kFailed, "a b"},
        {"the last word counts", "echo '57 pending busy'; echo '57 applied'\n", 0ms,
         TagWriterRun::kFinished, TagLineOutcome::kApplied, ""},
        {"silent, exit 0", "exit 0\n", 0ms, TagWriterRun::kFinished, TagLineOutcome::kApplied, ""},
        {"silent, exit 1", "exit 1\n", 0ms, TagWriterRun::kFinished, TagLineOutcome::kFailed,
         "exit status 1"},
        {"silent, exit 75", "exit 75\n", 0ms, TagWriterRun::kFinished, TagLineOutcome::kPending,
         "exit status 75"},
        {"another line only, exit 0", "echo '570 failed x'; echo '5 failed y'\n", 0ms,
         TagWriterRun::kFinished, TagLineOutcome::kApplied, ""},
        {"killed", "kill -9 $$\n", 0ms, TagWriterRun::kFinished, TagLineOutcome::kFailed,
         "ended by signal 9"},
        {"timeout", "sleep 30\n", 300ms, TagWriterRun::kTimedOut, TagLineOutcome::kPending,
         "timed out after 1 s"},
        {"printed before its timeout", "echo '57 failed bad file'; sleep 30\n", 3000ms,
         TagWriterRun::kTimedOut, TagLineOutcome::kFailed, "bad file"},
    };
    int n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const fs::path script = folder.path() / ("tw" + std::to_string(n++) + ".sh");
        WriteScript(script, c.body);
        const TagWriterReport report = RunTagWriterCommand(script.string(), "", c.limit, {57});
        EXPECT_EQ(report.run, c.run);
        const TagLineResult result = report.ResultFor(57);
        EXPECT_EQ(result.outcome, c.outcome);
        EXPECT_EQ(result.reason, c.reason);
    }
    // A tag writer that cannot be started has not applied anything.
    const TagLineResult missing =
        RunTagWriterCommand("/no/such/tag-writer", "", 0ms, {57}).ResultFor(57);
    EXPECT_EQ(missing.outcome, TagLineOutcome::kFailed);
    EXPECT_EQ(missing.reason, "cannot start the tag writer: No such file or directory");
}

TEST(TagWriterTest, ResultLinesTable) {
    const struct {
        const char* line;
        bool ok;
        long long end;
        TagLineOutcome outcome;
        const char* reason;
    } cases[] = {
        {"12 applied", true, 12, TagLineOutcome::kApplied, ""},
        {"12 failed no such file", true, 12, TagLineOutcome::kFailed, "no such file"},
        {"0 pending", true, 0, TagLineOutcome::kPending, ""},
        {"12 applied\r", true, 12, TagLineOutcome::kApplied, ""},
        {"12  applied", false, 0, TagLineOutcome::kApplied, ""},
        {" 12 applied", false, 0, TagLineOutcome::kApplied, ""},
        {"-12 applied", false, 0, TagLineOutcome::kApplied, ""},
        {"12 done", false, 0, TagLineOutcome::kApplied, ""},
        {"12", false, 0, TagLineOutcome::kApplied, ""},
        {"99999999999999999999999 applied", false, 0, TagLineOutcome::kApplied, ""},
        {"Tagged /p/a.jpg", false, 0, TagLineOutcome::kApplied, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.line);
        long long end = 0;
        TagLineResult result;
        ASSERT_EQ(ParseTagResultLine(c.line, end, result), c.ok);
        if (!c.ok) continue;
        EXPECT_EQ(end, c.end);
        EXPECT_EQ(result.outcome, c.outcome);
        EXPECT_EQ(result.reason, c.reason);
    }
    long long end = 0;
    TagLineResult result;
    ASSERT_TRUE(ParseTagResultLine("7 failed " + std::string(1000, 'r'), end, result));
    EXPECT_EQ(result.reason.size(), kTagResultReasonMax);
}

TEST(TagWriterTest, AResultPrintedByARunBesideItCounts) {
    test::ScopedTempDir folder("lum-tagwriter-");
    // The first run prints the second run's line too, as a tag writer does with every line
    // waiting; the second finds nothing left to do.
    WriteScript(folder.path() / "first.sh", "echo '100 applied'; echo '200 failed read-only'\n");
    WriteScript(folder.path() / "second.sh", "exit 0\n");
    const std::string second = (folder.path() / "second.sh").string();
    TagLineWatch watch;  // made before the second line is appended
    EXPECT_EQ(RunTagWriterCommand((folder.path() / "first.sh").string(), "", 0ms, {100})
                  .ResultFor(100)
                  .outcome,
              TagLineOutcome::kApplied);
    const TagLineResult seen = RunTagWriterCommand(second, "", 0ms, {200}).ResultFor(200, &watch);
    EXPECT_EQ(seen.outcome, TagLineOutcome::kFailed);
    EXPECT_EQ(seen.reason, "read-only");
    // Without the watch only the exit status speaks; a watch made later saw nothing.
    TagLineWatch later;
    EXPECT_EQ(RunTagWriterCommand(second, "", 0ms, {200}).ResultFor(200).outcome,
              TagLineOutcome::kApplied);
    EXPECT_EQ(RunTagWriterCommand(second, "", 0ms, {200}).ResultFor(200, &later).outcome,
              TagLineOutcome::kApplied);
}

TEST(TagWriterTest, StopKillsRunningTagWritersAndTheirGroups) {
    test::ScopedTempDir folder("lum-tagwriter-");
    const fs::path pidFile = folder.path() / "pid";
    WriteScript(folder.path() / "tw.sh",
                "sleep 300 &\necho $! > '" + pidFile.string() + "'\nwait\n");
    TagWriterReport report;
    std::thread run([&] {
        report = RunTagWriterCommand((folder.path() / "tw.sh").string(), "", 0ms, {10});
    });
    // Once it has started what it waits for, it is registered.
    while (test::ReadFileBytes(pidFile).empty() || RunningTagWriters() == 0) {
        std::this_thread::sleep_for(10ms);
    }
    EXPECT_EQ(StopTagWriters(), 1);
    run.join();
    EXPECT_EQ(report.run, TagWriterRun::kStopped);
    EXPECT_EQ(report.ResultFor(10).outcome, TagLineOutcome::kPending);
    EXPECT_EQ(RunningTagWriters(), 0);
    EXPECT_TRUE(Ended(std::stoi(test::ReadFileBytes(pidFile))));
    EXPECT_EQ(StopTagWriters(), 0);
}

}  // namespace
}  // namespace lum
