// One process-wide budget for the memory that image decodes hold at once. A decode reserves
// what it will really hold (buffers included) before it allocates; one that does not fit waits
// for room, a bounded time; one larger than the whole budget is refused at once.
#pragma once

#include <chrono>
#include <cstdint>

namespace lum::image {

inline constexpr uint64_t kDefaultDecodeMemory = uint64_t{1} << 30;

// The whole budget in bytes; 0 is taken as the default. Takes effect for later reservations.
void SetDecodeMemoryLimit(uint64_t bytes);
uint64_t DecodeMemoryLimit();
// Bytes reserved by decodes running now.
uint64_t DecodeMemoryInUse();

enum class ReserveResult { Ok, TooLarge, Busy };

// A reservation held for the life of the object; the bytes go back when it ends, and a large
// one hands the freed memory back to the system.
class DecodeReservation {
public:
    DecodeReservation() = default;
    ~DecodeReservation() { Release(); }
    DecodeReservation(const DecodeReservation&) = delete;
    DecodeReservation& operator=(const DecodeReservation&) = delete;

    // Adds bytes to what this object holds, waiting at most wait for room.
    ReserveResult Reserve(uint64_t bytes, std::chrono::milliseconds wait);
    void Release();
    uint64_t Held() const { return held_; }

private:
    uint64_t held_ = 0;
};

}  // namespace lum::image
