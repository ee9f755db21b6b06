// What a decoded picture must look like: upright for every Exif orientation, in sRGB through
// the profile it embeds, transparency on the background, run-length BMP and float TIFF read,
// TIFF layouts read row by row and shrunk while read, with the peak memory of a large image.
#include <gtest/gtest.h>
#include <lcms2.h>
#include <malloc.h>
#include <png.h>
#include <tiffio.h>

#include <cstring>
#include <filesystem>

#include "imagekit/image.h"
#include "tests/imagekit/kit_helpers.h"
#include "tests/support/test_util.h"

namespace lum::image {
namespace {

using test::Bytes;

// For each orientation the stored picture is turned upright twice, once as 24-bit colour and once
// as 8-bit palette indices. Both results must show the four 40 x 30 quadrants exactly, with
// tolerance 0.
TEST(Orient, EveryExifOrientationStandsUpright) {
    for (int o = 1; o <= 8; ++o) {
        SCOPED_TRACE("orientation " + std::to_string(o));
        Image colour = test::StoredQuadrants(o, 40, 30);
        ASSERT_TRUE(colour.Orient(o));
        EXPECT_EQ(test::QuadrantsError(colour, 40, 30, 0), "");
        // The same through an 8-bit image: quadrant colours as palette indices.
        Image indexed;
        ASSERT_TRUE(indexed.Create(colour.Width(), colour.Height(), 8));
        const Image stored = test::StoredQuadrants(o, 40, 30);
        ASSERT_TRUE(indexed.Create(stored.Width(), stored.Height(), 8));
        std::array<Bgr, 256> palette{};
        palette[1] = {0, 0, 255};
        palette[2] = {0, 255, 0};
        palette[3] = {255, 0, 0};
        palette[4] = {255, 255, 255};
        indexed.SetPalette(palette);
        for (int y = 0; y < stored.Height(); ++y)
            for (int x = 0; x < stored.Width(); ++x) {
                const Bgr c = test::PixelAt(stored, x, y);
                // The index comes from the stored colour: white (blue and green set) gives 4, red
                // 1, green 2, and anything else (blue) 3. These match the palette entries above,
                // whose Bgr order puts blue first.
                indexed.TopRow(y)[x] = static_cast<uint8_t>(c.b && c.g ? 4 : c.r ? 1 : c.g ? 2 : 3);
            }
        ASSERT_TRUE(indexed.Orient(o));
        EXPECT_EQ(test::QuadrantsError(indexed, 40, 30, 0), "");
    }
    // Values outside 1..8 leave the picture alone.
    Image same = test::StoredQuadrants(1, 40, 30);
    // Orientations 0 and 9 are outside 1..8, yet Orient still returns true. The picture stays as
    // stored, which for orientation 1 is already upright.
    EXPECT_TRUE(same.Orient(0));
    EXPECT_TRUE(same.Orient(9));
    EXPECT_EQ(test::QuadrantsError(same, 40, 30, 0), "");
}

// --- Colour ---------------------------------------------------------------------------------

struct Rgb8 {
    // Ints rather than bytes, so channel differences in Distance can go negative without wrapping.
    int r, g, b;
};

// Little CMS's own answer for one pixel of the given input format.
Rgb8 Expected(const Bytes& profile, cmsUInt32Number format, const void* pixel) {
    // Opens the profile from memory and builds a perceptual transform into Little CMS's built-in
    // sRGB, taking one pixel of the given format to 8-bit RGB.
    cmsHPROFILE from = cmsOpenProfileFromMem(profile.data(), static_cast<cmsUInt32Number>(profile.size()));
    cmsHPROFILE to = cmsCreate_sRGBProfile();
    cmsHTRANSFORM t = cmsCreateTransform(from, format, to, TYPE_RGB_8, INTENT_PERCEPTUAL, 0);
    uint8_t out[3] = {};
    // When no transform can be built, the answer stays 0, 0, 0.
    if (t != nullptr) cmsDoTransform(t, pixel, out, 1);
    if (t != nullptr) cmsDeleteTransform(t);
    cmsCloseProfile(from);
    cmsCloseProfile(to);
    // RGB order, unlike the kit's Bgr.
    return {out[0], out[1], out[2]};
}

// Reads the centre pixel, at (width / 2, height / 2) counted from the top, from a copy raised to
// 24 bits, so grey and palette results compare as RGB. The image passed in is left as it is.
Rgb8 Middle(const Image& image) {
    Image wide = image;
    if (wide.Bpp() != 24) wide.IncreaseBpp(24);
    const Bgr c = test::PixelAt(wide, wide.Width() / 2, wide.Height() / 2);
    return {c.r, c.g, c.b};
}

std::string Show(Rgb8 c) {
    return std::to_string(c.r) + "," + std::to_string(c.g) + "," + std::to_string(c.b);
}

// The largest difference over the three channels, so a tolerance bounds each channel on its own.
// For example, (70, 150, 60) against (72, 149, 60) gives 2.
int Distance(Rgb8 a, Rgb8 b) {
    return std::max({std::abs(a.r - b.r), std::abs(a.g - b.g), std::abs(a.b - b.b)});
}

// Each test gets its own temporary directory, and Path names a file inside it.
class Files : public ::testing::Test {
protected:
    std::string Path(const std::string& name) const { return (dir_.path() / name).string(); }
    lum::test::ScopedTempDir dir_{"lum_pictures_"};
};

// Each file holds one flat colour with an embedded profile, loaded with sRGB conversion on. Its
// centre must match what Little CMS makes of the stored values. Where the profile is sRGB in
// content, does not fit the pixels, or cannot be used, it must match the unconverted values
// instead.
TEST_F(Files, EmbeddedProfilesAreConvertedToSrgbByContentNotName) {
    const Bytes srgb = test::SrgbProfileBytes();
    const Bytes camera = test::RgbProfileBytes(test::Primaries::Srgb, "Camera RGB");
    const Bytes adobe = test::AdobeRgbProfileBytes();
    const Bytes esrgb = test::RgbProfileBytes(test::Primaries::ProPhoto, "esRGB");
    const Bytes prophoto = test::RgbProfileBytes(test::Primaries::ProPhoto, "ProPhoto RGB");
    const Bytes grey = test::GreyProfileBytes(1.0);
    const Bytes cmyk = test::CmykProfileBytes();

    const uint8_t rgb8[3] = {70, 150, 60};
    // Each 16-bit sample is the 8-bit value times 257 plus a small offset, so its low byte differs
    // from its high byte: 70 * 257 + 100 = 18090, bytes 0x46 and 0xAA.
    const uint16_t rgb16[3] = {70 * 257 + 100, 150 * 257 + 31, 60 * 257 + 7};
    const uint8_t grey8 = 90;
    const uint8_t ink[4] = {40, 160, 200, 30};  // CMYK as ink

    // A flat colour JPEG as the kit encodes it, with a profile in its APP2 markers.
    Image flat = test::MakeImage(48, 32, [&](int, int) { return Bgr{rgb8[2], rgb8[1], rgb8[0]}; });
    // Quality 100 keeps the decoded colour close to rgb8. The JPEG cases still compare against
    // what the plain decode holds, not against rgb8.
    flat.SetJpegQuality(100);
    Bytes jpeg;
    ASSERT_TRUE(flat.Encode(Format::Jpeg, jpeg));
    Image plain;
    ASSERT_TRUE(plain.Decode(jpeg.data(), jpeg.size(), Format::Jpeg));
    // held is the colour this JPEG decodes to with no profile. JPEG cases expect it where no
    // conversion applies. Where one does, it goes to Little CMS as held8, because the profile
    // applies to the decoded samples.
    const Rgb8 held = Middle(plain);
    const uint8_t held8[3] = {static_cast<uint8_t>(held.r), static_cast<uint8_t>(held.g),
                              static_cast<uint8_t>(held.b)};
    // A flat grey JPEG of value grey8, which gets the grey profile attached below.
    const Bytes greyJpeg = [&] {
        Image g = test::MakeGrey(48, 32, [&](int, int) { return grey8; });
        g.SetJpegQuality(100);
        Bytes out;
        g.Encode(Format::Jpeg, out);
        return out;
    }();
    // libjpeg writes an Adobe marker with CMYK, and such files store 255 - ink.
    const Bytes cmykJpeg = test::CmykJpeg(48, 32, static_cast<uint8_t>(255 - ink[0]),
                                          static_cast<uint8_t>(255 - ink[1]),
                                          static_cast<uint8_t>(255 - ink[2]),
                                          static_cast<uint8_t>(255 - ink[3]));

    // PNG rows are the file's own samples. A 16-bit row is high byte first, 48 pixels of three
    // samples, 288 bytes; an 8-bit row is 144 bytes.
    std::vector<Bytes> rows16(32), rows8(32);
    for (auto& r : rows16)
        for (int x = 0; x < 48; ++x)
            for (uint16_t v : rgb16) {
                r.push_back(static_cast<uint8_t>(v >> 8));
                r.push_back(static_cast<uint8_t>(v & 255));
            }
    for (auto& r : rows8)
        for (int x = 0; x < 48; ++x) r.insert(r.end(), rgb8, rgb8 + 3);
    // Writes a flat 48 x 32 TIFF through WriteTiffFile and returns its path. One sample selects
    // black-is-zero grey and three select RGB.
    auto tiff = [&](const std::string& name, int bits, int samples, const Bytes& icc) {
        test::TiffLayout l;
        l.bits = bits;
        l.samples = samples;
        l.photometric = samples == 1 ? PHOTOMETRIC_MINISBLACK : PHOTOMETRIC_RGB;
        l.icc = icc;
        EXPECT_TRUE(test::WriteTiffFile(Path(name), 48, 32, l, [&](int, uint8_t* out) {
            for (int x = 0; x < 48; ++x) {
                if (bits == 16) {
                    for (int c = 0; c < samples; ++c) {
                        // Grey 16-bit files hold 20000, the same value grey16 gives Little CMS
                        // below.
                        const uint16_t v = samples == 1 ? 20000 : rgb16[c];
                        // Samples are copied in host byte order, unlike the big-endian PNG rows
                        // above.
                        std::memcpy(out + (x * samples + c) * 2, &v, 2);
                    }
                } else {
                    for (int c = 0; c < samples; ++c) out[x * samples + c] = rgb8[c];
                }
            }
        }));
        return Path(name);
    };
    // Saves bytes under the test directory and returns the path, so the table below can name files
    // built inline.
    auto file = [&](const std::string& name, const Bytes& bytes) {
        EXPECT_TRUE(test::WriteAll(Path(name), bytes));
        return Path(name);
    };
    const uint16_t grey16 = 20000;
    // A profile Little CMS opens but cannot use: the type of its red colorant tag is garbage.
    Bytes broken = adobe;
    {
        // Reads a big-endian 32-bit value at an offset, the byte order of ICC profiles.
        auto be32 = [&](size_t at) {
            return static_cast<uint32_t>(broken[at] << 24 | broken[at + 1] << 16 |
                                         broken[at + 2] << 8 | broken[at + 3]);
        };
        // In an ICC profile the tag count follows the 128-byte header. Each 12-byte tag entry from
        // offset 132 holds a signature, a data offset and a size.
        const uint32_t tags = be32(128);
        for (uint32_t i = 0; i < tags; ++i) {
            const size_t entry = 132 + 12 * i;
            // For the rXYZ entry, the four bytes at its data offset (the tag's type) are
            // overwritten. The header and tag table stay intact, so the profile still opens.
            if (std::memcmp(&broken[entry], "rXYZ", 4) == 0)
                std::memcpy(&broken[be32(entry + 4)], "zzzz", 4);
        }
    }

    // want is the centre colour expected after loading, and tolerance the largest channel
    // difference allowed. Exact cases use 0; comparisons with Little CMS allow 1 to 3.
    const struct {
        const char* name;
        std::string path;
        Rgb8 want;
        int tolerance;
    } cases[] = {
        {"JPEG, Little CMS's sRGB", file("srgb.jpg", test::WithIccMarkers(jpeg, {srgb}, {1}, 1)),
         held, 0},
        {"JPEG, sRGB content under a camera's name",
         file("camera.jpg", test::WithIccMarkers(jpeg, {camera}, {1}, 1)), held, 0},
        {"JPEG, Adobe RGB", file("adobe.jpg", test::WithIccMarkers(jpeg, {adobe}, {1}, 1)),
         Expected(adobe, TYPE_RGB_8, held8), 2},
        {"JPEG, a wide space named esRGB",
         file("esrgb.jpg", test::WithIccMarkers(jpeg, {esrgb}, {1}, 1)),
         Expected(esrgb, TYPE_RGB_8, held8), 2},
        {"JPEG, grey with a grey profile",
         file("grey.jpg", test::WithIccMarkers(greyJpeg, {grey}, {1}, 1)),
         Expected(grey, TYPE_GRAY_8, &grey8), 2},
        {"JPEG, CMYK with a CMYK profile",
         file("cmyk.jpg", test::WithIccMarkers(cmykJpeg, {cmyk}, {1}, 1)),
         Expected(cmyk, TYPE_CMYK_8, ink), 3},
        {"JPEG, colour with a CMYK profile: not usable",
         file("mismatch.jpg", test::WithIccMarkers(jpeg, {cmyk}, {1}, 1)), held, 0},
        {"PNG 16-bit, ProPhoto",
         file("pro.png", test::PngWithChunks(48, 32, PNG_COLOR_TYPE_RGB, 16, rows16, prophoto, {})),
         Expected(prophoto, TYPE_RGB_16, rgb16), 1},
        {"PNG 8-bit, Adobe RGB",
         file("adobe.png", test::PngWithChunks(48, 32, PNG_COLOR_TYPE_RGB, 8, rows8, adobe, {})),
         Expected(adobe, TYPE_RGB_8, rgb8), 1},
        {"PNG 8-bit, damaged profile",
         file("bad.png", test::PngWithChunks(48, 32, PNG_COLOR_TYPE_RGB, 8, rows8, broken, {})),
         {rgb8[0], rgb8[1], rgb8[2]}, 0},
        {"TIFF 16-bit, ProPhoto", tiff("pro.tif", 16, 3, prophoto),
         Expected(prophoto, TYPE_RGB_16, rgb16), 1},
        {"TIFF 8-bit, Adobe RGB", tiff("adobe.tif", 8, 3, adobe), Expected(adobe, TYPE_RGB_8, rgb8),
         1},
        {"TIFF 8-bit, sRGB", tiff("srgb.tif", 8, 3, srgb), {rgb8[0], rgb8[1], rgb8[2]}, 0},
        {"TIFF 16-bit grey, grey profile", tiff("grey.tif", 16, 1, grey),
         Expected(grey, TYPE_GRAY_16, &grey16), 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Image image;
        // Conversion is switched on before Load. The format argument is Jpeg for every file, PNG
        // and TIFF included, and each is expected to load.
        image.SetConvertToSrgb(true);
        ASSERT_TRUE(image.Load(c.path, Format::Jpeg));
        // Called after Load, so any conversion the load left pending is done before the centre
        // pixel is read.
        image.ConvertPendingToSrgb();
        EXPECT_LE(Distance(Middle(image), c.want), c.tolerance)
            << "got " << Show(Middle(image)) << " want " << Show(c.want);
    }
    // The converted cases are far from the unconverted colours, so the checks above mean
    // something.
    EXPECT_GT(Distance(Expected(esrgb, TYPE_RGB_8, held8), held), 20);
    // 70, 150, 60 is rgb8 and 90, 90, 90 is grey8 shown as RGB. Converted results more than 20
    // away from these show that conversion really changed the colour.
    EXPECT_GT(Distance(Expected(prophoto, TYPE_RGB_16, rgb16), {70, 150, 60}), 20);
    EXPECT_GT(Distance(Expected(grey, TYPE_GRAY_8, &grey8), {90, 90, 90}), 20);
}

// --- Transparency ---------------------------------------------------------------------------

TEST_F(Files, TransparencyIsCompositedOntoWhiteInEveryFormat) {
    // Three pixels: red fully transparent, red half transparent, blue opaque.
    const Rgb8 want[3] = {{255, 255, 255}, {255, 127, 127}, {0, 0, 255}};
    // RGBA order. Alpha 128 over white gives 255 * 127 / 255 = 127 in the channels red lacks,
    // which is want[1].
    const uint8_t rgba[3][4] = {{255, 0, 0, 0}, {255, 0, 0, 128}, {0, 0, 255, 255}};

    // The same three pixels in three layouts: 8-bit RGBA, 16-bit RGBA with each byte doubled (v *
    // 257, big-endian), and BGRA for the 32-bit BMP.
    Bytes rgba8, rgba16, bmp32, bmpFields;
    for (const auto& p : rgba) {
        rgba8.insert(rgba8.end(), p, p + 4);
        for (int c = 0; c < 4; ++c) {
            rgba16.push_back(p[c]);
            rgba16.push_back(p[c]);
        }
        const uint8_t bgra[4] = {p[2], p[1], p[0], p[3]};
        bmp32.insert(bmp32.end(), bgra, bgra + 4);
    }
    // In Bgr order, entries 0 and 1 are red and entry 2 is blue. The palette PNG's tRNS gives
    // entry 0 alpha 0 and entry 1 alpha 128; entry 2 has no alpha and stays opaque.
    const std::vector<Bgr> palette = {{0, 0, 255}, {0, 0, 255}, {255, 0, 0}};
    // With index 0 made transparent below, indices 0, 2, 2 make the GIF expect white, blue, blue.
    const Bytes gifIndices = {0, 2, 2};

    struct Case {
        std::string name;
        Bytes bytes;
        std::vector<Rgb8> want;
    };
    // The key PNG's tRNS is the 16-bit key 255, 0, 0, so both red pixels turn white. The
    // grey-alpha pixels give white, 127 and black. The GIF's bytes are filled in below.
    std::vector<Case> cases = {
        {"rgba8.png", test::PngWithChunks(3, 1, PNG_COLOR_TYPE_RGB_ALPHA, 8, {rgba8}, {}, {}),
         {want[0], want[1], want[2]}},
        {"rgba16.png", test::PngWithChunks(3, 1, PNG_COLOR_TYPE_RGB_ALPHA, 16, {rgba16}, {}, {}),
         {want[0], want[1], want[2]}},
        {"palette.png",
         test::PngWithChunks(3, 1, PNG_COLOR_TYPE_PALETTE, 8, {{0, 1, 2}}, {}, {0, 128},
                             palette),
         {want[0], want[1], want[2]}},
        {"key.png",
         test::PngWithChunks(3, 1, PNG_COLOR_TYPE_RGB, 8, {{255, 0, 0, 255, 0, 0, 0, 0, 255}}, {},
                             {0, 255, 0, 0, 0, 0}),
         {want[0], want[0], want[2]}},
        {"grey-alpha.png",
         test::PngWithChunks(3, 1, PNG_COLOR_TYPE_GRAY_ALPHA, 8, {{0, 0, 0, 128, 0, 255}}, {}, {}),
         {{255, 255, 255}, {127, 127, 127}, {0, 0, 0}}},
        {"plain32.bmp", test::RawBmp(3, 1, 32, 0, {}, {}, bmp32), {want[0], want[1], want[2]}},
        {"fields32.bmp",
         test::RawBmp(3, 1, 32, 6, {0xFF0000, 0xFF00, 0xFF, 0xFF000000}, {}, bmp32),
         {want[0], want[1], want[2]}},
        // Every alpha byte 0: the writer left them unused, the pixels are opaque.
        {"unused32.bmp", test::RawBmp(3, 1, 32, 0, {}, {}, {0, 0, 255, 0, 0, 0, 255, 0, 255, 0, 0, 0}),
         {{255, 0, 0}, {255, 0, 0}, {0, 0, 255}}},
        {"transparent.gif", {}, {want[0], want[2], want[2]}},
    };
    // A GIF whose colour 0 is transparent.
    {
        // MakeGif writes no transparency, so a graphic control extension is inserted before the
        // image descriptor. Its bytes are: introducer, label, block size 4, flags 1 (transparency
        // on), zero delay, transparent index 0, terminator.
        Bytes gif = test::MakeGif(3, 1, palette, gifIndices);
        // Graphic control extension before the image descriptor: transparent index 0.
        const uint8_t gce[] = {0x21, 0xF9, 4, 1, 0, 0, 0, 0};
        // Scanning starts at 13, past the 6-byte signature and the 7-byte screen descriptor. The
        // first 0x2C from there is taken as the image separator.
        for (size_t i = 13; i + 1 < gif.size(); ++i)
            if (gif[i] == 0x2C) {
                gif.insert(gif.begin() + static_cast<long>(i), gce, gce + sizeof gce);
                break;
            }
        // Index 8 is the transparent.gif entry, so this line depends on the order of the list
        // above.
        cases[8].bytes = gif;
    }
    for (const Case& c : cases) ASSERT_TRUE(test::WriteAll(Path(c.name), c.bytes)) << c.name;
    // TIFF with unassociated alpha (8 and 16 bits) and with associated (premultiplied) alpha.
    for (int kind : {1, 2})
        for (int bits : {8, 16}) {
            // Associated alpha is written only at 8 bits, giving three files: alpha1-8, alpha2-8
            // and alpha2-16.
            if (kind == 1 && bits == 16) continue;
            test::TiffLayout l;
            l.bits = bits;
            l.samples = 4;
            l.extra = kind;
            const std::string name = "alpha" + std::to_string(kind) + "-" + std::to_string(bits) + ".tif";
            ASSERT_TRUE(test::WriteTiffFile(Path(name), 3, 1, l, [&](int, uint8_t* out) {
                for (int x = 0; x < 3; ++x)
                    for (int ch = 0; ch < 4; ++ch) {
                        int v = rgba[x][ch];
                        // Half-transparent red becomes 255 * 128 / 255 = 128. Composited over
                        // white, 128 + 127 gives full red again.
                        if (kind == 1 && ch < 3) v = v * rgba[x][3] / 255;  // premultiplied
                        if (bits == 8) {
                            out[x * 4 + ch] = static_cast<uint8_t>(v);
                        } else {
                            // 16-bit samples are v * 257 in host byte order.
                            const uint16_t w = static_cast<uint16_t>(v * 257);
                            std::memcpy(out + (x * 4 + ch) * 2, &w, 2);
                        }
                    }
            }));
            // The TIFF cases join the list after the other files are written, since their files
            // already exist.
            cases.push_back({name, {}, {want[0], want[1], want[2]}});
        }
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Image image;
        // Every file is loaded with the Png hint, whatever its real format.
        ASSERT_TRUE(image.Load(Path(c.name), Format::Png));
        ASSERT_EQ(image.Width(), 3);
        // Grey and palette results are raised to 24 bits so every case compares as RGB.
        if (image.Bpp() != 24) {
            ASSERT_TRUE(image.IncreaseBpp(24));
        }
        for (int x = 0; x < 3; ++x) {
            const Bgr p = test::PixelAt(image, x, 0);
            EXPECT_LE(Distance({p.r, p.g, p.b}, c.want[x]), 1)
                << "pixel " << x << " " << Show({p.r, p.g, p.b});
        }
    }
}

// --- Run-length BMP and float TIFF ----------------------------------------------------------

TEST_F(Files, RunLengthBmpDecodesAndEveryRunStaysInside) {
    // All sixteen palette colours are black; the test reads indices, not colours.
    const std::vector<Bgr> palette(16, Bgr{});
    // 4 x 3, bottom row first: a run; an absolute block (padded) and a run; a delta and a run.
    const Bytes rle8 = {4, 1, 0, 0,                       // bottom: 1 1 1 1
                        0, 3, 2, 3, 1, 0, 1, 2, 0, 0,     // middle: 2 3 1 2
                        0, 2, 1, 0, 2, 3, 0, 1};          // top: delta right 1, then 3 3
    Image image;
    // In rle8, a pair (n, v) is a run of n copies of v. 0 0 ends a row, 0 1 ends the bitmap, and 0
    // 2 dx dy moves the position. 0 n starts n literal indices, padded to an even count.
    Bytes bmp = test::RawBmp(4, 3, 8, 1, {}, palette, rle8);
    ASSERT_TRUE(image.Decode(bmp.data(), bmp.size(), Format::Bmp));
    // Rows are listed top first. The delta skips pixel 0 of the top row, and nothing writes its
    // last pixel, so both stay 0.
    const uint8_t want8[3][4] = {{0, 3, 3, 0}, {2, 3, 1, 2}, {1, 1, 1, 1}};
    for (int y = 0; y < 3; ++y)
        for (int x = 0; x < 4; ++x) EXPECT_EQ(image.TopRow(y)[x], want8[y][x]) << x << "," << y;

    // RLE4: a run alternates the two nibbles; an absolute block of 3 nibbles is padded.
    const Bytes rle4 = {5, 0x12, 0, 0, 0, 3, 0x45, 0x60, 2, 0x77, 0, 1};
    // The run 5, 0x12 gives 1 2 1 2 1 on the bottom row. Then 0 3 0x45 0x60 gives 4 5 6, with the
    // padding nibble ignored, before the run of two 7s.
    bmp = test::RawBmp(5, 2, 4, 2, {}, palette, rle4);
    ASSERT_TRUE(image.Decode(bmp.data(), bmp.size(), Format::Bmp));
    const uint8_t want4[2][5] = {{4, 5, 6, 7, 7}, {1, 2, 1, 2, 1}};
    for (int y = 0; y < 2; ++y)
        for (int x = 0; x < 5; ++x) EXPECT_EQ(image.TopRow(y)[x], want4[y][x]) << x << "," << y;

    // Hostile runs: longer than the row, absolute blocks past the data, deltas past the image.
    const Bytes hostile[] = {
        {255, 7, 0, 0, 255, 7, 255, 7, 0, 1},
        {0, 255, 1, 2},
        {0, 2, 255, 255, 4, 4, 0, 2, 200, 0, 3, 3},
        {0, 2, 3, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 9, 9},
    };
    // Each stream is tried at 4 and 8 bits on a 3 x 2 image and decoded at every prefix length of
    // the whole file, headers included. The result is not checked; decoding only has to return.
    for (const Bytes& h : hostile) {
        for (int bits : {4, 8}) {
            const Bytes file = test::RawBmp(3, 2, bits, bits == 8 ? 1 : 2, {}, palette, h);
            for (size_t cut = 0; cut <= file.size(); ++cut) {
                Image any;
                any.Decode(file.data(), cut, Format::Bmp);  // must stay inside its buffers
            }
        }
    }
}

TEST_F(Files, FloatTiffIsScaledToEightBits) {
    const float values[5] = {0.0f, 0.5f, 1.0f, 2.5f, -1.0f};
    const uint8_t want[5] = {0, 128, 255, 255, 0};
    for (int samples : {1, 3}) {
        SCOPED_TRACE(samples);
        test::TiffLayout l;
        l.bits = 32;
        l.samples = samples;
        l.sample_format = SAMPLEFORMAT_IEEEFP;
        l.photometric = samples == 1 ? PHOTOMETRIC_MINISBLACK : PHOTOMETRIC_RGB;
        l.compression = COMPRESSION_ADOBE_DEFLATE;
        ASSERT_TRUE(test::WriteTiffFile(Path("f.tif"), 5, 2, l, [&](int, uint8_t* out) {
            for (int x = 0; x < 5; ++x)
                for (int c = 0; c < samples; ++c)
                    std::memcpy(out + (x * samples + c) * 4, &values[x], 4);
        }));
        Image image;
        ASSERT_TRUE(image.Load(Path("f.tif"), Format::Tiff));
        ASSERT_EQ(image.Width(), 5);
        // Only the first byte of each pixel, from the second row, is read; every channel holds the
        // same value.
        for (int x = 0; x < 5; ++x)
            EXPECT_EQ(image.TopRow(1)[x * image.Bpp() / 8], want[x]) << x;
    }
}

// --- TIFF layouts, and shrinking while reading ----------------------------------------------

TEST_F(Files, TiffLayoutsReadRowByRowAndShrinkWhileRead) {
    // 61 rows do not divide by 3, so the shrink below ends with a partial row of cells.
    constexpr int kW = 90, kH = 61;
    // Each sample is (3x + 5y + 40c) mod 256. For example, (41, 30, 1) gives 123 + 150 + 40 = 313,
    // which wraps to 57.
    auto value = [](int x, int y, int c) { return (x * 3 + y * 5 + c * 40) & 255; };
    struct Case {
        const char* name;
        test::TiffLayout layout;
    };
    std::vector<Case> cases;
    auto add = [&](const char* name, int bits, int samples, int photometric, int tile,
                   int compression) {
        test::TiffLayout l;
        l.bits = bits;
        l.samples = samples;
        l.photometric = photometric;
        l.tile = tile;
        l.compression = compression;
        cases.push_back({name, l});
    };
    add("rgb8 strips", 8, 3, PHOTOMETRIC_RGB, 0, COMPRESSION_NONE);
    add("rgb16 strips lzw", 16, 3, PHOTOMETRIC_RGB, 0, COMPRESSION_LZW);
    add("rgb16 tiles", 16, 3, PHOTOMETRIC_RGB, 32, COMPRESSION_ADOBE_DEFLATE);
    add("grey8 tiles", 8, 1, PHOTOMETRIC_MINISBLACK, 16, COMPRESSION_NONE);
    add("grey4 white is zero", 4, 1, PHOTOMETRIC_MINISWHITE, 0, COMPRESSION_NONE);
    add("palette8", 8, 1, PHOTOMETRIC_PALETTE, 0, COMPRESSION_PACKBITS);
    add("cmyk8", 8, 4, PHOTOMETRIC_SEPARATED, 0, COMPRESSION_NONE);
    // cases[5] is palette8. Its map sends index i to red i, green 255 - i and blue 0x4040, which
    // reads as 0x40 at eight bits.
    cases[5].layout.colormap.resize(3 * 256);
    for (int i = 0; i < 256; ++i) {
        cases[5].layout.colormap[i] = static_cast<uint16_t>(i * 257);
        cases[5].layout.colormap[256 + i] = static_cast<uint16_t>((255 - i) * 257);
        cases[5].layout.colormap[512 + i] = 0x4040;
    }
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const test::TiffLayout& l = c.layout;
        // The callback fills one stored row. At 4 bits two pixels share a byte, with the even x in
        // the high nibble.
        ASSERT_TRUE(test::WriteTiffFile(Path("l.tif"), kW, kH, l, [&](int y, uint8_t* out) {
            for (int x = 0; x < kW; ++x)
                for (int s = 0; s < l.samples; ++s) {
                    const int v = value(x, y, s);
                    if (l.bits == 16) {
                        const uint16_t w = static_cast<uint16_t>(v * 257);
                        std::memcpy(out + (x * l.samples + s) * 2, &w, 2);
                    } else if (l.bits == 8) {
                        out[x * l.samples + s] = static_cast<uint8_t>(v);
                    } else if (x % 2 == 0) {
                        // At 4 bits only the top four bits of the value survive, so the
                        // expectation below uses v >> 4.
                        out[x / 2] = static_cast<uint8_t>((v >> 4) << 4);
                    } else {
                        out[x / 2] |= static_cast<uint8_t>(v >> 4);
                    }
                }
        }));
        Image full;
        ASSERT_TRUE(full.Load(Path("l.tif"), Format::Tiff));
        ASSERT_EQ(full.Width(), kW);
        ASSERT_EQ(full.Height(), kH);
        Image wide = full;
        if (wide.Bpp() != 24) {
            ASSERT_TRUE(wide.IncreaseBpp(24));
        }
        for (int y : {0, 30, kH - 1})
            for (int x : {0, 41, kW - 1}) {
                const Bgr p = test::PixelAt(wide, x, y);
                // Black-is-zero grey expects value(x, y, 0) in every channel; the branches below
                // change this for the other photometrics.
                int r = value(x, y, 0), g = r, b = r;
                if (l.photometric == PHOTOMETRIC_RGB) {
                    g = value(x, y, 1);
                    b = value(x, y, 2);
                } else if (l.photometric == PHOTOMETRIC_MINISWHITE) {
                    // A 4-bit level n scales as n * 17, with white at zero. For example, value 200
                    // stores 12 and reads 255 - 204 = 51.
                    r = g = b = 255 - (value(x, y, 0) >> 4) * 17;
                } else if (l.photometric == PHOTOMETRIC_PALETTE) {
                    g = 255 - r;
                    b = 0x40;
                } else if (l.photometric == PHOTOMETRIC_SEPARATED) {
                    // Stored samples are ink, so the expected colour is (255 - ink) scaled by (255
                    // - k) / 255. At (0, 0), cyan 0 and black 120 give red 255 * 135 / 255 = 135.
                    const int k = 255 - value(x, y, 3);
                    r = (255 - value(x, y, 0)) * k / 255;
                    g = (255 - value(x, y, 1)) * k / 255;
                    b = (255 - value(x, y, 2)) * k / 255;
                }
                // A difference of 1 per channel is allowed for rounding.
                ASSERT_LE(Distance({p.r, p.g, p.b}, {r, g, b}), 1) << x << "," << y;
            }
        // Asked for at least 20 x 20: every 3 x 3 cell averaged as the rows come (30 x 21),
        // which is what shrinking the full decode by whole cells gives.
        Image small;
        // A 3 x 3 cell gives 30 x ceil(61 / 3) = 30 x 21. A 4 x 4 cell would give 23 x 16, which
        // falls under 20.
        small.SetJpegDecodeSize(20, 20);
        ASSERT_TRUE(small.Load(Path("l.tif"), Format::Tiff));
        ASSERT_EQ(small.Width(), 30);
        ASSERT_EQ(small.Height(), 21);
        Image s24 = small;
        if (s24.Bpp() != 24) {
            ASSERT_TRUE(s24.IncreaseBpp(24));
        }
        for (int y = 0; y < 21; ++y)
            for (int x = 0; x < 30; ++x) {
                int sum[3] = {}, n = 0;
                // The last cell row, y = 20, covers only source row 60, so n is 3 there and 9
                // elsewhere. The mean rounds half up as (sum + n / 2) / n.
                for (int dy = 0; dy < 3 && y * 3 + dy < kH; ++dy)
                    for (int dx = 0; dx < 3; ++dx, ++n) {
                        const Bgr p = test::PixelAt(wide, x * 3 + dx, y * 3 + dy);
                        sum[0] += p.r;
                        sum[1] += p.g;
                        sum[2] += p.b;
                    }
                const Bgr p = test::PixelAt(s24, x, y);
                ASSERT_LE(Distance({p.r, p.g, p.b}, {(sum[0] + n / 2) / n, (sum[1] + n / 2) / n,
                                                     (sum[2] + n / 2) / n}),
                          1)
                    << x << "," << y;
            }
    }
}

// Truncations and flipped bytes of the layouts the row reader, the colour stage and the
// run-length reader handle, each decoded plain and converted and shrunk.
TEST_F(Files, HostileFilesOfTheRowReaderAndColourLayouts) {
    std::vector<std::pair<std::string, Bytes>> cases;
    {
        Bytes rle;
        for (int row = 0; row < 16; ++row) {
            // Each 8-bit row is a run of five 1s, four literal indices, a run of seven 9s and an
            // end of row: 16 pixels. The same stream is also given as 4-bit data, where it parses
            // differently.
            const uint8_t line[] = {5, 1, 0, 4, 2, 3, 4, 5, 7, 9, 0, 0};
            rle.insert(rle.end(), line, line + sizeof line);
        }
        // 0, 1 ends the bitmap.
        rle.push_back(0);
        rle.push_back(1);
        cases.push_back({"rle8", test::RawBmp(16, 16, 8, 1, {}, std::vector<Bgr>(16), rle)});
        cases.push_back({"rle4", test::RawBmp(16, 16, 4, 2, {}, std::vector<Bgr>(16), rle)});
        Bytes px(16 * 16 * 4);
        // 16 x 16 pixels of four bytes, filled with i * 13 so alpha varies; the masks cover all
        // four channels.
        for (size_t i = 0; i < px.size(); ++i) px[i] = static_cast<uint8_t>(i * 13);
        cases.push_back(
            {"alpha32", test::RawBmp(16, 16, 32, 6, {0xFF0000, 0xFF00, 0xFF, 0xFF000000}, {}, px)});
    }
    {
        std::vector<Bytes> rows(16);
        for (auto& r : rows)
            for (int i = 0; i < 16 * 8; ++i) r.push_back(static_cast<uint8_t>(i * 29));
        cases.push_back({"rgba16 icc png",
                         test::PngWithChunks(16, 16, PNG_COLOR_TYPE_RGB_ALPHA, 16, rows,
                                             test::RgbProfileBytes(test::Primaries::ProPhoto, "p"),
                                             {})});
        // Every index is 1. The tRNS gives the two palette entries alphas 9 and 200.
        std::vector<Bytes> indices(16, Bytes(16, 1));
        cases.push_back({"palette trns png",
                         test::PngWithChunks(16, 16, PNG_COLOR_TYPE_PALETTE, 8, indices, {}, {9, 200},
                                             {{1, 2, 3}, {4, 5, 6}})});
        cases.push_back({"cmyk icc jpeg",
                         test::WithIccMarkers(test::CmykJpeg(16, 16, 1, 100, 200, 30),
                                              {test::CmykProfileBytes()}, {1}, 1)});
    }
    // Each TIFF goes to h.tif and is read straight back into memory, so the same path serves every
    // layout. All are deflate-compressed and carry an Adobe RGB profile.
    auto tiff = [&](const char* name, int bits, int samples, int format, int extra, int tile) {
        test::TiffLayout l;
        l.bits = bits;
        l.samples = samples;
        l.sample_format = format;
        l.extra = extra;
        l.tile = tile;
        l.compression = COMPRESSION_ADOBE_DEFLATE;
        l.icc = test::AdobeRgbProfileBytes();
        ASSERT_TRUE(test::WriteTiffFile(Path("h.tif"), 40, 24, l, [&](int y, uint8_t* out) {
            // A row is 40 pixels of samples * bits / 8 bytes, filled with i * 7 + y.
            for (int i = 0; i < 40 * samples * bits / 8; ++i)
                out[i] = static_cast<uint8_t>(i * 7 + y);
        }));
        cases.push_back({name, test::ReadAll(Path("h.tif"))});
    };
    tiff("tiled rgba16 tiff", 16, 4, SAMPLEFORMAT_UINT, 2, 16);
    tiff("float tiff", 32, 3, SAMPLEFORMAT_IEEEFP, -1, 0);
    tiff("rgb8 strips tiff", 8, 3, SAMPLEFORMAT_UINT, -1, 0);
    for (const auto& [name, bytes] : cases) {
        SCOPED_TRACE(name);
        ASSERT_FALSE(bytes.empty());
        // Each file goes through both paths: a plain decode, and a decode with sRGB conversion and
        // a 5 x 5 decode size so the shrinking reader runs too.
        for (bool converted : {false, true}) {
            auto decode = [&](const uint8_t* data, size_t size) {
                Image image;
                image.SetConvertToSrgb(converted);
                if (converted) image.SetJpegDecodeSize(5, 5);
                // The return value is ignored; decoding and the pending conversion only have to
                // return.
                image.Decode(data, size, Format::Jpeg);
                image.ConvertPendingToSrgb();
            };
            decode(bytes.data(), bytes.size());
            // Prefix lengths step by 1 + n / 16: every length below 16, then about 6% further each
            // time, which keeps large files quick.
            for (size_t n = 0; n < bytes.size(); n += 1 + n / 16) decode(bytes.data(), n);
            for (size_t step = 3; step < 40; step += 9) {
                Bytes bad = bytes;
                // Steps 3, 12, 21, 30 and 39 each flip every step-th byte from offset 8. The first
                // eight bytes (the length of the PNG signature) stay whole.
                for (size_t i = 8; i < bad.size(); i += step) bad[i] ^= 0x5A;
                decode(bad.data(), bad.size());
            }
        }
    }
}

// The thumbnail of a large 16-bit TIFF and a large PNG: the peak is the output and a few rows,
// far below the whole image (the TIFF alone is 648 MB as stored, 324 MB at 8 bits).
TEST_F(Files, LargeImagesShrinkWhileReadWithinAFewRowsOfMemory) {
    // At three 16-bit samples, 12000 x 9000 is 648,000,000 bytes as stored.
    constexpr int kW = 12000, kH = 9000;
    test::TiffLayout l;
    l.bits = 16;
    l.samples = 3;
    l.compression = COMPRESSION_ADOBE_DEFLATE;
    ASSERT_TRUE(test::WriteTiffFile(Path("big.tif"), kW, kH, l, [&](int y, uint8_t* out) {
        auto* p = reinterpret_cast<uint16_t*>(out);
        for (int x = 0; x < kW; ++x) {
            // Red grows with x and green with y, both near full at the bottom right; blue is flat.
            p[3 * x] = static_cast<uint16_t>(x * 65535 / kW);
            p[3 * x + 1] = static_cast<uint16_t>(y * 65535 / kH);
            p[3 * x + 2] = 30000;
        }
    }));
    {
        // The PNG is written row by row with libpng at compression level 1, keeping one row in
        // memory while building it.
        png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
        png_infop info = png_create_info_struct(png);
        std::FILE* f = std::fopen(Path("big.png").c_str(), "wb");
        ASSERT_NE(f, nullptr);
        png_init_io(png, f);
        png_set_compression_level(png, 1);
        png_set_IHDR(png, info, kW, kH, 8, PNG_COLOR_TYPE_RGB, PNG_INTERLACE_NONE,
                     PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
        png_write_info(png, info);
        std::vector<uint8_t> row(kW * 3);
        for (int y = 0; y < kH; ++y) {
            for (int x = 0; x < kW; ++x) {
                row[3 * x] = static_cast<uint8_t>(x * 255 / kW);
                row[3 * x + 1] = static_cast<uint8_t>(y * 255 / kH);
                row[3 * x + 2] = 117;
            }
            png_write_row(png, row.data());
        }
        png_write_end(png, info);
        png_destroy_write_struct(&png, &info);
        std::fclose(f);
    }
    for (const char* name : {"big.tif", "big.png"}) {
        SCOPED_TRACE(name);
        ::malloc_trim(0);
        const bool measured = test::ResetPeakRss();
        const long before = test::RssKib();
        Image thumb;
        thumb.SetJpegDecodeSize(200, 200);
        // Both files load with the Jpeg hint. A whole cell of 45 x 45 keeps the height at 200,
        // while 46 would give 196.
        ASSERT_TRUE(thumb.Load(Path(name), Format::Jpeg));
        const long peak = test::PeakRssKib();
        // Whole cells of 45 x 45: 267 x 200.
        EXPECT_EQ(thumb.Width(), 267);
        EXPECT_EQ(thumb.Height(), 200);
        // The bottom-right pixel averages the last cell, x from 11970 and y from 8955. Red and
        // green are near full there in both files, so at least 250.
        const Bgr corner = test::PixelAt(thumb, 266, 199);
        EXPECT_GE(corner.r, 250);
        EXPECT_GE(corner.g, 250);
        // The size and colour checks always run; the memory figure is checked only when the peak
        // could be reset and the build's figures are not distorted.
        if (!measured || test::MemoryFiguresDistorted()) continue;
        const long grown = peak - before;
        // Records the growth as a property in the test's output.
        RecordProperty(std::string("peak_growth_kib_") + name, static_cast<int>(grown));
        // Growth must stay under 40 MiB. For comparison, the thumbnail itself is 267 * 200 * 3 =
        // 160,200 bytes, and the image is 324 MB at eight bits per sample.
        EXPECT_LT(grown, 40 * 1024) << "peak grew by " << grown << " KiB";
    }
}

}  // namespace
}  // namespace lum::image
