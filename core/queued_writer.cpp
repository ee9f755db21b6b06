// The bounded queue and its writer thread.
#include "core/queued_writer.h"

namespace lum {

QueuedWriter::QueuedWriter(size_t maxBacklogBytes, std::function<void(const std::string&)> write,
                           std::function<void(uint64_t)> dropped)
    : maxBacklog_(maxBacklogBytes), write_(std::move(write)), dropped_(std::move(dropped)) {}

QueuedWriter::~QueuedWriter() { Stop(); }

void QueuedWriter::Start() {
    std::lock_guard<std::mutex> hold(lock_);
    if (running_) return;
    quit_ = false;
    running_ = true;
    thread_ = std::thread([this] { Run(); });
}

QueuedWriter::Queued QueuedWriter::Append(std::string_view text, bool overBound) {
    std::unique_lock<std::mutex> hold(lock_);
    if (!running_) {
        hold.unlock();
        write_(std::string(text));
        return Queued::Yes;
    }
    if (!overBound && pending_.size() + text.size() > maxBacklog_) {
        ++droppedCount_;
        const bool first = !dropSeen_;
        dropSeen_ = true;
        return first ? Queued::FirstDropped : Queued::Dropped;
    }
    const bool wasEmpty = pending_.empty();
    pending_ += text;
    hold.unlock();
    // The writer takes everything pending at once, so it needs waking only for the first text.
    if (wasEmpty) wake_.notify_one();
    return Queued::Yes;
}

void QueuedWriter::Run() {
    std::string batch;
    std::unique_lock<std::mutex> hold(lock_);
    for (;;) {
        wake_.wait(hold, [this] { return quit_ || !pending_.empty(); });
        batch.clear();
        batch.swap(pending_);
        const bool quit = quit_;
        ++queuedBatches_;
        hold.unlock();
        if (!batch.empty()) write_(batch);
        hold.lock();
        ++writtenBatches_;
        written_.notify_all();
        // The file took text again: what was dropped meanwhile is told.
        if (droppedCount_ > 0) {
            const uint64_t dropped = droppedCount_;
            droppedCount_ = 0;
            dropSeen_ = false;
            if (dropped_) {
                hold.unlock();
                dropped_(dropped);
                hold.lock();
            }
        }
        if (quit && pending_.empty()) {
            // From here on a text is written by its caller, never left behind in the queue.
            running_ = false;
            written_.notify_all();
            return;
        }
    }
}

void QueuedWriter::Flush() {
    std::unique_lock<std::mutex> hold(lock_);
    if (!running_) return;
    // Text pending now goes out in the batch after those already started.
    const uint64_t target = queuedBatches_ + (pending_.empty() ? 0 : 1);
    if (!pending_.empty()) wake_.notify_one();
    written_.wait(hold, [&] { return writtenBatches_ >= target || !running_; });
}

void QueuedWriter::Stop() {
    {
        std::lock_guard<std::mutex> hold(lock_);
        quit_ = true;
    }
    wake_.notify_one();
    if (thread_.joinable()) thread_.join();
    std::lock_guard<std::mutex> hold(lock_);
    droppedCount_ = 0;
    dropSeen_ = false;
}

}  // namespace lum
