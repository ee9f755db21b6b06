// Large image buffers (pixels, resampled copies) from one place of the kit's own rather than
// from the allocator's per-thread heaps, which keep what a burst of views took for as long as
// the process runs. A freed block waits for the next buffer of about its size, so views one
// after another reuse pages already faulted in; once image work is idle the waiting blocks go
// back to the system.
#pragma once

#include <cstddef>
#include <cstdint>

namespace lum::image {

// Buffers of at least this many bytes come from here. Under AddressSanitizer none do, so that
// its allocator still sees every pixel buffer's bounds.
#if defined(__SANITIZE_ADDRESS__)
inline constexpr size_t kLargeBlockBytes = SIZE_MAX;
#else
inline constexpr size_t kLargeBlockBytes = size_t{1} << 20;
#endif

// A block of at least bytes (kLargeBlockBytes or more); nullptr when the system has no memory.
void* TakeLargeBlock(size_t bytes);
// Hands back a block of TakeLargeBlock; it waits for reuse, the blocks freed longest ago going
// back to the system once more than a bound (a share of the image memory budget, at most
// 128 MiB) waits.
void GiveLargeBlock(void* block) noexcept;
// Hands every waiting block back to the system (image work is idle).
void ReleaseWaitingBlocks() noexcept;
// Bytes of blocks waiting for reuse now (tests and measurements).
uint64_t WaitingBlockBytes() noexcept;

}  // namespace lum::image
