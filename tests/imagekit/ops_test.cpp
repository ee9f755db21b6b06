// Tests of the pixel operations: quarter turns, resampling and the box shrink (sizes, pixel
// averages and refusals), row order, raising the depth.
#include <gtest/gtest.h>

#include <cstring>

#include "imagekit/image.h"
#include "tests/imagekit/kit_helpers.h"

namespace lum::image {
namespace {

// Each pixel carries its own coordinates: blue = x, green = y (from the top), red = 7.
Image Coordinates(int w, int h) {
    return test::MakeImage(w, h, [](int x, int y) {
        return Bgr{static_cast<uint8_t>(x), static_cast<uint8_t>(y), 7};
    });
}

TEST(Rows, RowZeroIsTheBottomRow) {
    Image image = Coordinates(3, 5);
    EXPECT_EQ(image.Row(0)[1], 4);  // green of the bottom row
    EXPECT_EQ(image.Row(4)[1], 0);
    EXPECT_EQ(image.Stride(), 9u);
    image.Row(0)[0] = 99;
    EXPECT_EQ(test::PixelAt(image, 0, 4).b, 99);
}

TEST(Turns, QuarterTurnsMoveCornersAndSwapSides) {
    Image image = Coordinates(4, 3);  // corners: (0,0) top left ... (3,2) bottom right
    ASSERT_TRUE(image.RotateRight());
    ASSERT_EQ(image.Width(), 3);
    ASSERT_EQ(image.Height(), 4);
    // Clockwise: the bottom-left corner comes to the top left, the top left to the top right.
    EXPECT_EQ(test::PixelAt(image, 0, 0).g, 2);
    EXPECT_EQ(test::PixelAt(image, 0, 0).b, 0);
    EXPECT_EQ(test::PixelAt(image, 2, 0).g, 0);
    EXPECT_EQ(test::PixelAt(image, 2, 0).b, 0);
    EXPECT_EQ(test::PixelAt(image, 2, 3).b, 3);
    ASSERT_TRUE(image.RotateLeft());
    const Image original = Coordinates(4, 3);
    for (int y = 0; y < 3; ++y)
        EXPECT_EQ(0, std::memcmp(image.TopRow(y), original.TopRow(y), original.Stride()));

    Image grey = test::MakeGrey(70, 33, [](int x, int y) { return static_cast<uint8_t>(x + y); });
    ASSERT_TRUE(grey.RotateLeft());
    EXPECT_EQ(grey.Width(), 33);
    EXPECT_EQ(grey.Height(), 70);
    // Counter-clockwise: the top-right corner (69, 0) comes to the top left.
    EXPECT_EQ(grey.TopRow(0)[0], 69);
    EXPECT_EQ(grey.TopRow(69)[32], 32);  // bottom right was the bottom left (0, 32)
    EXPECT_FALSE(Image().RotateRight());
}

double MeanOf(const Image& image, int channel) {
    double sum = 0;
    const int channels = image.Bpp() / 8;
    for (int y = 0; y < image.Height(); ++y)
        for (int x = 0; x < image.Width(); ++x) sum += image.TopRow(y)[x * channels + channel];
    return sum / (static_cast<double>(image.Width()) * image.Height());
}

TEST(Resample, SizesAndAverages) {
    struct Case {
        int sw, sh, dw, dh;
    } cases[] = {
        {300, 200, 100, 50},  // area, integer ratios
        {301, 199, 97, 61},   // area, fractional
        {100, 80, 250, 160},  // bilinear up
        {100, 80, 50, 200},   // mixed: bilinear
        {10, 10, 1, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.sw) + "x" + std::to_string(c.sh) + " to " +
                     std::to_string(c.dw) + "x" + std::to_string(c.dh));
        Image image = test::MakeImage(c.sw, c.sh, [](int x, int y) {
            return Bgr{static_cast<uint8_t>((x * 7 + y * 3) & 255), static_cast<uint8_t>(x & 255),
                       static_cast<uint8_t>(200)};
        });
        const double before = MeanOf(image, 0);
        ASSERT_TRUE(image.Resample(c.dw, c.dh));
        EXPECT_EQ(image.Width(), c.dw);
        EXPECT_EQ(image.Height(), c.dh);
        EXPECT_EQ(image.Bpp(), 24);
        EXPECT_NEAR(MeanOf(image, 2), 200.0, 0.01);  // a flat channel stays flat
        if (c.dw < c.sw && c.dh < c.sh) {
            EXPECT_NEAR(MeanOf(image, 0), before, 1.0);
        }
    }
}

TEST(Resample, AreaAveragingAveragesEachCell) {
    // 2 x 2 cells of 0 and 200 in a checker shrink to 100 everywhere.
    Image image = test::MakeImage(8, 6, [](int x, int y) {
        const uint8_t v = ((x + y) & 1) ? 200 : 0;
        return Bgr{v, v, v};
    });
    ASSERT_TRUE(image.Resample(4, 3));
    for (int y = 0; y < 3; ++y)
        for (int x = 0; x < 4; ++x) EXPECT_EQ(test::PixelAt(image, x, y).g, 100) << x << "," << y;

    // Shrinking by 1.5: each target covers one whole and one half source pixel.
    Image ramp = test::MakeImage(3, 3, [](int x, int) {
        return Bgr{static_cast<uint8_t>(x * 90), 0, 0};
    });
    ASSERT_TRUE(ramp.Resample(2, 2));
    EXPECT_NEAR(test::PixelAt(ramp, 0, 0).b, 30, 1);   // (0 + 0.5 * 90) / 1.5
    EXPECT_NEAR(test::PixelAt(ramp, 1, 0).b, 150, 1);  // (0.5 * 90 + 180) / 1.5
}

TEST(Resample, SameSizeAndZeroSides) {
    Image image = Coordinates(20, 10);
    const Image original = image;
    EXPECT_TRUE(image.Resample(20, 10));
    EXPECT_EQ(0, std::memcmp(image.TopRow(0), original.TopRow(0), original.Stride() * 10));
    EXPECT_FALSE(image.Resample(0, 5));
    EXPECT_FALSE(image.Resample(5, 0));
    EXPECT_FALSE(image.Resample(-3, 5));
    EXPECT_EQ(image.Width(), 20);
    EXPECT_EQ(image.Height(), 10);
    EXPECT_FALSE(Image().Resample(5, 5));
}

TEST(Resample, GreyStaysGreyAndPalettesAreRaised) {
    Image grey = test::MakeGrey(40, 40, [](int x, int) { return static_cast<uint8_t>(x * 5); });
    ASSERT_TRUE(grey.Resample(10, 10));
    EXPECT_EQ(grey.Bpp(), 8);
    EXPECT_NEAR(grey.TopRow(0)[0], 7, 1);  // mean of 0, 5, 10, 15

    Image palette;
    ASSERT_TRUE(palette.Create(8, 8, 8));
    std::array<Bgr, 256> colours{};
    colours[1] = {0, 0, 255};
    palette.SetPalette(colours);
    for (int y = 0; y < 8; ++y) std::fill(palette.TopRow(y), palette.TopRow(y) + 8, 1);
    ASSERT_TRUE(palette.Resample(4, 4));
    EXPECT_EQ(palette.Bpp(), 24);
    EXPECT_EQ(test::PixelAt(palette, 2, 2).r, 255);
}

TEST(BoxShrink, SizesAveragesAndRefusals) {
    Image image = test::MakeImage(6, 4, [](int x, int y) {
        return Bgr{static_cast<uint8_t>(x * 10 + y), 50, static_cast<uint8_t>(y * 60)};
    });
    Image copy = image;
    ASSERT_TRUE(copy.BoxShrink(3, 2));
    EXPECT_EQ(copy.Width(), 3);
    EXPECT_EQ(copy.Height(), 2);
    EXPECT_EQ(copy.Bpp(), 24);
    // Target (1, 1) averages x 2..3, y 2..3: blue (22+32+23+33)/4 = 27.5, rounded to 28.
    EXPECT_EQ(test::PixelAt(copy, 1, 1).b, 28);
    EXPECT_EQ(test::PixelAt(copy, 1, 1).r, 150);

    // Uneven: 6 into 4 columns puts 2, 1, 2, 1 source pixels in the targets.
    copy = image;
    ASSERT_TRUE(copy.BoxShrink(4, 1));
    EXPECT_EQ(test::PixelAt(copy, 0, 0).b, 7);   // x 0..1, all rows: (0+1+2+3+10+11+12+13)/8
    EXPECT_EQ(test::PixelAt(copy, 1, 0).b, 22);  // x 2 alone: (20+21+22+23)/4 = 21.5 -> 22

    for (auto [w, h] : {std::pair{7, 4}, {6, 5}, {0, 2}, {3, 0}}) {
        copy = image;
        EXPECT_FALSE(copy.BoxShrink(w, h)) << w << "x" << h;
        EXPECT_EQ(copy.Width(), 6);
    }
    EXPECT_TRUE(copy.BoxShrink(6, 4));

    Image grey = test::MakeGrey(4, 4, [](int x, int) { return static_cast<uint8_t>(x * 40); });
    ASSERT_TRUE(grey.BoxShrink(2, 2));
    EXPECT_EQ(grey.Bpp(), 8);
    EXPECT_EQ(grey.TopRow(0)[1], 100);

    // A colour palette keeps its depth and its colours (no averaged indices).
    Image palette;
    ASSERT_TRUE(palette.Create(4, 4, 8));
    std::array<Bgr, 256> colours{};
    colours[3] = {1, 2, 3};
    palette.SetPalette(colours);
    for (int y = 0; y < 4; ++y) std::fill(palette.TopRow(y), palette.TopRow(y) + 4, 3);
    palette.TopRow(0)[0] = 0;
    ASSERT_TRUE(palette.BoxShrink(2, 2));
    EXPECT_EQ(palette.Bpp(), 8);
    EXPECT_EQ(palette.TopRow(0)[0], 3);
}

TEST(Create, BudgetAndSides) {
    Image image;
    image.SetPixelBudget(100);
    EXPECT_TRUE(image.Create(10, 10, 24));
    EXPECT_FALSE(image.Create(10, 11, 24));
    EXPECT_FALSE(image.Valid());
    EXPECT_FALSE(image.Create(0, 10, 8));
    EXPECT_FALSE(image.Create(10, 10, 16));
}

}  // namespace
}  // namespace lum::image
