// The bounded queue and its writer thread.
#include "core/queued_writer.h"

#include <algorithm>

namespace lum {

struct QueuedWriter::State {
    State(Write w, std::function<void(uint64_t)> d) : write(std::move(w)), dropped(std::move(d)) {}

    // Under the lock, after a write that lost `lost` texts: what the owner is to be told now,
    // 0 for nothing. Only a write that went out whole tells, as the file takes texts again.
    uint64_t AfterWrite(size_t lost) {
        droppedCount += lost;
        if (lost > 0 || droppedCount == 0) return 0;
        const uint64_t told = droppedCount;
        droppedCount = 0;
        dropSeen = false;
        return dropped ? told : 0;
    }

    const Write write;
    const std::function<void(uint64_t)> dropped;
    std::mutex lock;
    std::condition_variable wake;
    std::condition_variable written;
    std::string pending;
    uint64_t pendingTexts = 0;
    uint64_t batchTexts = 0;     // texts in the batch being written
    uint64_t queuedBatches = 0;  // batches started: Flush waits for the one its text is in
    uint64_t writtenBatches = 0;
    uint64_t droppedCount = 0;  // texts dropped since last told
    bool dropSeen = false;
    bool running = false;
    bool quit = false;
    bool writing = false;    // the thread is inside write
    bool ended = false;      // the thread has returned from Run
    bool abandoned = false;  // the stop gave up on it: it must return at once
    std::thread thread;
};

QueuedWriter::QueuedWriter(size_t maxBacklogBytes, Write write,
                           std::function<void(uint64_t)> dropped)
    : maxBacklog_(maxBacklogBytes),
      state_(std::make_shared<State>(std::move(write), std::move(dropped))) {}

QueuedWriter::~QueuedWriter() { (void)Stop(); }

void QueuedWriter::Start() {
    State& s = *state_;
    std::lock_guard<std::mutex> hold(s.lock);
    if (s.running || s.abandoned) return;
    if (s.thread.joinable()) s.thread.join();
    s.quit = false;
    s.ended = false;
    s.running = true;
    s.thread = std::thread([state = state_] { Run(state); });
}

QueuedWriter::Queued QueuedWriter::Append(std::string_view text, bool overBound) {
    State& s = *state_;
    std::unique_lock<std::mutex> hold(s.lock);
    if (s.abandoned) return Queued::Dropped;  // its file takes nothing: writing would hang
    if (!s.running) {
        hold.unlock();
        const size_t lost = s.write(std::string(text));
        hold.lock();
        const uint64_t tell = s.AfterWrite(lost);
        hold.unlock();
        if (tell > 0) s.dropped(tell);
        return lost > 0 ? Queued::Dropped : Queued::Yes;
    }
    if (!overBound && s.pending.size() + text.size() > maxBacklog_) {
        ++s.droppedCount;
        const bool first = !s.dropSeen;
        s.dropSeen = true;
        return first ? Queued::FirstDropped : Queued::Dropped;
    }
    const bool wasEmpty = s.pending.empty();
    s.pending += text;
    ++s.pendingTexts;
    hold.unlock();
    // The writer takes everything pending at once, so it needs waking only for the first text.
    if (wasEmpty) s.wake.notify_one();
    return Queued::Yes;
}

void QueuedWriter::Run(const std::shared_ptr<State>& state) {
    State& s = *state;
    std::string batch;
    std::unique_lock<std::mutex> hold(s.lock);
    for (;;) {
        s.wake.wait(hold, [&s] { return s.quit || !s.pending.empty(); });
        batch.clear();
        batch.swap(s.pending);
        s.batchTexts = s.pendingTexts;
        s.pendingTexts = 0;
        const bool quit = s.quit;
        ++s.queuedBatches;
        s.writing = true;
        if (quit) s.written.notify_all();  // a stop past its deadline waits for this
        hold.unlock();
        const size_t lost = batch.empty() ? 0 : s.write(batch);
        hold.lock();
        s.writing = false;
        // The stop no longer waits for this thread, and its owner may be gone.
        if (s.abandoned) return;
        s.batchTexts = 0;
        ++s.writtenBatches;
        s.written.notify_all();
        // Once the file takes text again, what was dropped or lost meanwhile is told.
        if (!batch.empty()) {
            if (const uint64_t tell = s.AfterWrite(lost); tell > 0) {
                hold.unlock();
                s.dropped(tell);
                hold.lock();
            }
        }
        if (quit && s.pending.empty()) {
            // From here on a text is written by its caller, never left behind in the queue.
            s.running = false;
            s.ended = true;
            s.written.notify_all();
            return;
        }
    }
}

bool QueuedWriter::Flush(Clock::time_point deadline) {
    State& s = *state_;
    std::unique_lock<std::mutex> hold(s.lock);
    if (!s.running) return !s.abandoned;
    // Text pending now goes out in the batch after those already started.
    const uint64_t target = s.queuedBatches + (s.pending.empty() ? 0 : 1);
    if (!s.pending.empty()) s.wake.notify_one();
    return s.written.wait_until(hold, deadline,
                                [&] { return s.writtenBatches >= target || !s.running; });
}

QueuedWriter::Stopped QueuedWriter::Stop(Clock::time_point deadline) {
    State& s = *state_;
    Stopped result;
    std::unique_lock<std::mutex> hold(s.lock);
    if (s.abandoned) {
        result.ended = false;
        return result;
    }
    s.quit = true;
    s.wake.notify_one();
    // Past the deadline it is given up only while inside write: everywhere else it is about to
    // take the lock again, and telling the drops does not wait for the file.
    (void)s.written.wait_until(hold, deadline, [&] { return s.ended || !s.thread.joinable(); });
    s.written.wait(hold, [&] { return s.ended || !s.thread.joinable() || s.writing; });
    if (s.ended || !s.thread.joinable()) {
        hold.unlock();
        if (s.thread.joinable()) s.thread.join();
        return result;
    }
    s.abandoned = true;
    s.running = false;
    result.ended = false;
    result.unwritten = s.pendingTexts + s.batchTexts + s.droppedCount;
    s.pending.clear();
    s.pendingTexts = 0;
    s.thread.detach();
    return result;
}

}  // namespace lum
