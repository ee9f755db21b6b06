// One process-wide budget for the memory that image work holds at once: a file's bytes, decode
// buffers, pixels, resampled copies and encoded output. Work reserves what it will really hold
// before it allocates; work that does not fit waits for room, a bounded time, and gives up
// early when its stop check says so; work larger than the whole budget is refused at once.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>

namespace lum::image {

inline constexpr uint64_t kDefaultDecodeMemory = uint64_t{1} << 30;

// The whole budget in bytes; 0 is taken as the default. Takes effect for later reservations.
void SetDecodeMemoryLimit(uint64_t bytes);
uint64_t DecodeMemoryLimit();
// Bytes reserved by image work running now.
uint64_t DecodeMemoryInUse();
// Reservations waiting for room now.
int DecodeMemoryWaiters();
// The most bytes reserved at once since the last reset (tests and measurements).
uint64_t DecodeMemoryPeak();
void ResetDecodeMemoryPeak();

enum class ReserveResult { Ok, TooLarge, Busy, Stopped };

// Asked while work runs and while it waits: true when the work is to be given up (the program
// is stopping, the client has gone).
using StopCheck = std::function<bool()>;

// A reservation held for the life of the object; the bytes go back when it ends. Once no
// reservation has held bytes for a short while, memory freed by image work goes back to the
// system.
class DecodeReservation {
public:
    DecodeReservation() = default;
    ~DecodeReservation() { Release(); }
    DecodeReservation(const DecodeReservation&) = delete;
    DecodeReservation& operator=(const DecodeReservation&) = delete;
    DecodeReservation(DecodeReservation&& other) noexcept : held_(other.held_) { other.held_ = 0; }
    DecodeReservation& operator=(DecodeReservation&& other) noexcept;

    // Adds bytes to what this object holds, waiting at most wait for room; stop, when given,
    // is asked now and then during the wait.
    ReserveResult Reserve(uint64_t bytes, std::chrono::milliseconds wait,
                          const StopCheck& stop = nullptr);
    // Gives back what is held above bytes.
    void ShrinkTo(uint64_t bytes);
    void Release();
    uint64_t Held() const { return held_; }

private:
    uint64_t held_ = 0;
};

}  // namespace lum::image
