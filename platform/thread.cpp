// Thread starts that report failure instead of throwing.
#include "platform/thread.h"

#include <sched.h>

#include <algorithm>
#include <system_error>

namespace lum {

std::atomic<int> ThreadStartsAllowed{-1};

bool TryStartThread(std::thread& out, std::function<void()> fn) {
    int allowed = ThreadStartsAllowed.load();
    // Takes one start from a non-negative count by compare-and-swap; a failed exchange reloads
    // allowed and retries, and a negative count skips the loop entirely.
    while (allowed >= 0) {
        if (allowed == 0) return false;
        if (ThreadStartsAllowed.compare_exchange_weak(allowed, allowed - 1)) break;
    }
    try {
        out = std::thread(std::move(fn));
        return true;
    } catch (const std::system_error&) {
        return false;
    }
}

unsigned UsableProcessors() {
    cpu_set_t set;
    CPU_ZERO(&set);
    // hardware_concurrency may report 0, hence the floor of 1 on the fallback.
    if (::sched_getaffinity(0, sizeof set, &set) == 0) return std::max(1, CPU_COUNT(&set));
    return std::max(1u, std::thread::hardware_concurrency());
}

}  // namespace lum
