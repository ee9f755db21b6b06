// Text written by a thread of its own: callers queue it and go on, so none of them waits for
// a slow or stalled disk. The queue is bounded; what does not fit is dropped whole and counted.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>

namespace lum {

class QueuedWriter {
public:
    // write gets what was queued, a batch at a time, outside the lock. dropped, when set, is
    // told on the writer's thread, once a batch went out, how many texts were dropped since it
    // was last told.
    QueuedWriter(size_t maxBacklogBytes, std::function<void(const std::string&)> write,
                 std::function<void(uint64_t)> dropped = nullptr);
    ~QueuedWriter();
    QueuedWriter(const QueuedWriter&) = delete;
    QueuedWriter& operator=(const QueuedWriter&) = delete;

    void Start();
    enum class Queued { Yes, Dropped, FirstDropped };
    // Queues text whole, or drops it whole when the backlog is full; FirstDropped for the first
    // drop since the drops were last told. Without a running writer it writes at once.
    // overBound queues it even beyond the bound: for the count of what was dropped, which is
    // small and must not be lost itself.
    Queued Append(std::string_view text, bool overBound = false);
    // Waits until everything queued before the call has been handed to write.
    void Flush();
    // Writes what is queued and ends the writer thread.
    void Stop();

private:
    void Run();

    const size_t maxBacklog_;
    const std::function<void(const std::string&)> write_;
    const std::function<void(uint64_t)> dropped_;
    std::mutex lock_;
    std::condition_variable wake_;
    std::condition_variable written_;
    std::string pending_;
    uint64_t queuedBatches_ = 0;   // batches started: Flush waits for the one its text is in
    uint64_t writtenBatches_ = 0;
    uint64_t droppedCount_ = 0;    // texts dropped since last told
    bool dropSeen_ = false;
    bool running_ = false;
    bool quit_ = false;
    std::thread thread_;
};

}  // namespace lum
