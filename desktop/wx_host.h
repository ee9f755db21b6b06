// The main loop of the desktop program on wxWidgets: posts and sends from any thread, timers
// and quit, with the same promises as the headless loop. A send from a worker runs even while
// the dialog thread sits in a modal box or another nested loop, because the queue is drained by
// every loop level, not only the outermost one.
#pragma once

#include <condition_variable>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <thread>

#include "platform/ui_host.h"

class wxTimer;

namespace lum {

class WxUiHost : public UiHost {
public:
    // Made on the thread that runs the toolkit, after the toolkit is initialised.
    WxUiHost();
    ~WxUiHost() override;

    void Post(Task task) override;
    // On the dialog thread: inline. From another thread: queued and waited for; before Run the
    // queue waits for Run, after Run for Finish.
    void Send(const Task& task) override;
    int SetTimer(std::chrono::milliseconds period, Task task) override;
    void KillTimer(int id) override;
    int Run() override;
    void Quit(int code = 0) override;
    bool OnLoopThread() const override;

    // After Run: calls wait on a helper thread and serves the queue on this thread until it
    // returns, so a worker that still sends (a scan ending just as the window closed) is
    // answered on the dialog thread while the caller waits for it. Later sends run inline.
    void Finish(const std::function<void()>& wait);

private:
    void Wake();
    void Drain();
    bool RunOne();

    mutable std::mutex mutex_;
    std::condition_variable wake_;
    std::deque<Task> queue_;
    std::map<int, std::unique_ptr<wxTimer>> timers_;
    int nextTimer_ = 1;
    bool inLoop_ = false;
    bool finished_ = false;
    bool quit_ = false;
    int exitCode_ = 0;
    std::thread::id dialogThread_;
    std::mutex inlineMutex_;  // serialises sends run inline once finished
};

}  // namespace lum
