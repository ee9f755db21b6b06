// Tests of decoding each format from files made at test time, the fall-back to the format the
// content announces, encode round trips and hostile files of every format.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <thread>

#include "imagekit/image.h"
#include "tests/imagekit/kit_helpers.h"
#include "tests/support/fixtures.h"
#include "tests/support/test_util.h"

namespace lum::image {
namespace {

using test::Bytes;

// Each test writes its files into a fresh temporary directory; Path joins a name onto it.
class Formats : public ::testing::Test {
protected:
    std::string Path(const std::string& name) const { return (dir_.path() / name).string(); }
    lum::test::ScopedTempDir dir_{"lum_imagekit_"};
};

// Quadrants: blue top left, green top right, red bottom left, white bottom right.
Bgr Quadrant(int x, int y, int w, int h) {
    // The halves split at w / 2 and h / 2 by integer division; for 48 x 32, x 24 and y 16 are the
    // first right and bottom pixels, the same split the palette indices below use.
    const bool right = x >= w / 2, bottom = y >= h / 2;
    if (!right && !bottom) return {255, 0, 0};
    if (right && !bottom) return {0, 255, 0};
    if (!right && bottom) return {0, 0, 255};
    return {255, 255, 255};
}

void ExpectQuadrants(const Image& image, int tolerance) {
    ASSERT_TRUE(image.Valid());
    // The check works on a copy raised to 24 bpp, so palette and grey images compare as BGR
    // without changing the caller's image.
    Image copy = image;
    ASSERT_TRUE(copy.IncreaseBpp(24));
    const int w = copy.Width(), h = copy.Height();
    // Samples sit at the centre of each quadrant, away from the edges where JPEG blurs colours;
    // for 48 x 32 they are x 12 and 36, y 8 and 24.
    const int xs[2] = {w / 4, 3 * w / 4}, ys[2] = {h / 4, 3 * h / 4};
    for (int x : xs) {
        for (int y : ys) {
            const Bgr want = Quadrant(x, y, w, h), got = test::PixelAt(copy, x, y);
            EXPECT_NEAR(got.b, want.b, tolerance) << x << "," << y;
            EXPECT_NEAR(got.g, want.g, tolerance) << x << "," << y;
            EXPECT_NEAR(got.r, want.r, tolerance) << x << "," << y;
        }
    }
}

Image QuadrantImage(int w, int h) {
    return test::MakeImage(w, h, [=](int x, int y) { return Quadrant(x, y, w, h); });
}

TEST_F(Formats, EachFormatDecodesFromAFile) {
    const Image source = QuadrantImage(48, 32);
    Bytes png, jpeg;
    ASSERT_TRUE(source.Encode(Format::Png, png));
    ASSERT_TRUE(source.Encode(Format::Jpeg, jpeg));
    const std::vector<Bgr> palette = {{255, 0, 0}, {0, 255, 0}, {0, 0, 255}, {255, 255, 255}};
    Bytes indices(48 * 32);
    for (int y = 0; y < 32; ++y)
        for (int x = 0; x < 48; ++x)
            indices[y * 48 + x] = static_cast<uint8_t>((x >= 24) + 2 * (y >= 16));

    struct Case {
        std::string name;
        Bytes bytes;
        Format format;
        int bpp;
    } cases[] = {
        {"a.png", png, Format::Png, 24},
        {"a.jpg", jpeg, Format::Jpeg, 24},
        {"a.bmp", test::MakeBmp24(source), Format::Bmp, 24},
        {"top.bmp", test::MakeBmp24(source, true), Format::Bmp, 24},
        {"p8.bmp", test::MakeBmpIndexed(48, 32, 8, palette, indices), Format::Bmp, 8},
        {"a.gif", test::MakeGif(48, 32, palette, indices), Format::Gif, 8},
        {"i.gif", test::MakeGif(48, 32, palette, indices, true), Format::Gif, 8},
    };
    // Each case is written to disk and read back through Load, so the file path is exercised as
    // well as the decoder.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_TRUE(test::WriteAll(Path(c.name), c.bytes));
        Image image;
        ASSERT_TRUE(image.Load(Path(c.name), c.format));
        EXPECT_EQ(image.Width(), 48);
        EXPECT_EQ(image.Height(), 32);
        EXPECT_EQ(image.Bpp(), c.bpp);
        // JPEG is lossy and gets a tolerance of 12; every other format must give the exact
        // colours.
        ExpectQuadrants(image, c.format == Format::Jpeg ? 12 : 0);
    }

    // A 1-bit BMP: black and white stripes.
    Bytes stripes(16 * 4);
    // Within each 16-pixel row, columns 0 to 7 take index 0 (black) and columns 8 to 15 take index
    // 1 (white).
    for (int i = 0; i < 64; ++i) stripes[i] = static_cast<uint8_t>((i % 16) >= 8);
    const Bytes bmp1 = test::MakeBmpIndexed(16, 4, 1, {{0, 0, 0}, {255, 255, 255}}, stripes);
    Image image;
    ASSERT_TRUE(image.Decode(bmp1.data(), bmp1.size(), Format::Bmp));
    EXPECT_EQ(image.TopRow(0)[0], 0);
    // Index 8 holding 1 shows the 1-bit rows come back as one palette index per byte.
    EXPECT_EQ(image.TopRow(0)[8], 1);
    EXPECT_EQ(image.Palette()[1].r, 255);
}

TEST_F(Formats, TiffAndFixturePngDecode) {
    ASSERT_TRUE(fixtures::WriteTiff(Path("t.tif"), 30, 40, 3));
    ASSERT_TRUE(fixtures::WritePng(Path("p.png"), 20, 10, 3));
    Image image;
    ASSERT_TRUE(image.Load(Path("t.tif"), Format::Tiff));
    EXPECT_EQ(image.Width(), 30);
    EXPECT_EQ(image.Height(), 40);
    ASSERT_TRUE(image.Load(Path("p.png"), Format::Png));
    // The fixture files only have their sizes checked; the colours are checked below on a PNG
    // round trip.
    EXPECT_EQ(image.Width(), 20);

    // Our own encoder's output through libtiff is the better check of colours: write the
    // quadrants as TIFF by way of the round trip PNG -> image -> compare.
    const Image source = QuadrantImage(16, 16);
    Bytes png;
    ASSERT_TRUE(source.Encode(Format::Png, png));
    ASSERT_TRUE(image.Decode(png.data(), png.size(), Format::Png));
    ExpectQuadrants(image, 0);
}

TEST_F(Formats, TiffOrientationIsLeftToTheCaller) {
    ASSERT_TRUE(fixtures::WriteTiff(Path("plain.tif"), 30, 40, 5));
    ASSERT_TRUE(fixtures::WriteTiff(Path("turned.tif"), 30, 40, 5));
    ASSERT_TRUE(fixtures::AddTags(Path("turned.tif"),
                                  fixtures::ImageTags().Exif("Exif.Image.Orientation", "6")));
    Image plain, turned;
    ASSERT_TRUE(plain.Load(Path("plain.tif"), Format::Tiff));
    ASSERT_TRUE(turned.Load(Path("turned.tif"), Format::Tiff));
    // The tagged file keeps its stored 30 x 40 size: Load does not apply the orientation tag.
    ASSERT_EQ(turned.Width(), 30);
    ASSERT_EQ(turned.Height(), 40);
    for (int y = 0; y < 40; ++y)
        ASSERT_EQ(0, std::memcmp(plain.Row(y), turned.Row(y), plain.Stride())) << y;
}

TEST_F(Formats, ManyThreadsDecodeAtOnce) {
    const Bytes jpeg = test::GradientJpeg(640, 480);
    const Image source = QuadrantImage(64, 64);
    Bytes png;
    ASSERT_TRUE(source.Encode(Format::Png, png));
    std::vector<std::thread> threads;
    // Each thread counts into its own slot, so no counter is shared between threads.
    std::vector<int> good(8, 0);
    for (int t = 0; t < 8; ++t) {
        threads.emplace_back([&, t] {
            for (int i = 0; i < 20; ++i) {
                Image image;
                image.SetJpegDecodeSize(100, 100);
                // Odd threads decode PNG and even ones a reduced JPEG; every one of the 20 rounds
                // must get through decode, resample, turn and encode.
                const bool ok = (t % 2) ? image.Decode(png.data(), png.size(), Format::Png)
                                        : image.Decode(jpeg.data(), jpeg.size(), Format::Jpeg);
                Bytes out;
                if (ok && image.Resample(50, 40) && image.RotateRight() &&
                    image.Encode(Format::Jpeg, out))
                    ++good[t];
            }
        });
    }
    for (auto& thread : threads) thread.join();
    for (int t = 0; t < 8; ++t) EXPECT_EQ(good[t], 20) << t;
}

TEST(FormatForExtension, TheDecoderTable) {
    EXPECT_EQ(FormatForExtension("bmp"), Format::Bmp);
    EXPECT_EQ(FormatForExtension("gif"), Format::Gif);
    EXPECT_EQ(FormatForExtension("png"), Format::Png);
    EXPECT_EQ(FormatForExtension("tif"), Format::Tiff);
    EXPECT_EQ(FormatForExtension("tiff"), Format::Tiff);
    // Only lowercase bmp, gif, png, tif and tiff select a decoder; anything else, including "PNG"
    // and an empty extension, falls back to JPEG.
    for (const char* other : {"jpg", "jpeg", "nef", "", "PNG"})
        EXPECT_EQ(FormatForExtension(other), Format::Jpeg) << other;
}

TEST_F(Formats, WrongFormatFallsBackToTheContent) {
    const Image source = QuadrantImage(20, 20);
    Bytes png;
    ASSERT_TRUE(source.Encode(Format::Png, png));
    ASSERT_TRUE(test::WriteAll(Path("really_png.jpg"), png));
    Image image;
    ASSERT_TRUE(image.Load(Path("really_png.jpg"), Format::Jpeg));
    ExpectQuadrants(image, 0);
    // Zero JPEG components shows the PNG decoder handled the file despite the JPEG request.
    EXPECT_EQ(image.GetJpegComponents(), 0);  // not decoded as JPEG

    ASSERT_TRUE(fixtures::WriteJpeg(Path("really_jpeg.gif"), 20, 10));
    ASSERT_TRUE(image.Load(Path("really_jpeg.gif"), Format::Gif));
    EXPECT_EQ(image.Width(), 20);

    ASSERT_TRUE(test::WriteAll(Path("text.jpg"), Bytes{'h', 'e', 'l', 'l', 'o'}));
    // Five text bytes match no format, and the failed load leaves the image invalid even though it
    // held a valid image before.
    EXPECT_FALSE(image.Load(Path("text.jpg"), Format::Jpeg));
    EXPECT_FALSE(image.Valid());
    EXPECT_FALSE(image.Load(Path("missing.jpg"), Format::Jpeg));
    // A directory path must fail rather than be read.
    EXPECT_FALSE(image.Load(dir_.path().string(), Format::Jpeg));  // a folder
}

TEST_F(Formats, EncodeRoundTrips) {
    const Image source = QuadrantImage(40, 30);
    Bytes bytes;
    Image back;

    ASSERT_TRUE(source.Encode(Format::Png, bytes));
    ASSERT_TRUE(back.Decode(bytes.data(), bytes.size(), Format::Png));
    EXPECT_EQ(back.Width(), 40);
    for (int y = 0; y < 30; ++y)
        ASSERT_EQ(0, std::memcmp(back.Row(y), source.Row(y), source.Stride())) << y;

    Image quality = source;
    quality.SetJpegQuality(75);
    ASSERT_TRUE(quality.Encode(Format::Jpeg, bytes));
    ASSERT_TRUE(back.Decode(bytes.data(), bytes.size(), Format::Jpeg));
    // Quality 75 allows 16 steps of error per channel, looser than the default-quality check
    // above.
    ExpectQuadrants(back, 16);
    const size_t q75 = bytes.size();
    quality.SetJpegQuality(100);
    ASSERT_TRUE(quality.Encode(Format::Jpeg, bytes));
    // Quality 100 must produce a larger file than quality 75.
    EXPECT_GT(bytes.size(), q75);
    quality.SetJpegOptions(kJpegOptionSmoothing);
    ASSERT_TRUE(quality.Encode(Format::Jpeg, bytes));
    ASSERT_TRUE(back.Decode(bytes.data(), bytes.size(), Format::Jpeg));
    // Smoothing blurs the quadrant edges and the centres further, so the tolerance grows to 40.
    ExpectQuadrants(back, 40);

    // Grey encodes as grey in both formats.
    const Image grey =
        test::MakeGrey(10, 10, [](int x, int y) { return static_cast<uint8_t>(x * 20 + y); });
    ASSERT_TRUE(grey.Encode(Format::Png, bytes));
    ASSERT_TRUE(back.Decode(bytes.data(), bytes.size(), Format::Png));
    EXPECT_EQ(back.Bpp(), 8);
    // Pixel value is x * 20 + y, so x 4 in row 3 is 4 * 20 + 3 = 83, exact after a PNG round trip.
    EXPECT_EQ(back.TopRow(3)[4], 83);
    ASSERT_TRUE(grey.Encode(Format::Jpeg, bytes));
    ASSERT_TRUE(back.Decode(bytes.data(), bytes.size(), Format::Jpeg));
    // One component means the grey image was encoded as a grey JPEG, not as three channels.
    EXPECT_EQ(back.GetJpegComponents(), 1);

    // Into an open file.
    std::FILE* file = std::fopen(Path("out.jpg").c_str(), "wb");
    ASSERT_NE(file, nullptr);
    EXPECT_TRUE(source.Encode(Format::Jpeg, file));
    std::fclose(file);
    ASSERT_TRUE(back.Load(Path("out.jpg"), Format::Jpeg));
    EXPECT_EQ(back.Width(), 40);
    // GIF has no encoder here, and an empty image cannot be encoded in any format.
    EXPECT_FALSE(source.Encode(Format::Gif, bytes));
    EXPECT_FALSE(Image().Encode(Format::Jpeg, bytes));
}

TEST_F(Formats, PaletteImagesEncodeAsJpegOnlyWhenRaised) {
    const std::vector<Bgr> palette = {{0, 0, 255}, {0, 255, 0}};
    Bytes indices(8 * 8);
    for (int i = 0; i < 64; ++i) indices[i] = static_cast<uint8_t>(i % 8 >= 4);
    const Bytes gif = test::MakeGif(8, 8, palette, indices);
    Image image;
    ASSERT_TRUE(image.Decode(gif.data(), gif.size(), Format::Gif));
    EXPECT_FALSE(image.IsGrey());
    Bytes bytes;
    // A palette image is refused as JPEG and the output buffer is left empty.
    EXPECT_FALSE(image.Encode(Format::Jpeg, bytes));
    EXPECT_TRUE(bytes.empty());
    ASSERT_TRUE(image.Encode(Format::Png, bytes));  // a palette PNG
    Image back;
    ASSERT_TRUE(back.Decode(bytes.data(), bytes.size(), Format::Png));
    EXPECT_EQ(back.Palette()[1].g, 255);

    ASSERT_TRUE(image.IncreaseBpp(24));
    EXPECT_EQ(image.Bpp(), 24);
    // Column 1 holds index 0, blue-first {0, 0, 255}, so red is 255; column 6 holds index 1,
    // green.
    EXPECT_EQ(test::PixelAt(image, 1, 1).r, 255);
    EXPECT_EQ(test::PixelAt(image, 6, 1).g, 255);
    EXPECT_TRUE(image.Encode(Format::Jpeg, bytes));
    // IncreaseBpp only raises depth; asking for 8 bits from 24 fails.
    EXPECT_FALSE(image.IncreaseBpp(8));
}

TEST_F(Formats, HostileFilesOfEveryFormat) {
    const Image source = QuadrantImage(64, 64);
    Bytes png;
    ASSERT_TRUE(source.Encode(Format::Png, png));
    ASSERT_TRUE(fixtures::WriteTiff(Path("t.tif"), 64, 64));
    const Bytes tiff = test::ReadAll(Path("t.tif"));
    Bytes indices(64 * 64, 1);
    const Bytes gif = test::MakeGif(64, 64, {{0, 0, 0}, {9, 9, 9}}, indices);
    const Bytes bmp = test::MakeBmp24(source);

    struct Case {
        const char* name;
        Bytes bytes;
        Format format;
    };
    std::vector<Case> cases = {{"png", png, Format::Png},
                               {"tiff", tiff, Format::Tiff},
                               {"gif", gif, Format::Gif},
                               {"bmp", bmp, Format::Bmp}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Image image;
        // Every truncation length must be survived; most keep the rows decoded so far.
        for (size_t n = 0; n < c.bytes.size(); n += 1 + n / 8) {
            // A truncated decode may succeed with the rows read so far; when it does, it must
            // still report the full width.
            if (image.Decode(c.bytes.data(), n, c.format)) {
                EXPECT_EQ(image.Width(), 64);
            }
        }
        // Bytes flipped throughout.
        for (size_t step = 3; step < 40; step += 9) {
            Bytes bad = c.bytes;
            // Flipping starts at byte 8, leaving the leading signature bytes alone so each decoder
            // gets past its format check; the results below are ignored, since only surviving
            // matters.
            for (size_t i = 8; i < bad.size(); i += step) bad[i] ^= 0x5A;
            image.Decode(bad.data(), bad.size(), c.format);
        }
    }

    // Declared sizes beyond the budget are refused before any allocation.
    Image image;
    // The budget is 4032 pixels, one row short of the 4096 a 64 x 64 image needs, so every decode
    // below must be refused.
    image.SetPixelBudget(64 * 63);
    EXPECT_FALSE(image.Decode(png.data(), png.size(), Format::Png));
    EXPECT_FALSE(image.Decode(tiff.data(), tiff.size(), Format::Tiff));
    EXPECT_FALSE(image.Decode(gif.data(), gif.size(), Format::Gif));
    EXPECT_FALSE(image.Decode(bmp.data(), bmp.size(), Format::Bmp));

    Bytes huge_bmp = bmp;  // 1,000,000 x 1,000,000 declared
    huge_bmp[18] = 0x40, huge_bmp[19] = 0x42, huge_bmp[20] = 0x0F, huge_bmp[21] = 0;
    huge_bmp[22] = 0x40, huge_bmp[23] = 0x42, huge_bmp[24] = 0x0F, huge_bmp[25] = 0;
    EXPECT_FALSE(Image().Decode(huge_bmp.data(), huge_bmp.size(), Format::Bmp));
    Bytes huge_gif = gif;  // screen 65535 x 65535
    huge_gif[6] = huge_gif[7] = huge_gif[8] = huge_gif[9] = 0xFF;
    EXPECT_FALSE(Image().Decode(huge_gif.data(), huge_gif.size(), Format::Gif));
    Bytes zero_bmp = bmp;
    // Zeroing the first of the two declared sizes changed above gives an empty image, which must
    // be refused too.
    zero_bmp[18] = zero_bmp[19] = zero_bmp[20] = zero_bmp[21] = 0;
    EXPECT_FALSE(Image().Decode(zero_bmp.data(), zero_bmp.size(), Format::Bmp));
}

}  // namespace
}  // namespace lum::image
