// The real LumServer and a rebuild whose cataloguer was killed: the status file stays at 1, and
// the server tells a running rebuild from an ended one by the cataloguer's guard.
#include <gtest/gtest.h>
#include <signal.h>

#include <filesystem>
#include <thread>

#include "core/catalogue.h"
#include "core/status_file.h"
#include "platform/file.h"
#include "tests/support/program_harness.h"

namespace lum::test {
namespace {

bool IsWaitPage(const GetReply& reply) {
    return reply.status == 200 && reply.body.find("<Wait>") != std::string::npos;
}

// Regression: after a cataloguer died during a rebuild, every catalogue page answered Wait
// until the cataloguer ran again.
TEST(KilledRebuild, WaitPageEndsWhenTheCataloguerGuardIsFree) {
    ASSERT_FALSE(BuiltProgram("LumServer").empty()) << "LumServer is not built";
    TempAppFolder app;
    std::string catalogue;
    AppendSlot(catalogue, app.Path("images").string() + "/a.jpg|1|2|");
    app.WriteFile("database.dat", catalogue);
    app.WriteFile("status.dat", "1\n");
    // A running cataloguer holds its guard.
    auto guard = std::make_unique<FileLock>(app.Path(kCataloguerGuardFileName).string(),
                                            FileLock::Wait::DontBlock);
    ASSERT_TRUE(guard->Held());

    RunningProgram server;
    ASSERT_EQ(app.Start(server, "LumServer", {"DISPLAY", "WAYLAND_DISPLAY"}), 0);
    ASSERT_TRUE(server.WaitFor([&] {
        return IsWaitPage(HttpGet(app.Port(), "/lum", std::chrono::milliseconds(500)));
    })) << server.Output();
    // Two polls later it still waits: the rebuild runs.
    std::this_thread::sleep_for(std::chrono::milliseconds(2500));
    EXPECT_TRUE(IsWaitPage(HttpGet(app.Port(), "/lum")));

    guard.reset();  // the cataloguer is killed: status 1 stays, the guard is free
    EXPECT_TRUE(server.WaitFor([&] {
        const GetReply page = HttpGet(app.Port(), "/lum", std::chrono::milliseconds(500));
        return page.status == 200 && !IsWaitPage(page);
    })) << server.Output();
    // The status is the cataloguer's to clear; the warning is written once.
    std::this_thread::sleep_for(std::chrono::milliseconds(2500));
    EXPECT_FALSE(IsWaitPage(HttpGet(app.Port(), "/lum")));
    EXPECT_EQ(app.ReadFile("status.dat"), "1\n");
    // The log's lines are written by a thread of their own: wait for the warning.
    EXPECT_TRUE(server.WaitFor([&] {
        return app.ReadFile("logs/server.log").find("no longer running") != std::string::npos;
    }));
    const std::string log = app.ReadFile("logs/server.log");
    size_t warnings = 0;
    for (size_t at = log.find("no longer running"); at != std::string::npos;
         at = log.find("no longer running", at + 1))
        ++warnings;
    EXPECT_EQ(warnings, 1u) << log;

    // A new cataloguer's rebuild holds the pages again.
    guard = std::make_unique<FileLock>(app.Path(kCataloguerGuardFileName).string(),
                                       FileLock::Wait::DontBlock);
    ASSERT_TRUE(guard->Held());
    EXPECT_TRUE(server.WaitFor(
        [&] { return IsWaitPage(HttpGet(app.Port(), "/lum", std::chrono::milliseconds(500))); }));

    server.Signal(SIGTERM);
    EXPECT_TRUE(server.WaitForExit()) << server.Output();
}

}  // namespace
}  // namespace lum::test
