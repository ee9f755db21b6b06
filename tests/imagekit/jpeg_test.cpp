// Tests of the JPEG decoder: the scale chosen from the requested size, component counts,
// ICC profile capture from APP2 pieces and hostile files.
#include <gtest/gtest.h>

#include "imagekit/image.h"
#include "tests/imagekit/kit_helpers.h"

namespace lum::image {
namespace {

using test::Bytes;

const Bytes& Big() {  // 4000 x 3000, made once
    static const Bytes bytes = test::GradientJpeg(4000, 3000);
    return bytes;
}

struct ScaleCase {
    int want_w, want_h;
    int width, height;  // decoded size
};

TEST(JpegDecode, ScaleFollowsTheSmallerRatio) {
    const ScaleCase cases[] = {
        {1000, 1000, 2000, 1500},  // ratios 4 and 3: 1/2
        {200, 200, 500, 375},      // 20 and 15: 1/8
        {500, 0, 1000, 750},       // 8 is not above 8: 1/4
        {0, 500, 4000, 3000},      // no request
        {2000, 1500, 4000, 3000},  // exactly 2: full size
        {1999, 1499, 2000, 1500},  // just above 2
        {5000, 5000, 4000, 3000},  // larger than the file
    };
    for (const ScaleCase& c : cases) {
        SCOPED_TRACE(std::to_string(c.want_w) + "x" + std::to_string(c.want_h));
        Image image;
        image.SetJpegDecodeSize(c.want_w, c.want_h);
        ASSERT_TRUE(image.Decode(Big().data(), Big().size(), Format::Jpeg));
        EXPECT_EQ(image.Width(), c.width);
        EXPECT_EQ(image.Height(), c.height);
        EXPECT_EQ(image.Bpp(), 24);
        EXPECT_EQ(image.GetJpegComponents(), 3);
    }
}

TEST(JpegDecode, KeepsItsOwnScaleWhenTheRequestAsksForLittle) {
    Image image;
    image.SetJpegScale(4);
    image.SetJpegDecodeSize(1500, 1500);  // ratio 2: left to the image's own scale
    ASSERT_TRUE(image.Decode(Big().data(), Big().size(), Format::Jpeg));
    EXPECT_EQ(image.Width(), 1000);
}

TEST(JpegDecode, DecodedPixelsMatchTheSource) {
    const Image source = test::MakeImage(64, 32, [](int x, int) {
        return x < 32 ? Bgr{255, 0, 0} : Bgr{0, 0, 255};  // blue left, red right
    });
    Bytes bytes;
    ASSERT_TRUE(source.Encode(Format::Jpeg, bytes));
    Image image;
    ASSERT_TRUE(image.Decode(bytes.data(), bytes.size(), Format::Jpeg));
    const Bgr left = test::PixelAt(image, 4, 4), right = test::PixelAt(image, 60, 28);
    EXPECT_GT(left.b, 230);
    EXPECT_LT(left.r, 30);
    EXPECT_GT(right.r, 230);
    EXPECT_LT(right.b, 30);
}

Bytes Sequence(size_t n, uint8_t first) {
    Bytes b(n);
    for (size_t i = 0; i < n; ++i) b[i] = static_cast<uint8_t>(first + i);
    return b;
}

TEST(JpegDecode, IccPiecesAreJoinedInSequenceOrder) {
    const Bytes p1 = Sequence(100, 0), p2 = Sequence(50, 100), p3 = Sequence(7, 150);
    const Bytes jpeg = test::WithIccMarkers(test::GradientJpeg(32, 32), {p2, p1, p3}, {2, 1, 3}, 3);
    Image image;
    ASSERT_TRUE(image.Decode(jpeg.data(), jpeg.size(), Format::Jpeg));
    ASSERT_TRUE(image.HasIccProfile());
    EXPECT_EQ(image.IccProfile(), Sequence(157, 0));
}

TEST(JpegDecode, IncompleteOrInconsistentIccPiecesGiveNoProfile) {
    const Bytes piece = Sequence(20, 1);
    struct Case {
        const char* name;
        std::vector<int> numbers;
        int count;
        size_t pieces;
        size_t size;
    } cases[] = {
        {"pieces 1 and 3 of 3", {1, 3}, 3, 2, 20},
        {"piece 1 twice", {1, 1}, 2, 2, 20},
        {"number 0", {0}, 1, 1, 20},
        {"number above count", {2}, 1, 1, 20},
        {"only empty pieces", {1}, 1, 1, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<Bytes> pieces(c.pieces, Bytes(piece.begin(), piece.begin() + c.size));
        const Bytes jpeg =
            test::WithIccMarkers(test::GradientJpeg(16, 16), pieces, c.numbers, c.count);
        Image image;
        ASSERT_TRUE(image.Decode(jpeg.data(), jpeg.size(), Format::Jpeg));
        EXPECT_FALSE(image.HasIccProfile());
    }
    // Disagreeing piece counts.
    const Bytes mixed = test::WithIccMarkers(test::GradientJpeg(16, 16), {piece, piece}, {1, 2}, 2);
    Bytes patched = mixed;
    // The second marker's count byte: 2 + (4 + 14 + 20) + 4 + 13.
    patched[2 + 38 + 4 + 13] = 3;
    Image image;
    ASSERT_TRUE(image.Decode(patched.data(), patched.size(), Format::Jpeg));
    EXPECT_FALSE(image.HasIccProfile());
    ASSERT_TRUE(image.Decode(mixed.data(), mixed.size(), Format::Jpeg));
    EXPECT_EQ(image.IccProfile().size(), 40u);
}

TEST(JpegDecode, ComponentCountsOfGreyAndCmykFiles) {
    Image image;
    const Bytes grey = test::GreyJpeg(40, 30);
    ASSERT_TRUE(image.Decode(grey.data(), grey.size(), Format::Jpeg));
    EXPECT_EQ(image.GetJpegComponents(), 1);
    EXPECT_EQ(image.Bpp(), 8);
    EXPECT_TRUE(image.IsGrey());

    // libjpeg marks CMYK files as Adobe's, whose values are stored inverted: no cyan, full
    // magenta, full yellow and no black (red) is stored as 255, 0, 0, 255.
    const Bytes cmyk = test::CmykJpeg(40, 30, 255, 0, 0, 255);
    ASSERT_TRUE(image.Decode(cmyk.data(), cmyk.size(), Format::Jpeg));
    EXPECT_EQ(image.GetJpegComponents(), 4);
    ASSERT_EQ(image.Bpp(), 24);
    const Bgr p = test::PixelAt(image, 10, 10);
    EXPECT_GT(p.r, 230);
    EXPECT_LT(p.g, 25);
    EXPECT_LT(p.b, 25);
}

TEST(JpegDecode, HostileFilesNeverCrash) {
    const Bytes good = test::GradientJpeg(256, 256);
    Image image;

    // Truncated in the middle of the scan: the rows decoded so far are kept.
    const Bytes half(good.begin(), good.begin() + good.size() / 2);
    EXPECT_TRUE(image.Decode(half.data(), half.size(), Format::Jpeg));
    EXPECT_EQ(image.Width(), 256);

    // Truncated inside the header: nothing to show.
    const Bytes head(good.begin(), good.begin() + 20);
    EXPECT_FALSE(image.Decode(head.data(), head.size(), Format::Jpeg));
    EXPECT_FALSE(image.Valid());

    // Declared sizes: over the budget, and zero.
    const Bytes huge = test::WithFrameSize(good, 65000, 65000);
    EXPECT_FALSE(image.Decode(huge.data(), huge.size(), Format::Jpeg));
    const Bytes zero = test::WithFrameSize(good, 0, 256);
    EXPECT_FALSE(image.Decode(zero.data(), zero.size(), Format::Jpeg));
    Image small_budget;
    small_budget.SetPixelBudget(256 * 255);
    EXPECT_FALSE(small_budget.Decode(good.data(), good.size(), Format::Jpeg));

    // Corrupt entropy-coded data: a picture with damage, or nothing, but no crash.
    Bytes corrupt = good;
    for (size_t i = corrupt.size() / 3; i < corrupt.size() - 2; i += 7) corrupt[i] = 0xFF;
    image.Decode(corrupt.data(), corrupt.size(), Format::Jpeg);
    Bytes scrambled = good;
    for (size_t i = 200; i < scrambled.size() - 2; ++i)
        scrambled[i] = static_cast<uint8_t>(i * 131);
    image.Decode(scrambled.data(), scrambled.size(), Format::Jpeg);

    EXPECT_FALSE(image.Decode(nullptr, 0, Format::Jpeg));
}

// A 600-megapixel frame is 28 MB of grey at 1/8: the pixel limit is on what is decoded, and
// whether the full size fits is the memory budget's to say.
TEST(JpegDecode, HugeDeclaredSizesDecodeAtTheChosenScaleWithinTheBudget) {
    // The frame declares 24000 x 25000; the scan ends almost at once, so the rest is grey.
    const Bytes huge = test::WithFrameSize(test::GreyJpeg(16, 16), 24000, 25000);
    const struct {
        int request;  // the decode size asked for; 0 for none
        bool decodes;
        int width, height;
        DecodeFailure failure;
    } cases[] = {
        {200, true, 3000, 3125, DecodeFailure::None},
        {4000, true, 6000, 6250, DecodeFailure::None},
        // Half size: 150 MB of grey, more than the whole budget of this test.
        {11000, false, 0, 0, DecodeFailure::TooLarge},
        // Full size: past the pixel limit.
        {0, false, 0, 0, DecodeFailure::Undecodable},
    };
    SetDecodeMemoryLimit(uint64_t{64} << 20);
    for (const auto& c : cases) {
        Image image;
        image.SetJpegDecodeSize(c.request, c.request);
        EXPECT_EQ(image.Decode(huge.data(), huge.size(), Format::Jpeg), c.decodes) << c.request;
        EXPECT_EQ(image.Width(), c.width) << c.request;
        EXPECT_EQ(image.Height(), c.height) << c.request;
        EXPECT_EQ(image.LastFailure(), c.failure) << c.request;
    }
    SetDecodeMemoryLimit(kDefaultDecodeMemory);
    // The pixel limit still holds for what a scale decodes.
    Image small_limit;
    small_limit.SetPixelBudget(3000 * 3124);
    small_limit.SetJpegDecodeSize(200, 200);
    EXPECT_FALSE(small_limit.Decode(huge.data(), huge.size(), Format::Jpeg));
}

}  // namespace
}  // namespace lum::image
