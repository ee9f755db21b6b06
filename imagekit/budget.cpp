// The decode memory budget: a counter under a mutex, waiters woken when bytes come back.
#include "imagekit/budget.h"

#include <malloc.h>

#include <atomic>
#include <condition_variable>
#include <mutex>

namespace lum::image {

namespace {

// Freed decode buffers of this size or more are handed back to the system at once: glibc keeps
// them in its arenas otherwise, and a burst of views would leave the process large.
constexpr uint64_t kTrimAbove = uint64_t{32} << 20;

struct Budget {
    std::mutex mutex;
    std::condition_variable room;
    std::atomic<uint64_t> limit{kDefaultDecodeMemory};
    uint64_t used = 0;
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

ReserveResult DecodeReservation::Reserve(uint64_t bytes, std::chrono::milliseconds wait) {
    Budget& b = TheBudget();
    if (held_ + bytes > b.limit) return ReserveResult::TooLarge;
    std::unique_lock<std::mutex> lock(b.mutex);
    const bool fits = b.room.wait_for(lock, wait, [&] {
        return b.used + bytes <= b.limit || held_ + bytes > b.limit;
    });
    if (held_ + bytes > b.limit) return ReserveResult::TooLarge;
    if (!fits) return ReserveResult::Busy;
    b.used += bytes;
    held_ += bytes;
    return ReserveResult::Ok;
}

void DecodeReservation::Release() {
    if (held_ == 0) return;
    Budget& b = TheBudget();
    const uint64_t freed = held_;
    {
        std::lock_guard<std::mutex> lock(b.mutex);
        b.used -= freed;
        held_ = 0;
    }
    b.room.notify_all();
    if (freed >= kTrimAbove) ::malloc_trim(0);
}

}  // namespace lum::image
