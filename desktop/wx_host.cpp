// wxWidgets main loop behind the UI host.
#include "desktop/wx_host.h"

#include <wx/app.h>
#include <wx/timer.h>

namespace lum {
namespace {

class CallTimer : public wxTimer {
public:
    explicit CallTimer(UiHost::Task task) : task_(std::move(task)) {}
    void Notify() override { task_(); }

private:
    UiHost::Task task_;
};

}  // namespace

WxUiHost::WxUiHost() : dialogThread_(std::this_thread::get_id()) {}

WxUiHost::~WxUiHost() {
    for (auto& entry : timers_) entry.second->Stop();
}

void WxUiHost::Wake() {
    wake_.notify_all();
    // Thread-safe: queues an event for the dialog thread. Every loop level handles it, the
    // nested one of a modal box included.
    if (wxTheApp != nullptr) wxTheApp->CallAfter([this] { Drain(); });
}

bool WxUiHost::RunOne() {
    Task task;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (queue_.empty()) return false;
        task = std::move(queue_.front());
        queue_.pop_front();
    }
    task();
    return true;
}

void WxUiHost::Drain() {
    // One call at a time, taken off the queue before it runs, so a nested loop inside a call
    // (a modal box) can go on with the next ones.
    while (RunOne()) {
    }
}

void WxUiHost::Post(Task task) {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        queue_.push_back(std::move(task));
    }
    Wake();
}

void WxUiHost::Send(const Task& task) {
    std::unique_lock<std::mutex> lock(mutex_);
    if (std::this_thread::get_id() == dialogThread_) {
        lock.unlock();
        task();
        return;
    }
    if (finished_) {
        lock.unlock();
        std::lock_guard<std::mutex> serial(inlineMutex_);
        task();
        return;
    }
    QueueAndWait(queue_, lock, task, [this] { Wake(); });
}

int WxUiHost::SetTimer(std::chrono::milliseconds period, Task task) {
    auto timer = std::make_unique<CallTimer>(std::move(task));
    timer->Start(static_cast<int>(period.count()));
    std::lock_guard<std::mutex> lock(mutex_);
    int id = nextTimer_++;
    timers_[id] = std::move(timer);
    return id;
}

void WxUiHost::KillTimer(int id) {
    std::unique_ptr<wxTimer> timer;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        auto it = timers_.find(id);
        if (it == timers_.end()) return;
        timer = std::move(it->second);
        timers_.erase(it);
    }
    timer->Stop();
}

bool WxUiHost::OnLoopThread() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return inLoop_ && std::this_thread::get_id() == dialogThread_;
}

void WxUiHost::Quit(int code) {
    if (std::this_thread::get_id() != dialogThread_) {
        Post([this, code] { Quit(code); });
        return;
    }
    bool stopLoop;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        quit_ = true;
        exitCode_ = code;
        stopLoop = inLoop_;
    }
    if (stopLoop) wxTheApp->ExitMainLoop();
}

int WxUiHost::Run() {
    Drain();  // sends made before the loop (a scan that ended during start-up)
    bool quitEarly;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        quitEarly = quit_;
        inLoop_ = !quit_;
    }
    if (!quitEarly) {
        wxTheApp->MainLoop();
        std::lock_guard<std::mutex> lock(mutex_);
        inLoop_ = false;
    }
    Drain();
    std::lock_guard<std::mutex> lock(mutex_);
    quit_ = false;
    return exitCode_;
}

void WxUiHost::Finish(const std::function<void()>& wait) {
    bool over = false;
    std::thread waiter([&] {
        wait();
        std::lock_guard<std::mutex> lock(mutex_);
        over = true;
        wake_.notify_all();
    });
    std::unique_lock<std::mutex> lock(mutex_);
    while (true) {
        if (!queue_.empty()) {
            Task task = std::move(queue_.front());
            queue_.pop_front();
            lock.unlock();
            task();
            lock.lock();
            continue;
        }
        if (over) break;
        wake_.wait(lock);
    }
    finished_ = true;
    lock.unlock();
    waiter.join();
}

}  // namespace lum
