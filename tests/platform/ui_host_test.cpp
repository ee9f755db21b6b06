// The headless main loop: sends from other threads run on the loop thread, in order, and a
// send never hangs once the loop has stopped.
#include "platform/ui_host.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "platform/thread.h"
#include "tests/support/test_util.h"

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
    // The workers may all be done, Quit included, before the loop starts.
    test::MustEnd([&] { host.Run(); }, "Run");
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

TEST(UiHostTest, QuitBeforeRunEndsRunAfterTheQueuedCalls) {
    UiHost host;
    int calls = 0;
    host.Post([&] { ++calls; });
    host.Quit(5);
    int code = -1;
    test::MustEnd([&] { code = host.Run(); }, "Run after an early Quit");
    EXPECT_EQ(code, 5);
    EXPECT_EQ(calls, 1);

    // The quit is used up: the next Run waits for its own.
    host.Post([&] { host.Quit(6); });
    test::MustEnd([&] { code = host.Run(); }, "second Run");
    EXPECT_EQ(code, 6);
}

TEST(UiHostTest, NestedSendRunsInlineWhetherTheLoopRunsOrNot) {
    UiHost host;
    int calls = 0;
    auto nested = [&] { host.Send([&] { host.Send([&] { ++calls; }); }); };
    test::MustEnd(nested, "nested send on a stopped loop");
    test::MustEnd([&] { std::thread(nested).join(); }, "nested send from another thread");
    EXPECT_EQ(calls, 2);

    // Started inline while the loop was stopped, the outer call goes on after the loop has
    // started; its nested send must not wait for the loop, which waits for the outer call.
    std::atomic<bool> inside{false};
    std::atomic<bool> loopStarted{false};
    std::thread sender([&] {
        host.Send([&] {
            inside = true;
            while (!loopStarted) std::this_thread::yield();
            host.Send([&] { ++calls; });
        });
        host.Quit(3);
    });
    while (!inside) std::this_thread::yield();
    host.Post([] {});
    int code = -1;
    test::MustEnd(
        [&] {
            std::thread flag([&] {
                // The loop thread blocks on the outer call at its first task.
                std::this_thread::sleep_for(std::chrono::milliseconds(20));
                loopStarted = true;
            });
            code = host.Run();
            flag.join();
        },
        "loop started during an inline send");
    sender.join();
    EXPECT_EQ(code, 3);
    EXPECT_EQ(calls, 3);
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
