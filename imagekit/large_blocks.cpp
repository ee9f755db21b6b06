// Large blocks mapped straight from the system, with a short list of freed ones for reuse.
#include "imagekit/large_blocks.h"

#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <mutex>
#include <vector>

#include "imagekit/budget.h"

namespace lum::image {

namespace {

// Each block starts with its mapped size; the caller's bytes follow, aligned for any type.
constexpr size_t kHeader = 64;
// A waiting block serves a request this much smaller at most, so a small buffer does not hold
// a large mapping.
constexpr size_t kLargestWaste = 4;  // a quarter of the request
// At most this share of the image memory budget, and never more than kWaitingMost, waits for
// reuse: enough for the views under way to find their blocks again, while a program's peak
// grows by no more than that.
constexpr uint64_t kWaitingShare = 4;
constexpr uint64_t kWaitingMost = uint64_t{128} << 20;

struct Waiting {
    std::mutex mutex;
    std::vector<void*> blocks;  // mappings, most recently freed last
    uint64_t bytes = 0;
};

Waiting& TheWaiting() {
    static Waiting* waiting = new Waiting;  // outlives every static that may free a block
    return *waiting;
}

size_t MappedSize(void* mapping) { return *static_cast<size_t*>(mapping); }

void Unmap(void* mapping) { ::munmap(mapping, MappedSize(mapping)); }

}  // namespace

void* TakeLargeBlock(size_t bytes) {
    const size_t page = static_cast<size_t>(::sysconf(_SC_PAGESIZE));
    if (bytes > SIZE_MAX - kHeader - page) return nullptr;
    const size_t wanted = (bytes + kHeader + page - 1) / page * page;
    Waiting& w = TheWaiting();
    {
        std::lock_guard<std::mutex> lock(w.mutex);
        // The smallest waiting block that fits without holding much more than asked for.
        size_t best = w.blocks.size();
        for (size_t i = 0; i < w.blocks.size(); ++i) {
            const size_t size = MappedSize(w.blocks[i]);
            if (size < wanted || size - wanted > wanted / kLargestWaste) continue;
            if (best == w.blocks.size() || size < MappedSize(w.blocks[best])) best = i;
        }
        if (best != w.blocks.size()) {
            void* mapping = w.blocks[best];
            w.blocks.erase(w.blocks.begin() + static_cast<std::ptrdiff_t>(best));
            w.bytes -= MappedSize(mapping);
            return static_cast<char*>(mapping) + kHeader;
        }
    }
    void* mapping =
        ::mmap(nullptr, wanted, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (mapping == MAP_FAILED) return nullptr;
    *static_cast<size_t*>(mapping) = wanted;
    return static_cast<char*>(mapping) + kHeader;
}

void GiveLargeBlock(void* block) noexcept {
    if (block == nullptr) return;
    void* mapping = static_cast<char*>(block) - kHeader;
    const uint64_t bound = std::min(DecodeMemoryLimit() / kWaitingShare, kWaitingMost);
    std::vector<void*> released;
    Waiting& w = TheWaiting();
    {
        std::lock_guard<std::mutex> lock(w.mutex);
        try {
            w.blocks.push_back(mapping);
            w.bytes += MappedSize(mapping);
        } catch (...) {
            Unmap(mapping);  // no room to note it: it goes back at once
        }
        // The blocks freed longest ago go first.
        size_t drop = 0;
        while (drop < w.blocks.size() && w.bytes > bound) {
            w.bytes -= MappedSize(w.blocks[drop]);
            ++drop;
        }
        if (drop > 0) {
            for (size_t i = 0; i < drop; ++i) {
                try {
                    released.push_back(w.blocks[i]);
                } catch (...) {
                    Unmap(w.blocks[i]);  // munmap under the lock rather than lose it
                }
            }
            w.blocks.erase(w.blocks.begin(), w.blocks.begin() + static_cast<std::ptrdiff_t>(drop));
        }
    }
    for (void* m : released) Unmap(m);
}

void ReleaseWaitingBlocks() noexcept {
    std::vector<void*> blocks;
    Waiting& w = TheWaiting();
    {
        std::lock_guard<std::mutex> lock(w.mutex);
        blocks.swap(w.blocks);
        w.bytes = 0;
    }
    for (void* m : blocks) Unmap(m);
}

uint64_t WaitingBlockBytes() noexcept {
    Waiting& w = TheWaiting();
    std::lock_guard<std::mutex> lock(w.mutex);
    return w.bytes;
}

}  // namespace lum::image
