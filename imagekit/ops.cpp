// Pixel operations of the image object: quarter turns, resampling (area averaging when
// shrinking both ways, bilinear otherwise) and the integer box shrink. These are hot paths:
// fixed-point arithmetic, one pass over rows, loops the compiler can vectorise. Each reserves
// its new pixels in the memory budget first and asks the image's stop check between rows; a
// stop leaves the image as it was.
#include <algorithm>
#include <cmath>
#include <cstring>

#include "imagekit/image.h"

namespace lum::image {

namespace {

// Turns a w x h top-down image of bpp bytes per pixel a quarter turn. Clockwise: the bottom
// row becomes the left column.
template <int B>
bool Turn(const Image& self, const uint8_t* src, uint8_t* dst, int w, int h, bool clockwise) {
    // The turned picture is h pixels wide, so its rows are h*B bytes; the loops walk 32 x 32 tiles
    // so that the source rows read and the target columns written for one tile stay close in
    // memory. Example, clockwise with w=3, h=2: stored (0, 1), the bottom-left pixel, lands in row
    // 0 at column 2-1-1=0, the top-left.
    const size_t src_stride = static_cast<size_t>(w) * B;
    const size_t dst_stride = static_cast<size_t>(h) * B;
    constexpr int kTile = 32;
    for (int y0 = 0; y0 < h; y0 += kTile) {
        // Asked once per band of up to 32 source rows; on false, dst is left half written and
        // TakePixels discards it without touching the image.
        if (self.StopRequested()) return false;
        const int y1 = std::min(h, y0 + kTile);
        for (int x0 = 0; x0 < w; x0 += kTile) {
            const int x1 = std::min(w, x0 + kTile);
            for (int y = y0; y < y1; ++y) {
                const uint8_t* in = src + y * src_stride;
                for (int x = x0; x < x1; ++x) {
                    // Clockwise: (x, y) goes to column h-1-y of row x.
                    // Counter-clockwise: to column y of row w-1-x.
                    uint8_t* out = clockwise
                                       ? dst + static_cast<size_t>(x) * dst_stride + (h - 1 - y) * B
                                       : dst + static_cast<size_t>(w - 1 - x) * dst_stride + y * B;
                    std::memcpy(out, in + static_cast<size_t>(x) * B, B);
                }
            }
        }
    }
    return true;
}

// Area weights of one axis: target pixel d covers source pixels first[d] .. first[d]+count-1
// with weights (summing to kOne) at weights[offset[d] ...].
constexpr int kWeightBits = 12;
// Weights are fixed point with 4096 as one, so the two axes multiplied give 2^24, the shift
// AreaShrink applies to its sums.
constexpr uint32_t kOne = 1u << kWeightBits;

struct AreaAxis {
    std::vector<int> first, count, offset;
    std::vector<uint32_t> weights;
};

// Target d spans source [d*scale, (d+1)*scale), and each source pixel it touches weighs its
// covered part over scale. Example, src=5, dst=2, scale 2.5: target 0 covers pixels 0, 1, 2 by 1,
// 1, 0.5, giving 1638, 1638, 819 = 4095, and the missing 1 goes to the first 1638 because an equal
// later weight does not replace it; target 1 gets 819, 1638, 1638 and the 1 goes to pixel 3.
AreaAxis MakeAreaAxis(int src, int dst) {
    AreaAxis a;
    a.first.resize(dst);
    a.count.resize(dst);
    a.offset.resize(dst);
    const double scale = static_cast<double>(src) / dst;
    for (int d = 0; d < dst; ++d) {
        // hi is clamped and k1 capped at src, so floating-point error on the last target never
        // reaches past the source.
        const double lo = d * scale, hi = std::min<double>(src, (d + 1) * scale);
        const int k0 = static_cast<int>(lo);
        const int k1 = std::min(src, static_cast<int>(std::ceil(hi)));
        a.first[d] = k0;
        a.offset[d] = static_cast<int>(a.weights.size());
        uint32_t sum = 0;
        size_t biggest = a.weights.size();
        for (int k = k0; k < k1; ++k) {
            const double cover = std::min<double>(hi, k + 1) - std::max<double>(lo, k);
            const auto w = static_cast<uint32_t>(std::lround(cover / scale * kOne));
            if (k == k0 || w > a.weights[biggest]) biggest = a.weights.size();
            a.weights.push_back(w);
            sum += w;
        }
        a.count[d] = k1 - k0;
        // With each target's weights summing to exactly 4096, a flat area keeps its level: 200 in
        // gives 200*2^24 plus rounding, shifted by 24, which is 200.
        a.weights[biggest] += kOne - sum;  // rounding left over goes to the largest share
    }
    return a;
}

// Area-averaging shrink of C-channel rows, dst smaller than src in both directions.
template <int C>
bool AreaShrink(const Image& self, const uint8_t* src, int sw, int sh, uint8_t* dst, int dw,
                int dh) {
    // The vertical pass comes first: the weighted source rows of one target row add into acc, a
    // full-width row of sums, and each target pixel then sums its weighted columns of acc. acc
    // stays at or below 255*4096, a final sum at or below 255*4096*4096 = 4,278,190,080, and
    // adding 2^23 still stays under 2^32.
    const AreaAxis ax = MakeAreaAxis(sw, dw), ay = MakeAreaAxis(sh, dh);
    const size_t src_stride = static_cast<size_t>(sw) * C;
    std::vector<uint32_t> acc(src_stride);
    for (int dy = 0; dy < dh; ++dy) {
        if (self.StopRequested()) return false;
        std::fill(acc.begin(), acc.end(), 0);
        for (int k = 0; k < ay.count[dy]; ++k) {
            const uint32_t w = ay.weights[ay.offset[dy] + k];
            const uint8_t* row = src + static_cast<size_t>(ay.first[dy] + k) * src_stride;
            uint32_t* a = acc.data();
            for (size_t i = 0; i < src_stride; ++i) a[i] += w * row[i];
        }
        uint8_t* out = dst + static_cast<size_t>(dy) * dw * C;
        for (int dx = 0; dx < dw; ++dx) {
            const uint32_t* ws = ax.weights.data() + ax.offset[dx];
            const uint32_t* in = acc.data() + static_cast<size_t>(ax.first[dx]) * C;
            uint32_t sum[C] = {};
            for (int k = 0; k < ax.count[dx]; ++k)
                for (int c = 0; c < C; ++c) sum[c] += ws[k] * in[k * C + c];
            // Adding 2^23, half of 2^24, before the shift rounds to nearest.
            for (int c = 0; c < C; ++c)
                out[dx * C + c] = static_cast<uint8_t>((sum[c] + (1u << (2 * kWeightBits - 1))) >>
                                                       (2 * kWeightBits));
        }
    }
    return true;
}

// Bilinear resampling of C-channel rows, sampling at pixel centres.
template <int C>
bool Bilinear(const Image& self, const uint8_t* src, int sw, int sh, uint8_t* dst, int dw,
              int dh) {
    struct Tap {
        int i0, i1, f;  // f in 0..256: weight of i1
    };
    // p maps a target pixel centre into source coordinates and is clamped, so edge targets repeat
    // the edge pixel. Example, s=2, d=4, scale 0.5: p is -0.25 (clamped to 0, f 0), 0.25 (f 64),
    // 0.75 (f 192), 1.25 (clamped to 1, i1 capped at 1, f 0).
    auto taps = [](int s, int d) {
        std::vector<Tap> t(d);
        const double scale = static_cast<double>(s) / d;
        for (int i = 0; i < d; ++i) {
            double p = (i + 0.5) * scale - 0.5;
            p = std::clamp(p, 0.0, static_cast<double>(s - 1));
            const int i0 = static_cast<int>(p);
            const int i1 = std::min(i0 + 1, s - 1);
            t[i] = {i0, i1, static_cast<int>(std::lround((p - i0) * 256))};
        }
        return t;
    };
    const std::vector<Tap> tx = taps(sw, dw), ty = taps(sh, dh);
    const size_t src_stride = static_cast<size_t>(sw) * C;
    std::vector<uint32_t> mix(src_stride);
    for (int y = 0; y < dh; ++y) {
        if (self.StopRequested()) return false;
        const uint8_t* r0 = src + static_cast<size_t>(ty[y].i0) * src_stride;
        const uint8_t* r1 = src + static_cast<size_t>(ty[y].i1) * src_stride;
        const uint32_t f1 = static_cast<uint32_t>(ty[y].f), f0 = 256 - f1;
        // Each vertical blend is at most 255*256 = 65280; the horizontal blend multiplies by up to
        // 256 again, leaving 16 fraction bits that 32768 rounds away.
        for (size_t i = 0; i < src_stride; ++i) mix[i] = r0[i] * f0 + r1[i] * f1;
        uint8_t* out = dst + static_cast<size_t>(y) * dw * C;
        for (int x = 0; x < dw; ++x) {
            const uint32_t g1 = static_cast<uint32_t>(tx[x].f), g0 = 256 - g1;
            const uint32_t* a = mix.data() + static_cast<size_t>(tx[x].i0) * C;
            const uint32_t* b = mix.data() + static_cast<size_t>(tx[x].i1) * C;
            for (int c = 0; c < C; ++c)
                out[x * C + c] = static_cast<uint8_t>((a[c] * g0 + b[c] * g1 + 32768) >> 16);
        }
    }
    return true;
}

// Integer box shrink of C-channel rows: source pixel x falls into target x * dw / sw.
template <int C>
bool BoxAverage(const Image& self, const uint8_t* src, int sw, int sh, uint8_t* dst, int dw,
                int dh) {
    // Example, sw=5, dw=2: columns map to 0,0,0,1,1, so the cells count 3 and 2. BoxShrink keeps
    // dw at or below sw, so every cell gets at least one column and n below is never zero.
    std::vector<int> column_of(sw), columns(dw, 0);
    for (int x = 0; x < sw; ++x) {
        column_of[x] = static_cast<int>(static_cast<int64_t>(x) * dw / sw);
        ++columns[column_of[x]];
    }
    const size_t src_stride = static_cast<size_t>(sw) * C;
    std::vector<uint64_t> sum(static_cast<size_t>(dw) * C);  // a cell may hold millions
    int rows = 0;
    for (int y = 0; y < sh; ++y) {
        if (self.StopRequested()) return false;
        const int ty = static_cast<int>(static_cast<int64_t>(y) * dh / sh);
        const uint8_t* row = src + static_cast<size_t>(y) * src_stride;
        for (int x = 0; x < sw; ++x)
            for (int c = 0; c < C; ++c) sum[column_of[x] * C + c] += row[x * C + c];
        ++rows;
        // A target row is complete when the next source row maps to another target row, or at the
        // last source row; rows then holds how many source rows it gathered.
        const bool last = y + 1 == sh || static_cast<int64_t>(y + 1) * dh / sh != ty;
        if (!last) continue;
        uint8_t* out = dst + static_cast<size_t>(ty) * dw * C;
        for (int x = 0; x < dw; ++x) {
            // n counts the cell's source pixels; adding n/2 rounds the mean to nearest.
            const uint64_t n = static_cast<uint64_t>(columns[x]) * rows;
            for (int c = 0; c < C; ++c)
                out[x * C + c] = static_cast<uint8_t>((sum[x * C + c] + n / 2) / n);
        }
        std::fill(sum.begin(), sum.end(), 0);
        rows = 0;
    }
    return true;
}

// Colour palette images cannot average indices: each target takes the source pixel in the
// middle of its cell.
bool BoxPick(const Image& self, const uint8_t* src, int sw, int sh, uint8_t* dst, int dw,
             int dh) {
    // first and end are ceil(t*s/d) and ceil((t+1)*s/d), the same span that BoxAverage's
    // floor(x*d/s) gives cell t. Example, s=5, d=2: cell 0 spans 0..2 and picks 1, and cell 1
    // spans 3..4 and picks 4.
    auto middle = [](int s, int d, int t) {
        const int64_t first = (static_cast<int64_t>(t) * s + d - 1) / d;
        const int64_t end = (static_cast<int64_t>(t + 1) * s + d - 1) / d;
        return static_cast<int>((first + end) / 2);
    };
    for (int y = 0; y < dh; ++y) {
        if (self.StopRequested()) return false;
        // Rows are sw bytes, one index per pixel, since BoxShrink sends only one-byte images that
        // are not grey here.
        const uint8_t* row = src + static_cast<size_t>(middle(sh, dh, y)) * sw;
        for (int x = 0; x < dw; ++x) dst[static_cast<size_t>(y) * dw + x] = row[middle(sw, dw, x)];
    }
    return true;
}

}  // namespace

// Either way out ends empty, which frees the old pixels after a swap or the unfinished new ones
// after a stop, before KeepReservationForPixels runs. Returning done lets each caller give false
// on a stop with the image unchanged.
bool Image::TakePixels(PixelBuffer& out, bool done, int width, int height) {
    if (done) {
        pixels_.swap(out);
        width_ = width;
        height_ = height;
        stride_ = static_cast<size_t>(width) * (bpp_ / 8);
    }
    PixelBuffer().swap(out);
    KeepReservationForPixels();
    return done;
}

bool Image::RotateQuarter(bool clockwise) {
    // A turn keeps the byte count, so a second buffer of the same size is reserved before anything
    // is written.
    if (!Valid() || !ReserveMore(pixels_.size())) return false;
    PixelBuffer out(pixels_.size());
    const bool done = bpp_ == 24
                          ? Turn<3>(*this, pixels_.data(), out.data(), width_, height_, clockwise)
                          : Turn<1>(*this, pixels_.data(), out.data(), width_, height_, clockwise);
    if (!TakePixels(out, done, height_, width_)) return false;
    std::swap(source_width_, source_height_);
    return true;
}

bool Image::RotateRight() { return RotateQuarter(true); }

bool Image::RotateLeft() { return RotateQuarter(false); }

namespace {

// Writes the upright picture of a w x h top-down image stored in Exif orientation o (2 to 8).
// Stored pixel (x, y) is shown at (vx, vy) of the upright picture, whose sides swap for 5 to 8.
template <int B>
bool Reorient(const Image& self, const uint8_t* src, uint8_t* dst, int w, int h, int o) {
    // Example, case 6 with w=3, h=2: vw=2, and stored (0, 1) goes to vx=0, vy=0, the same place a
    // clockwise Turn puts it; case 5 is a plain transpose.
    const bool swap = o >= 5;
    const int vw = swap ? h : w, vh = swap ? w : h;
    const size_t dst_stride = static_cast<size_t>(vw) * B;
    for (int y = 0; y < h; ++y) {
        if (self.StopRequested()) return false;
        const uint8_t* in = src + static_cast<size_t>(y) * w * B;
        for (int x = 0; x < w; ++x) {
            int vx = x, vy = y;
            switch (o) {
                case 2: vx = w - 1 - x; break;
                case 3: vx = w - 1 - x; vy = h - 1 - y; break;
                case 4: vy = h - 1 - y; break;
                case 5: vx = y; vy = x; break;
                case 6: vx = vw - 1 - y; vy = x; break;
                case 7: vx = vw - 1 - y; vy = vh - 1 - x; break;
                case 8: vx = y; vy = vh - 1 - x; break;
                default: break;
            }
            std::memcpy(dst + static_cast<size_t>(vy) * dst_stride + static_cast<size_t>(vx) * B,
                        in + static_cast<size_t>(x) * B, B);
        }
    }
    return true;
}

}  // namespace

bool Image::Orient(int orientation) {
    if (!Valid()) return false;
    // Values outside 2..8 need no change and report success; 6 and 8 are quarter turns and take
    // the tiled Turn path.
    if (orientation < 2 || orientation > 8) return true;
    if (orientation == 6) return RotateRight();
    if (orientation == 8) return RotateLeft();
    if (!ReserveMore(pixels_.size())) return false;
    PixelBuffer out(pixels_.size());
    const bool done =
        bpp_ == 24 ? Reorient<3>(*this, pixels_.data(), out.data(), width_, height_, orientation)
                   : Reorient<1>(*this, pixels_.data(), out.data(), width_, height_, orientation);
    const bool swaps = OrientationSwapsSides(orientation);
    if (!TakePixels(out, done, swaps ? height_ : width_, swaps ? width_ : height_)) return false;
    if (swaps) std::swap(source_width_, source_height_);
    return true;
}

bool Image::Resample(int width, int height) {
    // Sides are capped at kMaxSide and the pixel count at budget_ before any memory is reserved;
    // an unchanged size succeeds without work.
    if (!Valid() || width <= 0 || height <= 0 || width > kMaxSide || height > kMaxSide)
        return false;
    if (width == width_ && height == height_) return true;
    if (static_cast<uint64_t>(width) * static_cast<uint64_t>(height) > budget_) return false;
    // A palette image is widened to 24 bits first, since blending palette indices would mix
    // unrelated colours; a grey image stays at one channel.
    if (bpp_ == 8 && !IsGrey() && !IncreaseBpp(24)) return false;
    const int channels = bpp_ / 8;
    const size_t bytes = static_cast<size_t>(width) * channels * height;
    if (!ReserveMore(bytes)) return false;
    PixelBuffer out(bytes);
    // Area averaging only runs when both sides shrink; a mixed change such as 1000x500 to 400x600
    // goes bilinear.
    const bool shrink = width < width_ && height < height_;
    const bool done =
        channels == 3
            ? (shrink ? AreaShrink<3> : Bilinear<3>)(*this, pixels_.data(), width_, height_,
                                                     out.data(), width, height)
            : (shrink ? AreaShrink<1> : Bilinear<1>)(*this, pixels_.data(), width_, height_,
                                                     out.data(), width, height);
    if (!TakePixels(out, done, width, height)) return false;
    source_width_ = source_height_ = 0;
    return true;
}

bool Image::BoxShrink(int width, int height) {
    // Unlike Resample, this never widens a palette image: 24-bit and grey images average, while
    // palette images take BoxPick's middle pixel so the indices stay valid.
    if (!Valid() || width <= 0 || height <= 0 || width > width_ || height > height_) return false;
    if (width == width_ && height == height_) return true;
    const int channels = bpp_ / 8;
    const size_t bytes = static_cast<size_t>(width) * channels * height;
    if (!ReserveMore(bytes)) return false;
    PixelBuffer out(bytes);
    const uint8_t* in = pixels_.data();
    const bool done =
        channels == 3 ? BoxAverage<3>(*this, in, width_, height_, out.data(), width, height)
        : IsGrey()    ? BoxAverage<1>(*this, in, width_, height_, out.data(), width, height)
                      : BoxPick(*this, in, width_, height_, out.data(), width, height);
    if (!TakePixels(out, done, width, height)) return false;
    source_width_ = source_height_ = 0;
    return true;
}

}  // namespace lum::image
