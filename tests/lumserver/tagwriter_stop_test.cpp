// The stop of LumServer while a tag writer hangs without a time limit: the signal ends the
// program within 15 s with exit status 0, the tag writer's process group goes with it, and the
// request's line stays in tx.log for the next run. The new app folder's missing history file is
// no fatal error.
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <string>
#include <thread>

#include "core/catalogue.h"
#include "tests/support/program_harness.h"
#include "tests/support/test_util.h"

namespace lum::test {
namespace {

using namespace std::chrono_literals;

// True once pid is gone or a zombie, looked at for up to ten seconds.
bool Ended(pid_t pid) {
    for (int i = 0; i < 1000; ++i) {
        const std::string state = ReadFileBytes("/proc/" + std::to_string(pid) + "/stat");
        if (state.empty()) return true;
        const size_t close = state.rfind(')');
        if (close != std::string::npos && state.substr(close + 2, 1) == "Z") return true;
        std::this_thread::sleep_for(10ms);
    }
    return false;
}

TEST(TagWriterStopTest, SigtermEndsTheServerAndItsHungTagWriter) {
    ASSERT_FALSE(BuiltProgram("LumServer").empty());
    TempAppFolder app("lum_tagstop_");
    // Notes its pid and its child's and hangs, the child in the same process group.
    app.WriteFile("hang.sh",
                  "#!/bin/sh\nsleep 300 &\necho $$ $! > \"$1.tmp\"; mv \"$1.tmp\" \"$1\"\nwait\n");
    std::filesystem::permissions(app.Path("hang.sh"), std::filesystem::perms::owner_all);
    const std::string pidFile = app.Path("writer.pid").string();
    app.WriteConfig("perlexif \"" + app.Path("hang.sh").string() + "\" \"" + pidFile +
                    "\"\ntagwritertimeout 0\nextensions jpg\n");
    const std::string image = app.Path("images/a.jpg").string();
    app.WriteFile("images/a.jpg", std::string(100, 'x'));
    std::string record = image + '|';
    for (int k = 1; k < kFieldCount; ++k) record += k == 1 ? "1|" : k == 2 ? "100|" : "|";
    std::string database;
    AppendSlot(database, record);
    app.WriteFile(kDatabaseFileName, database);

    RunningProgram server;
    ASSERT_NO_FATAL_FAILURE(StartServing(app, server));

    std::thread request([&] {
        HttpGet(app.Port(), "/lum?c=ts&file=" + image + "&hl=Late", 60s, kWriteProof);
    });
    if (!server.WaitFor([&] { return !ReadFileBytes(pidFile).empty(); })) {
        server.Kill();
        request.join();
        FAIL() << "the tag writer never started\n" << server.Output();
    }
    const std::string pids = ReadFileBytes(pidFile);
    const pid_t writer = std::stoi(pids);
    const pid_t child = std::stoi(pids.substr(pids.find(' ') + 1));

    server.Signal(SIGTERM);
    const bool ended = server.WaitForExit(15s);
    if (!ended) {
        server.Kill();
        ::kill(-writer, SIGKILL);
    }
    request.join();
    ASSERT_TRUE(ended) << server.Output();
    EXPECT_EQ(server.ExitCode(), 0) << server.Output();
    EXPECT_TRUE(Ended(writer));
    EXPECT_TRUE(Ended(child));
    EXPECT_EQ(app.ReadFile("logs/tx.log"), image + "|Late||||||.|0|\n");
    // A new app folder has no history file yet, which is no fault.
    const std::string log = app.ReadFile("logs/server.log");
    EXPECT_EQ(log.find("FATAL"), std::string::npos) << log;
}

}  // namespace
}  // namespace lum::test
