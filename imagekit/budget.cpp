// The image memory budget: a counter under a mutex, waiters woken when bytes come back.
#include "imagekit/budget.h"

#include <malloc.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <mutex>
#include <system_error>
#include <thread>

#include "imagekit/large_blocks.h"

namespace lum::image {

namespace {

// The process's allocator settings belong to the program; the budget only hands memory that
// image work freed back to the system, and not after every view: views one after another
// then reuse pages already faulted in, where fresh ones would be mapped, faulted and zeroed
// each time. It goes back once image work has been idle this long, and while work goes on
// whenever a share of the budget has been freed since the last time, so what the allocator
// keeps on top of what the budget counts stays a fraction of it.
constexpr std::chrono::seconds kTrimWhenIdleFor{2};
constexpr uint64_t kTrimShare = 4;  // a quarter of the budget
// How often a waiter with a stop check looks at it.
constexpr std::chrono::milliseconds kStopLook{50};

struct Budget {
    std::mutex mutex;
    std::condition_variable room;
    std::atomic<uint64_t> limit{kDefaultDecodeMemory};
    uint64_t used = 0;
    uint64_t peak = 0;
    int waiters = 0;
    int holders = 0;         // reservations holding bytes
    int waitingHolders = 0;  // of them waiting for more
    // The trimmer: started when the budget first falls idle, ended with the budget.
    uint64_t reservations = 0;  // counts every reservation, so the trimmer sees new work
    bool heldSinceTrim = false;
    uint64_t freedSinceTrim = 0;
    bool ending = false;
    std::condition_variable idle;
    std::thread trimmer;

    ~Budget() {
        {
            std::lock_guard<std::mutex> lock(mutex);
            ending = true;
        }
        idle.notify_all();
        if (trimmer.joinable()) trimmer.join();
    }

    // Under the mutex, when the last bytes came back. True when the memory is to go back now,
    // as no trimmer thread could be started.
    bool FellIdle() {
        if (!trimmer.joinable()) {
            try {
                trimmer = std::thread([this] { TrimWhenIdle(); });
            } catch (const std::system_error&) {
                return true;
            }
        }
        idle.notify_all();
        return false;
    }

    void TrimWhenIdle() {
        std::unique_lock<std::mutex> lock(mutex);
        while (!ending) {
            idle.wait(lock, [this] { return ending || (heldSinceTrim && used == 0); });
            const uint64_t seen = reservations;
            const bool quiet = !idle.wait_for(lock, kTrimWhenIdleFor,
                                              [&] { return ending || reservations != seen; });
            if (!quiet || used != 0) continue;
            heldSinceTrim = false;
            freedSinceTrim = 0;
            lock.unlock();
            ReleaseWaitingBlocks();
            ::malloc_trim(0);
            lock.lock();
        }
    }
};

Budget& TheBudget() {
    static Budget budget;
    return budget;
}

}  // namespace

void SetDecodeMemoryLimit(uint64_t bytes) {
    Budget& b = TheBudget();
    b.limit = bytes == 0 ? kDefaultDecodeMemory : bytes;
    b.room.notify_all();
}

uint64_t DecodeMemoryLimit() { return TheBudget().limit; }

uint64_t DecodeMemoryInUse() {
    Budget& b = TheBudget();
    std::lock_guard<std::mutex> lock(b.mutex);
    return b.used;
}

int DecodeMemoryWaiters() {
    Budget& b = TheBudget();
    std::lock_guard<std::mutex> lock(b.mutex);
    return b.waiters;
}

uint64_t DecodeMemoryPeak() {
    Budget& b = TheBudget();
    std::lock_guard<std::mutex> lock(b.mutex);
    return b.peak;
}

void ResetDecodeMemoryPeak() {
    Budget& b = TheBudget();
    std::lock_guard<std::mutex> lock(b.mutex);
    b.peak = b.used;
}

DecodeReservation& DecodeReservation::operator=(DecodeReservation&& other) noexcept {
    if (this != &other) {
        Release();
        held_ = other.held_;
        other.held_ = 0;
    }
    return *this;
}

ReserveResult DecodeReservation::Reserve(uint64_t bytes, std::chrono::milliseconds wait,
                                         const StopCheck& stop) {
    Budget& b = TheBudget();
    if (bytes == 0) return ReserveResult::Ok;
    if (held_ + bytes > b.limit) return ReserveResult::TooLarge;
    std::unique_lock<std::mutex> lock(b.mutex);
    // Work that holds memory grows into whatever is free. New work starts only where as much
    // again is free, for the copy it will make next (a resampled or turned image, the output),
    // so work already under way is not starved by new work; alone it may use the whole budget.
    // When every holder waits for more, none can give any back: one gives up (Busy).
    bool stuck = false;
    const auto fits = [&] {
        const uint64_t limit = b.limit;
        if (held_ + bytes > limit) return true;
        if (held_ > 0) {
            stuck = b.waitingHolders == b.holders && b.used + bytes > limit;
            return stuck || b.used + bytes <= limit;
        }
        return b.used == 0 ? bytes <= limit : b.used + 2 * bytes <= limit;
    };
    const auto deadline = std::chrono::steady_clock::now() + wait;
    bool room = fits();
    bool stopped = false;
    const bool waits = !room;
    const bool holding = held_ > 0;
    if (waits) {
        ++b.waiters;
        if (holding) {
            ++b.waitingHolders;
            b.room.notify_all();  // the others look again: all may be stuck now
            room = fits();
        }
    }
    while (!room) {
        const auto now = std::chrono::steady_clock::now();
        if (now >= deadline) break;
        auto slice = deadline - now;
        if (stop) {
            slice = std::min<std::chrono::steady_clock::duration>(slice, kStopLook);
            lock.unlock();
            stopped = stop();
            lock.lock();
            if (stopped) break;
        }
        room = b.room.wait_for(lock, slice, fits);
    }
    if (waits) {
        --b.waiters;
        if (holding) --b.waitingHolders;
    }
    if (stopped) return ReserveResult::Stopped;
    if (held_ + bytes > b.limit) return ReserveResult::TooLarge;
    if (!room || stuck) return ReserveResult::Busy;
    if (held_ == 0) ++b.holders;
    ++b.reservations;
    b.heldSinceTrim = true;
    b.used += bytes;
    b.peak = std::max(b.peak, b.used);
    held_ += bytes;
    return ReserveResult::Ok;
}

void DecodeReservation::ShrinkTo(uint64_t bytes) {
    if (bytes >= held_) return;
    Budget& b = TheBudget();
    const uint64_t freed = held_ - bytes;
    bool trim = false;
    bool idleNow = false;  // idle, and no trimmer to wait for it
    {
        std::lock_guard<std::mutex> lock(b.mutex);
        b.used -= freed;
        held_ = bytes;
        if (held_ == 0) --b.holders;
        b.freedSinceTrim += freed;
        trim = b.freedSinceTrim >= b.limit / kTrimShare;
        if (b.used == 0 && b.FellIdle()) trim = idleNow = true;
        if (trim) {
            b.freedSinceTrim = 0;
            b.heldSinceTrim = false;
        }
    }
    b.room.notify_all();
    if (trim) ::malloc_trim(0);
    if (idleNow) ReleaseWaitingBlocks();
}

void DecodeReservation::Release() { ShrinkTo(0); }

}  // namespace lum::image
