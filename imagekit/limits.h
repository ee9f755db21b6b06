// The image kit's limits in one place. Callers may pass their own budget per image (tests do).
#pragma once

#include <cstdint>

namespace lum::image {

// Largest image, in pixels, that a decoder will allocate for: the declared full size, or for
// JPEG the size decoded at the chosen scale (the memory budget judges the rest).
inline constexpr uint64_t kDefaultPixelBudget = 200'000'000;

// A progressive JPEG may hold any number of scans; more than this is taken as hostile.
inline constexpr int kMaxJpegScans = 500;

// Largest side an image may have (keeps row byte counts well inside int).
inline constexpr int kMaxSide = 1 << 20;

// The JPEG encoder's input smoothing, as the option bit callers set, and the strength used.
inline constexpr unsigned kJpegOptionSmoothing = 0x40;
inline constexpr int kJpegSmoothingFactor = 25;

inline constexpr int kDefaultJpegQuality = 90;

}  // namespace lum::image

// Transparent pixels are composited onto this one neutral background in every format.
inline constexpr uint8_t kBackgroundLevel = 255;
