// Text written by a thread of its own: callers queue it and go on, so none of them waits for
// a slow or stalled disk. The queue is bounded; what does not fit is dropped whole and counted.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>

namespace lum {

class QueuedWriter {
public:
    using Clock = std::chrono::steady_clock;

    // write gets what was queued, a batch at a time, outside the lock, and returns how many
    // of its texts it could not write (a full disk). dropped, when set, is told on the writer's
    // thread, once a batch went out whole, how many texts were dropped or not written since it
    // was last told. Both must stay usable until Stop has returned.
    using Write = std::function<size_t(const std::string&)>;
    QueuedWriter(size_t maxBacklogBytes, Write write,
                 std::function<void(uint64_t)> dropped = nullptr);
    // Stops as Stop does, with kStopGrace.
    ~QueuedWriter();
    QueuedWriter(const QueuedWriter&) = delete;
    QueuedWriter& operator=(const QueuedWriter&) = delete;

    // How long a stop waits at most for the file to take what is queued.
    static constexpr std::chrono::seconds kStopGrace{3};

    void Start();
    enum class Queued { Yes, Dropped, FirstDropped };
    // Queues text whole, or drops it whole when the backlog is full; FirstDropped for the first
    // drop since the drops were last told. Without a running writer it writes at once.
    // overBound queues it even beyond the bound: for the count of what was dropped, which is
    // small and must not be lost itself.
    Queued Append(std::string_view text, bool overBound = false);
    // Waits until everything queued before the call has been handed to write, or until the
    // deadline; false when it was not by then.
    bool Flush(Clock::time_point deadline = Clock::time_point::max());

    struct Stopped {
        bool ended = true;  // the writer thread ended; false: it was left in a write
        // Texts not known to have been written: queued, in the write left behind, or dropped
        // and not yet told.
        uint64_t unwritten = 0;
    };
    // Writes what is queued and ends the writer thread, waiting for it until the deadline at
    // most. A writer still in a write then (a reader that takes nothing, a stalled disk) is left
    // to it: it touches nothing of this object or of write's owner after that write returns,
    // but the write may still use what it was handed (the owner keeps its descriptor open).
    Stopped Stop(Clock::time_point deadline);
    Stopped Stop() { return Stop(Clock::now() + kStopGrace); }

private:
    struct State;
    static void Run(const std::shared_ptr<State>& state);

    const size_t maxBacklog_;
    // Shared with the writer thread, which may outlive this object when a write never returns.
    std::shared_ptr<State> state_;
};

}  // namespace lum
