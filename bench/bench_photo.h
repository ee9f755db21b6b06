// The picture the image benchmarks decode: 6000 x 4000 at quality 92, photo-like (smooth
// gradients, a fine texture and some noise) so the entropy-coded data is as dense as a real
// photograph's.
#pragma once

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <vector>

#include "imagekit/image.h"

namespace lum::bench {

inline std::vector<uint8_t> MakePhoto(uint32_t seed) {
    image::Image image;
    image.Create(6000, 4000, 24);
    uint32_t state = seed * 2654435761u + 1;
    for (int y = 0; y < 4000; ++y) {
        uint8_t* row = image.TopRow(y);
        for (int x = 0; x < 6000; ++x) {
            state = state * 1664525u + 1013904223u;
            const int noise = static_cast<int>((state >> 24) & 15) - 8;
            const double t = std::sin(x * 0.05 + seed) * std::cos(y * 0.037) * 30;
            auto clamp = [](double v) { return static_cast<uint8_t>(std::clamp(v, 0.0, 255.0)); };
            row[3 * x] = clamp(x * 200.0 / 6000 + t + noise);
            row[3 * x + 1] = clamp(y * 200.0 / 4000 - t + noise + 20);
            row[3 * x + 2] = clamp(128 + t * 1.5 + noise);
        }
    }
    image.SetJpegQuality(92);
    std::vector<uint8_t> out;
    image.Encode(image::Format::Jpeg, out);
    return out;
}

}  // namespace lum::bench
