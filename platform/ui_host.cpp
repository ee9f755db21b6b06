// Headless main loop: a queue of calls, a few timers, and quit.
#include "platform/ui_host.h"

#include <future>

namespace lum {
namespace {

// The host whose call this thread is running, so a send from inside a call runs inline
// instead of waiting for a loop that is waiting for it.
thread_local const UiHost* t_inCallOf = nullptr;

}  // namespace

void UiHost::RunCall(const Task& task) {
    if (t_inCallOf == this) {
        task();
        return;
    }
    std::lock_guard<std::mutex> lock(callMutex_);
    const UiHost* outer = t_inCallOf;
    t_inCallOf = this;
    struct Restore {
        const UiHost* outer;
        ~Restore() { t_inCallOf = outer; }
    } restore{outer};
    task();
}

void UiHost::Post(Task task) {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        queue_.push_back(std::move(task));
    }
    wake_.notify_one();
}

void UiHost::Send(const Task& task) {
    std::unique_lock<std::mutex> lock(mutex_);
    if (!running_ || std::this_thread::get_id() == loopThread_ || t_inCallOf == this) {
        lock.unlock();
        RunCall(task);
        return;
    }
    // Run drains the queue before it returns, so the wait always ends.
    QueueAndWait(queue_, lock, task, [this] { wake_.notify_one(); });
}

void UiHost::QueueAndWait(std::deque<Task>& queue, std::unique_lock<std::mutex>& lock,
                          const Task& task, const std::function<void()>& wake) {
    auto done = std::make_shared<std::promise<void>>();
    std::future<void> finished = done->get_future();
    queue.push_back([&task, done] {
        task();
        done->set_value();
    });
    lock.unlock();
    wake();
    finished.wait();
}

int UiHost::SetTimer(std::chrono::milliseconds period, Task task) {
    std::lock_guard<std::mutex> lock(mutex_);
    int id = nextTimer_++;
    timers_[id] = Timer{period, std::chrono::steady_clock::now() + period, std::move(task)};
    wake_.notify_one();
    return id;
}

void UiHost::KillTimer(int id) {
    std::lock_guard<std::mutex> lock(mutex_);
    timers_.erase(id);
}

bool UiHost::OnLoopThread() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return running_ && std::this_thread::get_id() == loopThread_;
}

void UiHost::Quit(int code) {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        quit_ = true;
        exitCode_ = code;
    }
    wake_.notify_one();
}

int UiHost::Run() {
    std::unique_lock<std::mutex> lock(mutex_);
    running_ = true;
    loopThread_ = std::this_thread::get_id();
    while (true) {
        if (!queue_.empty()) {
            Task task = std::move(queue_.front());
            queue_.pop_front();
            lock.unlock();
            RunCall(task);
            lock.lock();
            continue;
        }
        if (quit_) break;
        auto now = std::chrono::steady_clock::now();
        auto next = now + std::chrono::hours(1);
        int dueId = 0;
        for (auto& [id, timer] : timers_) {
            if (timer.due <= now) {
                dueId = id;
                break;
            }
            if (timer.due < next) next = timer.due;
        }
        if (dueId != 0) {
            Timer& timer = timers_[dueId];
            timer.due = now + timer.period;
            Task task = timer.task;
            lock.unlock();
            RunCall(task);
            lock.lock();
            continue;
        }
        wake_.wait_until(lock, next);
    }
    // Senders still waiting are served before the loop stops; later ones run inline.
    while (!queue_.empty()) {
        Task task = std::move(queue_.front());
        queue_.pop_front();
        lock.unlock();
        RunCall(task);
        lock.lock();
    }
    running_ = false;
    quit_ = false;  // this Quit is used up; the next Run waits for its own
    loopThread_ = std::thread::id();
    return exitCode_;
}

}  // namespace lum
