// The image memory budget: a counter under a mutex, waiters woken when bytes come back.
#include "imagekit/budget.h"

#include <malloc.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <mutex>

namespace lum::image {

namespace {

// Freed buffers of this size or more are handed back to the system at once: glibc keeps them
// in its arenas otherwise, and a burst of views would leave the process large.
constexpr uint64_t kTrimAbove = uint64_t{32} << 20;
// Blocks from this size up are mapped on their own, so freeing one returns it to the system.
// glibc's own threshold climbs to 32 MiB after the first large free, and the pixel rows,
// encoded answers and codec buffers below that would stay in the arenas of many threads.
constexpr int kMapAbove = 1 << 20;
// A fresh reservation leaves this share of the budget (1/kHeadroomShare) to work already
// holding memory, so images that have been decoded can still be resampled and encoded while
// new decodes wait, and never all wait on each other. Alone in the budget, one may use it all.
constexpr uint64_t kHeadroomShare = 16;
// How often a waiter with a stop check looks at it.
constexpr std::chrono::milliseconds kStopLook{50};

struct Budget {
    std::mutex mutex;
    std::condition_variable room;
    std::atomic<uint64_t> limit{kDefaultDecodeMemory};
    uint64_t used = 0;
    uint64_t peak = 0;
};

Budget& TheBudget() {
    static Budget budget = [] {
        ::mallopt(M_MMAP_THRESHOLD, kMapAbove);
        return Budget{};
    }();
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
    const auto fits = [&] {
        const uint64_t limit = b.limit;
        const uint64_t cap = held_ == 0 && b.used > 0 ? limit - limit / kHeadroomShare : limit;
        return b.used + bytes <= cap || held_ + bytes > limit;
    };
    const auto deadline = std::chrono::steady_clock::now() + wait;
    bool room = fits();
    while (!room) {
        const auto now = std::chrono::steady_clock::now();
        if (now >= deadline) break;
        auto slice = deadline - now;
        if (stop) {
            slice = std::min<std::chrono::steady_clock::duration>(slice, kStopLook);
            lock.unlock();
            const bool stopped = stop();
            lock.lock();
            if (stopped) return ReserveResult::Stopped;
        }
        room = b.room.wait_for(lock, slice, fits);
    }
    if (held_ + bytes > b.limit) return ReserveResult::TooLarge;
    if (!room) return ReserveResult::Busy;
    b.used += bytes;
    b.peak = std::max(b.peak, b.used);
    held_ += bytes;
    return ReserveResult::Ok;
}

void DecodeReservation::ShrinkTo(uint64_t bytes) {
    if (bytes >= held_) return;
    Budget& b = TheBudget();
    const uint64_t freed = held_ - bytes;
    {
        std::lock_guard<std::mutex> lock(b.mutex);
        b.used -= freed;
        held_ = bytes;
    }
    b.room.notify_all();
    if (freed >= kTrimAbove) ::malloc_trim(0);
}

void DecodeReservation::Release() { ShrinkTo(0); }

}  // namespace lum::image
