// The headless main loop: sends from other threads run on the loop thread, in order, and a
// send never hangs once the loop has stopped.
#include "platform/ui_host.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

namespace lum {
namespace {

TEST(UiHostTest, SendRunsOnLoopThreadAndQuitEndsRun) {
    UiHost host;
    std::atomic<bool> started{false};
    std::atomic<bool> ranOnLoop{false};
    host.Post([&] { started = true; });
    std::thread worker([&] {
        while (!started) std::this_thread::yield();
        host.Send([&] { ranOnLoop = host.OnLoopThread(); });
        host.Send([&] { host.Quit(7); });
    });
    EXPECT_EQ(host.Run(), 7);
    worker.join();
    EXPECT_TRUE(ranOnLoop);
}

TEST(UiHostTest, SendFromManyThreadsKeepsEachThreadsOrder) {
    UiHost host;
    std::vector<std::vector<int>> seen(4);
    std::vector<std::thread> workers;
    std::atomic<int> finished{0};
    for (int t = 0; t < 4; ++t) {
        workers.emplace_back([&, t] {
            for (int i = 0; i < 200; ++i) host.Send([&, t, i] { seen[t].push_back(i); });
            if (++finished == 4) host.Quit();
        });
    }
    host.Run();
    for (auto& w : workers) w.join();
    for (const auto& s : seen) {
        ASSERT_EQ(s.size(), 200u);
        for (int i = 0; i < 200; ++i) EXPECT_EQ(s[i], i);
    }
}

TEST(UiHostTest, SendWithoutRunningLoopRunsInline) {
    UiHost host;
    int calls = 0;
    host.Send([&] { ++calls; });
    std::thread([&] { host.Send([&] { ++calls; }); }).join();
    EXPECT_EQ(calls, 2);
}

TEST(UiHostTest, TimerFiresUntilKilled) {
    UiHost host;
    int ticks = 0;
    int id = 0;
    id = host.SetTimer(std::chrono::milliseconds(1), [&] {
        if (++ticks == 3) {
            host.KillTimer(id);
            host.Quit();
        }
    });
    host.Run();
    EXPECT_EQ(ticks, 3);
}

}  // namespace
}  // namespace lum
