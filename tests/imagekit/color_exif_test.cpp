// Tests of the colour step (profiles from memory, descriptions, transforms in place) and of the
// Exiv2 reads (orientation text, widest JPEG preview, errors).
#include <gtest/gtest.h>

#include <clocale>
#include <cstdlib>
#include <exiv2/exiv2.hpp>

#include "imagekit/color.h"
#include "imagekit/exif.h"
#include "imagekit/image.h"
#include "tests/imagekit/kit_helpers.h"
#include "tests/support/fixtures.h"
#include "tests/support/test_util.h"

namespace lum::image {
namespace {

using test::Bytes;

// The expectations pin DescribesSrgb to a match that ignores case and position: "my SRGB v4"
// passes as well as the standard name, while "Adobe RGB (1998)" does not.
TEST(Color, ProfilesAndDescriptions) {
    const ColorProfile srgb = ColorProfile::FromMemory(test::SrgbProfileBytes());
    ASSERT_TRUE(srgb.Valid());
    EXPECT_TRUE(DescribesSrgb(srgb.Description())) << srgb.Description();
    const ColorProfile adobe = ColorProfile::FromMemory(test::AdobeRgbProfileBytes());
    ASSERT_TRUE(adobe.Valid());
    EXPECT_EQ(adobe.Description(), "Adobe RGB (1998)");
    EXPECT_FALSE(DescribesSrgb(adobe.Description()));
    EXPECT_TRUE(DescribesSrgb("sRGB IEC61966-2.1"));
    EXPECT_TRUE(DescribesSrgb("my SRGB v4"));
    EXPECT_TRUE(ColorProfile::Srgb().Valid());

    // An empty buffer and 200 bytes of filler must both yield an invalid profile rather than
    // throw.
    EXPECT_FALSE(ColorProfile::FromMemory({}).Valid());
    EXPECT_FALSE(ColorProfile::FromMemory(Bytes(200, 0x41)).Valid());
    Bytes cut = test::AdobeRgbProfileBytes();
    cut.resize(cut.size() / 2);
    const ColorProfile broken = ColorProfile::FromMemory(cut);
    // Half a profile: refused, or at worst usable; never a crash.
    broken.Description();
    // Neither result is checked here; the test only needs Description and Create to return on a
    // profile cut in half.
    ColorTransform::Create(broken, ColorProfile::Srgb());
    // A default-constructed profile is invalid, so any transform built from it must be invalid
    // too.
    EXPECT_FALSE(ColorTransform::Create(ColorProfile(), ColorProfile::Srgb()).Valid());
}

TEST(Color, AdobeRgbToSrgbWidensSaturatedGreen) {
    const ColorProfile adobe = ColorProfile::FromMemory(test::AdobeRgbProfileBytes());
    const ColorTransform t = ColorTransform::Create(adobe, ColorProfile::Srgb());
    ASSERT_TRUE(t.Valid());
    // Columns by x: 0 saturated green, 1 mid grey, 2 a mid colour, 3 and 4 white; every row is the
    // same, so the row given to each PixelAt call below does not matter.
    Image image = test::MakeImage(5, 3, [](int x, int) {
        return x == 0   ? Bgr{0, 200, 0}
               : x == 1 ? Bgr{128, 128, 128}
               : x == 2 ? Bgr{60, 160, 90}
                        : Bgr{255, 255, 255};
    });
    ASSERT_TRUE(t.Apply(image));
    const Bgr green = test::PixelAt(image, 0, 1), grey = test::PixelAt(image, 1, 2);
    // Adobe RGB's green lies outside sRGB: red stays clipped at 0. A mid colour moves.
    EXPECT_LT(green.r, 10);
    EXPECT_GT(green.g, 195);
    const Bgr mid = test::PixelAt(image, 2, 0);
    // Bgr is stored blue first, so the input here was r 90, g 160, b 60; a summed channel change
    // of at least 15 shows the transform moved a colour away from the gamut edges.
    EXPECT_GE(std::abs(mid.r - 90) + std::abs(mid.g - 160) + std::abs(mid.b - 60), 15)
        << int(mid.r) << " " << int(mid.g) << " " << int(mid.b);
    EXPECT_NEAR(grey.g, grey.r, 2);  // neutrals stay neutral
    EXPECT_NEAR(grey.g, 128, 12);
    // Column 4 falls in the white branch, so white must stay near full green after the transform.
    EXPECT_GE(test::PixelAt(image, 4, 0).g, 250);

    // A grey image is raised to 24 bits first.
    Image grey8 = test::MakeGrey(4, 4, [](int, int) { return uint8_t{100}; });
    // Applying the transform to an 8-bit grey image converts it to 24 bpp before the colours are
    // mapped.
    ASSERT_TRUE(t.Apply(grey8));
    EXPECT_EQ(grey8.Bpp(), 24);

    // sRGB to sRGB leaves pixels (almost) alone.
    const ColorTransform same = ColorTransform::Create(ColorProfile::Srgb(), ColorProfile::Srgb());
    Image again = test::MakeImage(2, 2, [](int, int) { return Bgr{10, 100, 200}; });
    ASSERT_TRUE(same.Apply(again));
    // The input red was 200; an identity transform may round by at most one step.
    EXPECT_NEAR(test::PixelAt(again, 1, 1).r, 200, 1);
}

TEST(Color, ProfileCapturedFromAJpegOpens) {
    const Bytes profile = test::AdobeRgbProfileBytes();
    // Split into pieces as a camera would, stored out of order.
    const size_t third = profile.size() / 3;
    const Bytes p1(profile.begin(), profile.begin() + third);
    const Bytes p2(profile.begin() + third, profile.begin() + 2 * third);
    const Bytes p3(profile.begin() + 2 * third, profile.end());
    // The chunks are written as third, first, second, each tagged with its sequence number and a
    // total of 3, so the decoder must reorder them by number to rebuild the profile.
    const Bytes jpeg = test::WithIccMarkers(test::GradientJpeg(16, 16), {p3, p1, p2}, {3, 1, 2}, 3);
    Image image;
    ASSERT_TRUE(image.Decode(jpeg.data(), jpeg.size(), Format::Jpeg));
    ASSERT_TRUE(image.HasIccProfile());
    // The description only matches if the three chunks were joined in sequence order rather than
    // file order.
    EXPECT_EQ(ColorProfile::FromMemory(image.IccProfile()).Description(), "Adobe RGB (1998)");
}

// Each test gets its own temporary directory; Path joins a file name onto it.
class Exif : public ::testing::Test {
protected:
    std::string Path(const std::string& name) const { return (dir_.path() / name).string(); }
    lum::test::ScopedTempDir dir_{"lum_imagekit_exif_"};
};

TEST_F(Exif, OrientationTextInEnglishWhateverTheLocale) {
    const std::string path = Path("turned.jpg");
    ASSERT_TRUE(fixtures::WriteJpeg(path, 30, 20));
    ASSERT_TRUE(fixtures::AddTags(path, fixtures::ImageTags().Exif("Exif.Image.Orientation", "6")));
    const char* previous = std::setlocale(LC_MESSAGES, nullptr);
    // setlocale returns a pointer that the next call may overwrite, so the old name is copied into
    // a string before the switch and restored afterwards.
    const std::string saved = previous ? previous : "C";
    std::setlocale(LC_MESSAGES, "de_DE.UTF-8");  // may not exist; then this reads as C anyway
    const ExifRead read = ReadExif(path, false);
    std::setlocale(LC_MESSAGES, saved.c_str());
    ASSERT_TRUE(read.ok) << read.error;
    // Orientation value 6 must come back as this English text even with German messages in force.
    EXPECT_EQ(read.orientation, "right, top");
    EXPECT_FALSE(read.has_preview);

    const std::string plain = Path("plain.jpg");
    ASSERT_TRUE(fixtures::WriteJpeg(plain, 30, 20));
    // Even when the second argument is true, a file written without a thumbnail reports no preview
    // and an empty orientation.
    const ExifRead none = ReadExif(plain, true);
    ASSERT_TRUE(none.ok);
    EXPECT_EQ(none.orientation, "");
    EXPECT_FALSE(none.has_preview);
}

TEST_F(Exif, ErrorsAreReportedNotThrown) {
    const ExifRead missing = ReadExif(Path("missing.jpg"), true);
    EXPECT_FALSE(missing.ok);
    // Failures come back as ok false with a message, not as an exception escaping ReadExif.
    EXPECT_FALSE(missing.error.empty());
    ASSERT_TRUE(test::WriteAll(Path("junk.nef"), Bytes(100, 0x33)));
    const ExifRead junk = ReadExif(Path("junk.nef"), true);
    EXPECT_FALSE(junk.ok);
}

TEST_F(Exif, WidestJpegPreviewIsTaken) {
    const std::string path = Path("with_thumb.jpg");
    ASSERT_TRUE(fixtures::WriteJpeg(path, 64, 48));
    const Bytes thumb = test::GradientJpeg(40, 30);
    {
        // The block ends the Exiv2 handle once writeMetadata has stored the thumbnail, before
        // ReadExif opens the same file.
        auto image = Exiv2::ImageFactory::open(path);
        image->readMetadata();
        Exiv2::ExifThumb writer(image->exifData());
        writer.setJpegThumbnail(thumb.data(), static_cast<long>(thumb.size()));
        image->writeMetadata();
    }
    const ExifRead read = ReadExif(path, true);
    ASSERT_TRUE(read.ok) << read.error;
    ASSERT_TRUE(read.has_preview);
    Image image;
    ASSERT_TRUE(image.Decode(read.preview.data(), read.preview.size(), Format::Jpeg));
    // A width of 40 proves the preview is the embedded thumbnail, not the 64-wide main image.
    EXPECT_EQ(image.Width(), 40);
}

}  // namespace
}  // namespace lum::image
