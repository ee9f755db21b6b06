// Tests of the less common layouts each decoder must read: PNG depths, colour types and
// interlacing, BMP bit depths and bit fields, progressive JPEG.
#include <gtest/gtest.h>
#include <png.h>

#include "imagekit/image.h"
#include "tests/imagekit/kit_helpers.h"

namespace lum::image {
namespace {

using test::Bytes;

// At 1 bit a row of 9 samples packs into (9 + 7) / 8 = 2 bytes with 7 spare bits, and at 4 bits
// into 5 bytes with half a byte spare.
constexpr int kW = 9, kH = 7;  // odd sizes catch packing and interlace mistakes

// Sample value of pixel (x, y) for channel c, 0..255.
uint8_t Value(int x, int y, int c) {
    // The mask keeps the sum to one byte: (3, 2, 1) gives 75 + 60 + 70 = 205, while (8, 6, 2)
    // gives 520 & 255 = 8.
    return static_cast<uint8_t>((x * 25 + y * 30 + c * 70) & 255);
}

// type is a libpng colour type and depth its bits per sample; bpp is what Image::Bpp must report
// after decoding, 24 for colour types and 8 for grey and palette.
struct PngCase {
    const char* name;
    int type, depth;
    bool interlaced;
    int bpp;  // what the kit gives
};

void PngRows(const PngCase& c, std::vector<Bytes>& rows) {
    // Grey and palette images carry one sample per pixel, so they fall through to 1.
    const int channels = c.type == PNG_COLOR_TYPE_RGB          ? 3
                         : c.type == PNG_COLOR_TYPE_RGB_ALPHA  ? 4
                         : c.type == PNG_COLOR_TYPE_GRAY_ALPHA ? 2
                                                               : 1;
    rows.clear();
    for (int y = 0; y < kH; ++y) {
        Bytes row;
        // The low byte is a fixed filler that the checks below never compare, since they expect
        // Value alone.
        if (c.depth == 16) {
            for (int x = 0; x < kW; ++x)
                for (int ch = 0; ch < channels; ++ch) {
                    row.push_back(Value(x, y, ch));  // high byte carries the value
                    row.push_back(0x77);
                }
        } else if (c.depth == 8) {
            for (int x = 0; x < kW; ++x)
                for (int ch = 0; ch < channels; ++ch) row.push_back(Value(x, y, ch));
        } else {  // 1, 2 or 4 bits, one channel: x modulo the sample range
            // Packed rows start zeroed so the OR below can set each sample's bits.
            row.assign((kW * c.depth + 7) / 8, 0);
            const int max = (1 << c.depth) - 1;
            for (int x = 0; x < kW; ++x) {
                const int v = (x + y) & max;
                const int bit = x * c.depth;
                // Samples fill each byte from its top bit: at depth 2, x = 5 starts at bit 10, so
                // it lands in byte 1 shifted left by 8 - 2 - 2 = 4.
                row[bit / 8] |= static_cast<uint8_t>(v << (8 - c.depth - bit % 8));
            }
        }
        rows.push_back(row);
    }
}

// The level shown for channel c: with an alpha sample (the last), composited onto white.
int Shown(const PngCase& k, int x, int y, int c) {
    // The alpha sample is the last one: index 1 for grey with alpha, 3 for RGBA.
    if (!(k.type & PNG_COLOR_MASK_ALPHA)) return Value(x, y, c);
    const int a = Value(x, y, k.type == PNG_COLOR_TYPE_GRAY_ALPHA ? 1 : 3);
    // Rounded blend onto white: a = 255 gives the value itself, a = 0 gives 255, and value 100
    // with a = 128 gives 45312 / 255 = 177.
    return (Value(x, y, c) * a + 255 * (255 - a) + 127) / 255;
}

TEST(PngVariants, EveryColourTypeAndDepth) {
    const PngCase cases[] = {
        {"rgb8", PNG_COLOR_TYPE_RGB, 8, false, 24},
        {"rgb8 interlaced", PNG_COLOR_TYPE_RGB, 8, true, 24},
        {"rgb16", PNG_COLOR_TYPE_RGB, 16, false, 24},
        {"rgba8", PNG_COLOR_TYPE_RGB_ALPHA, 8, false, 24},
        {"rgba16 interlaced", PNG_COLOR_TYPE_RGB_ALPHA, 16, true, 24},
        {"grey8", PNG_COLOR_TYPE_GRAY, 8, false, 8},
        {"grey16", PNG_COLOR_TYPE_GRAY, 16, false, 8},
        {"grey-alpha8", PNG_COLOR_TYPE_GRAY_ALPHA, 8, false, 8},
        {"grey1", PNG_COLOR_TYPE_GRAY, 1, false, 8},
        {"grey2 interlaced", PNG_COLOR_TYPE_GRAY, 2, true, 8},
        {"grey4", PNG_COLOR_TYPE_GRAY, 4, false, 8},
        {"palette8", PNG_COLOR_TYPE_PALETTE, 8, false, 8},
        {"palette4", PNG_COLOR_TYPE_PALETTE, 4, false, 8},
        {"palette1 interlaced", PNG_COLOR_TYPE_PALETTE, 1, true, 8},
    };
    // Entry i has green 255 - i, which the palette check below reads back to tell entries apart.
    std::vector<Bgr> palette;
    for (int i = 0; i < 256; ++i)
        palette.push_back({static_cast<uint8_t>(i), static_cast<uint8_t>(255 - i), 7});
    for (const PngCase& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<Bytes> rows;
        PngRows(c, rows);
        // Only the first 2^depth entries are written for palette images; every other type gets an
        // empty palette.
        const std::vector<Bgr> used(
            palette.begin(),
            palette.begin() + (c.type == PNG_COLOR_TYPE_PALETTE ? (1 << c.depth) : 0));
        const Bytes png = test::RawPng(kW, kH, c.type, c.depth, c.interlaced, rows, used);
        ASSERT_FALSE(png.empty());
        Image image;
        ASSERT_TRUE(image.Decode(png.data(), png.size(), Format::Png));
        ASSERT_EQ(image.Width(), kW);
        ASSERT_EQ(image.Height(), kH);
        ASSERT_EQ(image.Bpp(), c.bpp);
        for (int y = 0; y < kH; ++y) {
            for (int x = 0; x < kW; ++x) {
                // TopRow counts rows from the top, and each pixel takes bpp / 8 bytes.
                const uint8_t* p = image.TopRow(y) + x * (c.bpp / 8);
                if (c.depth < 8) {
                    const int max = (1 << c.depth) - 1;
                    const int v = (x + y) & max;
                    if (c.type == PNG_COLOR_TYPE_GRAY) {
                        // Grey below 8 bits must be stretched to the full range: at depth 2, v = 2
                        // becomes 2 * 255 / 3 = 170.
                        ASSERT_EQ(p[0], v * 255 / max) << x << "," << y;
                    } else {
                        // A palette image keeps its indices rather than expanding them to colour.
                        ASSERT_EQ(p[0], v) << x << "," << y;  // the index
                        ASSERT_EQ(image.Palette()[v].g, 255 - v);
                    }
                } else if (c.bpp == 24) {
                    // Pixels are stored blue, green, red, so the first PNG sample is checked at
                    // p[2].
                    ASSERT_EQ(p[2], Shown(c, x, y, 0)) << x << "," << y;  // red: the first sample
                    ASSERT_EQ(p[1], Shown(c, x, y, 1));
                    ASSERT_EQ(p[0], Shown(c, x, y, 2));
                } else {
                    ASSERT_EQ(p[0], Shown(c, x, y, 0)) << x << "," << y;
                }
            }
        }
    }
}

TEST(BmpVariants, DepthsAndBitFields) {
    // 4 bits: two pixels a byte, rows padded to 4 bytes.
    std::vector<Bgr> palette(16);
    // Entry i has blue i * 16, so index 3 must read back as 48.
    for (int i = 0; i < 16; ++i) palette[i] = {static_cast<uint8_t>(i * 16), 0, 0};
    Bytes rows;
    // Stored row r holds indices r*3 to r*3+2; Row(0)[2] == 2 and Row(1)[0] == 3 show that Row
    // keeps this bottom-first order.
    for (int r = 0; r < 2; ++r) {  // 3 x 2, bottom row first
        rows.push_back(static_cast<uint8_t>(((r * 3 + 0) << 4) | (r * 3 + 1)));
        rows.push_back(static_cast<uint8_t>((r * 3 + 2) << 4));
        rows.push_back(0);
        rows.push_back(0);
    }
    Bytes bmp = test::RawBmp(3, 2, 4, 0, {}, palette, rows);
    Image image;
    ASSERT_TRUE(image.Decode(bmp.data(), bmp.size(), Format::Bmp));
    EXPECT_EQ(image.Row(0)[2], 2);
    EXPECT_EQ(image.Row(1)[0], 3);
    EXPECT_EQ(image.Palette()[3].b, 48);

    // 32 bits, plain: B, G, R, unused.
    Bytes px32 = {1, 2, 3, 0, 4, 5, 6, 0};
    bmp = test::RawBmp(2, 1, 32, 0, {}, {}, px32);
    ASSERT_TRUE(image.Decode(bmp.data(), bmp.size(), Format::Bmp));
    EXPECT_EQ(test::PixelAt(image, 1, 0).b, 4);
    EXPECT_EQ(test::PixelAt(image, 1, 0).r, 6);

    // 16 bits 5-6-5 through bit fields: pure red, pure green.
    Bytes px16 = {0x00, 0xF8, 0xE0, 0x07};
    bmp = test::RawBmp(2, 1, 16, 3, {0xF800, 0x07E0, 0x001F}, {}, px16);
    ASSERT_TRUE(image.Decode(bmp.data(), bmp.size(), Format::Bmp));
    EXPECT_EQ(test::PixelAt(image, 0, 0).r, 255);
    EXPECT_EQ(test::PixelAt(image, 0, 0).g, 0);
    EXPECT_EQ(test::PixelAt(image, 1, 0).g, 255);

    // 16 bits default 5-5-5: white.
    Bytes white = {0xFF, 0x7F, 0, 0};
    bmp = test::RawBmp(1, 1, 16, 0, {}, {}, white);
    ASSERT_TRUE(image.Decode(bmp.data(), bmp.size(), Format::Bmp));
    EXPECT_EQ(test::PixelAt(image, 0, 0).g, 255);

    // Run-length compression is not read; a mask of all ones does not overflow.
    bmp = test::RawBmp(2, 1, 8, 1, {}, {}, Bytes(4, 0));
    EXPECT_FALSE(image.Decode(bmp.data(), bmp.size(), Format::Bmp));
    bmp = test::RawBmp(1, 1, 32, 3, {0xFFFFFFFF, 0, 0}, {}, Bytes{0xFF, 0xFF, 0xFF, 0xFF});
    ASSERT_TRUE(image.Decode(bmp.data(), bmp.size(), Format::Bmp));
    EXPECT_EQ(test::PixelAt(image, 0, 0).r, 255);
}

TEST(JpegVariants, ProgressiveDecodesAtEveryScale) {
    const Bytes jpeg = test::ProgressiveJpeg(800, 600);
    // A want of 0 keeps the full 800; the other widths are the largest of 800 halved 1, 2 or 3
    // times that is still at least want, e.g. 250 gives 400 because 200 is too small.
    for (auto [want, width] : {std::pair{0, 800}, {250, 400}, {120, 200}, {50, 100}}) {
        Image image;
        image.SetJpegDecodeSize(want, want);
        ASSERT_TRUE(image.Decode(jpeg.data(), jpeg.size(), Format::Jpeg)) << want;
        EXPECT_EQ(image.Width(), width);
        const Bgr p = test::PixelAt(image, image.Width() - 2, image.Height() / 2);
        EXPECT_GT(p.r, 230);  // the red ramp is high on the right
        EXPECT_NEAR(p.b, 60, 12);
    }
    // Cut to two thirds, the file still decodes from the scans that arrived.
    const Bytes half(jpeg.begin(), jpeg.begin() + jpeg.size() * 2 / 3);
    Image image;
    EXPECT_TRUE(image.Decode(half.data(), half.size(), Format::Jpeg));  // the early scans
}

// The span of the first scan: its SOS segment and the entropy-coded data after it.
std::pair<size_t, size_t> FirstScan(const Bytes& jpeg) {
    // Starts after the 2-byte start marker; each segment is FF, a marker byte and a big-endian
    // length that counts itself, so the next one begins at i + 2 + length.
    size_t i = 2;
    while (i + 4 < jpeg.size()) {
        const uint8_t marker = jpeg[i + 1];
        const size_t length = (jpeg[i + 2] << 8) | jpeg[i + 3];
        if (marker != 0xDA) {
            i += 2 + length;
            continue;
        }
        // Entropy data runs on until an FF followed by a byte that is neither a stuffed 00 nor a
        // restart marker D0 to D7.
        size_t end = i + 2 + length;
        while (end + 1 < jpeg.size() && !(jpeg[end] == 0xFF && jpeg[end + 1] != 0 &&
                                          (jpeg[end + 1] < 0xD0 || jpeg[end + 1] > 0xD7)))
            ++end;
        return {i, end};
    }
    // No scan found: the empty span makes the ASSERT_GT in the caller fail.
    return {0, 0};
}

TEST(JpegVariants, EndlessScansAreRefused) {
    const Bytes jpeg = test::ProgressiveJpeg(64, 64);
    const auto [start, end] = FirstScan(jpeg);
    ASSERT_GT(end, start);
    const Bytes scan(jpeg.begin() + static_cast<long>(start),
                     jpeg.begin() + static_cast<long>(end));
    // Both files are the original up to the end of the first scan, then repeated copies of that
    // scan, then the rest of the original.
    Bytes few(jpeg.begin(), jpeg.begin() + static_cast<long>(end));
    Bytes many = few;
    for (int i = 0; i < 3; ++i) few.insert(few.end(), scan.begin(), scan.end());
    for (int i = 0; i < 600; ++i) many.insert(many.end(), scan.begin(), scan.end());
    few.insert(few.end(), jpeg.begin() + static_cast<long>(end), jpeg.end());
    many.insert(many.end(), jpeg.begin() + static_cast<long>(end), jpeg.end());
    Image image;
    EXPECT_TRUE(image.Decode(few.data(), few.size(), Format::Jpeg));  // repeated scans: a warning
    // With 600 extra copies the decode must fail, while 3 extra copies above still succeed.
    EXPECT_FALSE(image.Decode(many.data(), many.size(), Format::Jpeg));
}

}  // namespace
}  // namespace lum::image
