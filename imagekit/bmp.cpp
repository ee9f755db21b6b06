// BMP decoder written by hand: uncompressed 1, 4, 8, 16, 24 and 32-bit files, 16/32-bit bit
// fields, run-length RLE8 and RLE4, with the Windows and the old OS/2 info headers, stored
// bottom-up or top-down. A 32-bit file's alpha is composited onto the background.
#include <algorithm>
#include <cstring>

#include "imagekit/codecs.h"

namespace lum::image::codec {

namespace {

uint32_t Le32(const uint8_t* p) {
    return p[0] | (p[1] << 8) | (p[2] << 16) | (static_cast<uint32_t>(p[3]) << 24);
}
uint16_t Le16(const uint8_t* p) { return static_cast<uint16_t>(p[0] | (p[1] << 8)); }

constexpr uint32_t kRgb = 0;
constexpr uint32_t kRle8 = 1;
constexpr uint32_t kRle4 = 2;
constexpr uint32_t kBitFields = 3;
constexpr uint32_t kAlphaBitFields = 6;

// Expands run-length pixel data into the 8-bit image. Every run and every absolute block is
// cut at the row's end and the data's end; a delta past the image ends the picture. Pixels the
// data never reaches stay colour 0. Returns whether any pixel was written.
bool DecodeRle(const uint8_t* data, size_t size, size_t at, int bits, bool top_down,
               Image& image) {
    const int w = image.Width(), h = image.Height();
    int x = 0, y = 0;  // y counts in the file's order: from the bottom unless top_down
    bool wrote = false;
    auto put = [&](uint8_t index) {
        if (x >= w || y >= h) return;
        (top_down ? image.TopRow(y) : image.Row(y))[x] = index;
        wrote = true;
    };
    while (at + 2 <= size && y < h) {
        const uint8_t count = data[at], value = data[at + 1];
        at += 2;
        if (count > 0) {  // a run: count pixels of value (RLE4: its two nibbles in turn)
            for (int i = 0; i < count && x < w; ++i, ++x)
                put(bits == 8 ? value : static_cast<uint8_t>(i % 2 ? value & 15 : value >> 4));
            continue;
        }
        if (value == 0) {  // end of line
            x = 0;
            ++y;
        } else if (value == 1) {  // end of bitmap
            break;
        } else if (value == 2) {  // delta: right and up
            if (at + 2 > size) break;
            x = std::min(x + data[at], w);
            y += data[at + 1];
            at += 2;
        } else {  // an absolute block of value pixels, padded to a 16-bit boundary
            const size_t bytes = bits == 8 ? value : (value + 1u) / 2;
            if (bytes > size - at) break;
            for (int i = 0; i < value && x < w; ++i, ++x) {
                const uint8_t b = data[at + (bits == 8 ? i : i / 2)];
                put(bits == 8 ? b : static_cast<uint8_t>(i % 2 ? b & 15 : b >> 4));
            }
            at += (bytes + 1) & ~size_t{1};
        }
    }
    return wrote;
}

// One channel of a bit-field pixel, scaled to 0..255.
struct Channel {
    int shift = 0;
    uint32_t max = 0;
    uint32_t mask = 0;
    explicit Channel(uint32_t m) : mask(m) {
        if (m == 0) return;
        while (!(m & 1)) {
            m >>= 1;
            ++shift;
        }
        max = m;
    }
    uint8_t Get(uint32_t pixel) const {
        if (max == 0) return 0;
        return static_cast<uint8_t>(static_cast<uint64_t>((pixel & mask) >> shift) * 255 / max);
    }
};

}  // namespace

bool DecodeBmp(const uint8_t* data, size_t size, Image& image) {
    if (data == nullptr || size < 26 || data[0] != 'B' || data[1] != 'M') return false;
    const uint32_t pixel_offset = Le32(data + 10);
    const uint32_t header = Le32(data + 14);
    int64_t width = 0, height = 0;
    int bits = 0;
    uint32_t compression = kRgb;
    uint32_t colours = 0;
    size_t palette_entry = 4;
    if (header == 12) {
        width = Le16(data + 18);
        height = static_cast<int16_t>(Le16(data + 20));
        bits = Le16(data + 24);
        palette_entry = 3;
    } else if (header >= 40 && size >= 14 + 40) {
        width = static_cast<int32_t>(Le32(data + 18));
        height = static_cast<int32_t>(Le32(data + 22));
        bits = Le16(data + 28);
        compression = Le32(data + 30);
        colours = Le32(data + 46);
    } else {
        return false;
    }
    const bool top_down = height < 0;
    if (top_down) height = -height;
    if (width <= 0 || height <= 0 || width > kMaxSide || height > kMaxSide) return false;
    if (static_cast<uint64_t>(width) * height > image.PixelBudget()) return false;
    const bool rle = (compression == kRle8 && bits == 8) || (compression == kRle4 && bits == 4);
    const bool fields =
        (compression == kBitFields || compression == kAlphaBitFields) && (bits == 16 || bits == 32);
    if (compression != kRgb && !rle && !fields) return false;
    if (bits != 1 && bits != 4 && bits != 8 && bits != 16 && bits != 24 && bits != 32) return false;

    uint32_t masks[4] = {0x7C00, 0x03E0, 0x001F, 0};  // 16-bit default: 5-5-5
    if (bits == 32) {
        masks[0] = 0xFF0000;
        masks[1] = 0x00FF00;
        masks[2] = 0x0000FF;
        masks[3] = 0xFF000000;  // used only when some pixel sets it (below)
    }
    if (fields) {
        // The masks follow a 40-byte header, or sit inside a longer one; the alpha mask is the
        // fourth when the header has room for it.
        const size_t at = 14 + 40;
        if (size < at + 12) return false;
        for (int i = 0; i < 3; ++i) masks[i] = Le32(data + at + 4 * i);
        const bool alpha_field = compression == kAlphaBitFields || header >= 56;
        masks[3] = alpha_field && size >= at + 16 ? Le32(data + at + 12) : 0;
    }
    const Channel red(masks[0]), green(masks[1]), blue(masks[2]), alpha(masks[3]);

    std::array<Bgr, 256> palette{};
    if (bits <= 8) {
        const size_t table = 14 + static_cast<size_t>(header);
        const uint32_t most = 1u << bits;
        if (colours == 0 || colours > most) colours = most;
        for (uint32_t i = 0; i < colours; ++i) {
            const size_t at = table + i * palette_entry;
            if (at + 3 > size) break;
            palette[i] = {data[at], data[at + 1], data[at + 2]};
        }
    }

    const int w = static_cast<int>(width), h = static_cast<int>(height);
    const uint64_t out_bytes = static_cast<uint64_t>(w) * h * (bits <= 8 ? 1 : 3);
    if (!image.ReserveDecodeMemory(out_bytes + size)) return false;
    if (!image.Create(w, h, bits <= 8 ? 8 : 24)) return false;
    if (bits <= 8) image.SetPalette(palette);
    if (rle) return pixel_offset < size && DecodeRle(data, size, pixel_offset, bits, top_down, image);
    const size_t stride = ((static_cast<size_t>(w) * bits + 31) / 32) * 4;
    // Many writers leave the fourth byte of 32-bit pixels 0 for opaque pixels: alpha counts
    // only when some pixel sets it.
    bool use_alpha = false;
    if (bits == 32 && alpha.mask != 0 && pixel_offset < size) {
        const size_t end = std::min<size_t>(size, pixel_offset + stride * static_cast<size_t>(h));
        for (size_t at = pixel_offset; at + 4 <= end && !use_alpha; at += 4)
            use_alpha = (Le32(data + at) & alpha.mask) != 0;
    }
    int rows = 0;
    for (int i = 0; i < h; ++i) {
        const size_t at = pixel_offset + static_cast<size_t>(i) * stride;
        if (pixel_offset >= size || at > size || size - at < stride) break;  // truncated
        const uint8_t* in = data + at;
        uint8_t* out = top_down ? image.TopRow(i) : image.Row(i);
        switch (bits) {
            case 1:
            case 4: {
                const int per_byte = 8 / bits;
                const int mask = (1 << bits) - 1;
                for (int x = 0; x < w; ++x) {
                    const int shift = 8 - bits * (x % per_byte + 1);
                    out[x] = static_cast<uint8_t>((in[x / per_byte] >> shift) & mask);
                }
                break;
            }
            case 8:
                std::memcpy(out, in, static_cast<size_t>(w));
                break;
            case 24:
                std::memcpy(out, in, static_cast<size_t>(w) * 3);
                break;
            case 16:
            case 32:
                for (int x = 0; x < w; ++x, out += 3) {
                    const uint32_t p = bits == 16 ? Le16(in + 2 * x) : Le32(in + 4 * x);
                    out[0] = blue.Get(p);
                    out[1] = green.Get(p);
                    out[2] = red.Get(p);
                    if (use_alpha) {
                        const int a = alpha.Get(p), under = kBackgroundLevel * (255 - a);
                        for (int c = 0; c < 3; ++c)
                            out[c] = static_cast<uint8_t>((out[c] * a + under + 127) / 255);
                    }
                }
                break;
        }
        ++rows;
    }
    return rows > 0;
}

}  // namespace lum::image::codec
