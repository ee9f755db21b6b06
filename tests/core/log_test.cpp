// Log posting: whole lines in order from many threads, stderr before a receiver exists, and
// the fatal notice shown after the line and outside the delivery lock.
#include "core/log.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <thread>
#include <vector>

namespace lum {
namespace {

class Recorder : public LogReceiver {
public:
    void OnLogMessage(int kind, const std::string& text) override {
        lines.push_back(std::to_string(kind) + ":" + text);
    }
    void ShowFatalNotice(const std::string& text) override {
        // Logging from here must not deadlock: the notice runs outside the delivery lock.
        LogText(LogStatus, ("noticed " + text).c_str());
        notices.push_back(text);
    }
    std::vector<std::string> lines;
    std::vector<std::string> notices;
};

TEST(LogTest, DeliversToReceiverInOrderAndShowsFatalNoticeAfterTheLine) {
    Recorder r;
    SetMainDialog(&r);
    LogText(LogStatus, "one");
    LogString("two\nlines", LogWarning);
    LogText(LogFatal, "bad");
    LogText(LogStatus, nullptr);
    SetMainDialog(nullptr);
    EXPECT_EQ(r.lines, (std::vector<std::string>{"0:one", "1:two\nlines", "3:bad",
                                                 "0:noticed bad", "0:"}));
    EXPECT_EQ(r.notices, std::vector<std::string>{"bad"});
}

TEST(LogTest, WithoutReceiverGoesToStderr) {
    SetMainDialog(nullptr);
    ::testing::internal::CaptureStderr();
    LogText(LogFatal, "Cannot find Configuration File: lumora.cfg");
    EXPECT_EQ(::testing::internal::GetCapturedStderr(),
              "** FATAL ERROR: Cannot find Configuration File: lumora.cfg\n");
}

TEST(LogTest, ManyThreadsKeepEachThreadsOrderAndWholeMessages) {
    Recorder r;
    SetMainDialog(&r);
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; ++t) {
        threads.emplace_back([t] {
            for (int i = 0; i < 500; ++i)
                LogString("t" + std::to_string(t) + " " + std::to_string(i), LogStatus);
        });
    }
    for (auto& t : threads) t.join();
    SetMainDialog(nullptr);
    ASSERT_EQ(r.lines.size(), 8u * 500u);
    std::vector<int> next(8, 0);
    for (const std::string& line : r.lines) {
        int t = 0, i = 0;
        ASSERT_EQ(std::sscanf(line.c_str(), "0:t%d %d", &t, &i), 2) << line;
        EXPECT_EQ(i, next[t]++);
    }
}

// A receiver that unregisters while another thread's fatal notice is still on screen may be
// destroyed as soon as SetMainDialog returns: the notice must have ended by then.
TEST(LogTest, ReplacingTheReceiverWaitsForItsNotice) {
    class SlowNotice : public LogReceiver {
    public:
        void OnLogMessage(int, const std::string&) override {}
        void ShowFatalNotice(const std::string&) override {
            showing = true;
            while (!release) std::this_thread::yield();
            showing = false;
        }
        std::atomic<bool> showing{false};
        std::atomic<bool> release{false};
    } receiver;
    SetMainDialog(&receiver);
    std::thread worker([] { LogText(LogFatal, "disk full"); });
    while (!receiver.showing) std::this_thread::yield();

    std::atomic<bool> stillShowing{true};
    std::atomic<bool> unregistered{false};
    std::thread closer([&] {
        SetMainDialog(nullptr);
        stillShowing = receiver.showing.load();
        unregistered = true;
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_FALSE(unregistered) << "unregistered while its notice was shown";
    receiver.release = true;
    closer.join();
    worker.join();
    EXPECT_FALSE(stillShowing);

    // A receiver that unregisters from within its own notice does not wait for itself.
    class SelfRemoving : public LogReceiver {
    public:
        void OnLogMessage(int, const std::string&) override {}
        void ShowFatalNotice(const std::string&) override { SetMainDialog(nullptr); }
    } self;
    SetMainDialog(&self);
    LogText(LogFatal, "bye");
    EXPECT_EQ(GetMainDialog(), nullptr);
}

}  // namespace
}  // namespace lum
