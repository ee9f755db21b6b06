// The main-thread loop that stands in for a dialog's message loop: posted and sent calls,
// timers and quit. This is the headless backend; it also runs every test.
#pragma once

#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <thread>

namespace lum {

class UiHost {
public:
    using Task = std::function<void()>;

    // A windowing backend derives from this and replaces the loop.
    virtual ~UiHost() = default;

    // Queues a call for the loop thread and returns at once.
    virtual void Post(Task task);
    // Runs the call on the loop thread and waits for it; runs it inline when called on the
    // loop thread itself, or when the loop is not running (so a sender can never hang). Calls
    // run inline are serialised with each other and with the loop's own calls, and a send made
    // from within one of them runs inline as well.
    virtual void Send(const Task& task);
    // Calls task every period on the loop thread until KillTimer; returns the timer's id.
    virtual int SetTimer(std::chrono::milliseconds period, Task task);
    virtual void KillTimer(int id);

    // Runs the loop on the calling thread until Quit; returns the code given to Quit. A Quit
    // that came before Run (a scan that ended before the loop started) ends Run at once, after
    // the queued calls have run.
    virtual int Run();
    virtual void Quit(int code = 0);
    virtual bool OnLoopThread() const;

protected:
    // The cross-thread half of Send, shared by every host: queues the task for the loop thread,
    // releases lock (held on the queue's mutex), calls wake and waits until the task has run.
    static void QueueAndWait(std::deque<Task>& queue, std::unique_lock<std::mutex>& lock,
                             const Task& task, const std::function<void()>& wake);

private:
    struct Timer {
        std::chrono::milliseconds period;
        std::chrono::steady_clock::time_point due;
        Task task;
    };

    mutable std::mutex mutex_;
    std::condition_variable wake_;
    std::deque<Task> queue_;
    std::map<int, Timer> timers_;
    int nextTimer_ = 1;
    bool running_ = false;
    bool quit_ = false;
    int exitCode_ = 0;
    std::thread::id loopThread_;
    // Held while any call runs, on the loop or inline, so calls never overlap.
    std::mutex callMutex_;

    void RunCall(const Task& task);
};

}  // namespace lum
