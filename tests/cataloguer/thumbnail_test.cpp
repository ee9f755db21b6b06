// Thumbnail making and the thumbnail pass, run in process over fixture images: sizes, turns,
// formats, raw previews, colour conversion, file times, staleness, the sweep and the refusals.
#include "cataloguer/thumbnail.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <exiv2/exiv2.hpp>
#include <filesystem>
#include <fstream>

#include "cataloguer/scan.h"
#include "cataloguer/thumbnail_pass.h"
#include "core/catalogue.h"
#include "core/config.h"
#include "imagekit/color.h"
#include "imagekit/image.h"
#include "tests/imagekit/kit_helpers.h"
#include "tests/support/fixtures.h"
#include "tests/support/test_util.h"

namespace lum {
namespace {

namespace fs = std::filesystem;
using image::Format;
using image::Image;
namespace kit = image::test;

class Thumbs : public ::testing::Test {
protected:
    void SetUp() override {
        saved_ = ProcessSettings;
        images_ = dir_.path().string() + "/photos/";
        thumbs_ = dir_.path().string() + "/thumbs/";
        fs::create_directories(images_);
        ImageFolder = images_;
        ThumbFolder = thumbs_;
        ThumbSize = 200;
        ThumbThreads = 4;
        RawExtensions.clear();
        RawExtensions["nef"] = 1;
        ImageExtensions.clear();
        for (const char* e : {"jpg", "png", "gif", "bmp", "tif", "nef"}) ImageExtensions[e] = 1;
        RecordMap.Clear();
        ScanPaths.clear();
        ScanIds.clear();
        ScanPathsReadAgain.clear();
        UnlistedFolders.clear();
        ThumbsChecked = 0;
        ThumbsUpdated = 0;
        SetMainDialog(&log_);
    }
    void TearDown() override {
        SetMainDialog(nullptr);
        ProcessSettings = saved_;
        RecordMap.Clear();
        ScanPaths.clear();
        ScanIds.clear();
    }

    // Catalogues an image as the scan would: its file time, blanks, and orientation in field 35.
    void Record(const std::string& path, const std::string& orientation = "") {
        struct stat st {};
        ASSERT_EQ(::stat(path.c_str(), &st), 0) << path;
        std::string record = FileTimeText(st) + "|";
        for (int field = 2; field <= 47; ++field) record += (field == 35 ? orientation : "") + "|";
        RecordMap.Set(path, record);
    }
    void Catalogue(const std::string& path, const std::string& orientation = "") {
        Record(path, orientation);
        ScanPaths.push_back(RecordMap.Path(RecordMap.Find(path)));
    }

    int Make(const std::string& path) {
        const size_t dot = path.rfind('.');
        return MakeThumb({path, ToLowerAscii(path.substr(dot + 1)), ThumbPathFor(path)});
    }

    static Image Load(const std::string& path, Format format = Format::Jpeg) {
        Image image;
        EXPECT_TRUE(image.Load(path, format)) << path;
        return image;
    }

    int Count(int kind, const std::string& start) const {
        int n = 0;
        for (const auto& [k, text] : log_.messages) n += k == kind && text.rfind(start, 0) == 0;
        return n;
    }

    test::ScopedTempDir dir_{"lum_thumbs_"};
    test::LogCapture log_;
    Settings saved_;
    std::string images_, thumbs_;
};

// A TIFF-based raw file whose sub-images are previews: a JPEG for each entry of jpegWidths
// (4:3) and, when tifWidth is not 0, an uncompressed 4-row RGB preview of that width.
bool WriteRaw(const std::string& path, const std::vector<int>& jpegWidths, int tifWidth) {
    if (!fixtures::WriteTiff(path, 64, 48)) return false;
    std::vector<kit::Bytes> keep;  // data areas are copied, but keep them alive to the write
    try {
        auto img = Exiv2::ImageFactory::open(path);
        img->readMetadata();
        Exiv2::ExifData& exif = img->exifData();
        int sub = 0;
        auto dataArea = [&](const std::string& key, const kit::Bytes& bytes) {
            Exiv2::ULongValue offset;
            offset.value_.push_back(0);
            offset.setDataArea(bytes.data(), static_cast<long>(bytes.size()));
            exif.add(Exiv2::ExifKey(key), &offset);
        };
        for (int width : jpegWidths) {
            const std::string g = "Exif.SubImage" + std::to_string(++sub) + ".";
            keep.push_back(kit::GradientJpeg(width, width * 3 / 4));
            exif[g + "NewSubfileType"] = uint32_t(1);
            dataArea(g + "JPEGInterchangeFormat", keep.back());
            exif[g + "JPEGInterchangeFormatLength"] = static_cast<uint32_t>(keep.back().size());
        }
        if (tifWidth > 0) {
            const std::string g = "Exif.SubImage" + std::to_string(++sub) + ".";
            keep.emplace_back(static_cast<size_t>(tifWidth) * 4 * 3, 128);
            exif[g + "NewSubfileType"] = uint32_t(1);
            exif[g + "ImageWidth"] = static_cast<uint32_t>(tifWidth);
            exif[g + "ImageLength"] = uint32_t(4);
            Exiv2::UShortValue bits;
            bits.read("8 8 8");
            exif.add(Exiv2::ExifKey(g + "BitsPerSample"), &bits);
            exif[g + "Compression"] = uint16_t(1);
            exif[g + "PhotometricInterpretation"] = uint16_t(2);
            exif[g + "SamplesPerPixel"] = uint16_t(3);
            exif[g + "RowsPerStrip"] = uint32_t(4);
            dataArea(g + "StripOffsets", keep.back());
            exif[g + "StripByteCounts"] = static_cast<uint32_t>(keep.back().size());
        }
        img->writeMetadata();
        return true;
    } catch (const Exiv2::AnyError& e) {
        ADD_FAILURE() << e.what();
        return false;
    }
}

bool IsPng(const std::string& path) { return test::ReadFileBytes(path).rfind("\x89PNG", 0) == 0; }
bool IsJpeg(const std::string& path) { return test::ReadFileBytes(path).rfind("\xFF\xD8", 0) == 0; }

TEST_F(Thumbs, NamingAndWayBackIgnoreCase) {
    EXPECT_EQ(ThumbPathFor(images_ + "2012/a.nef"), thumbs_ + "2012/a.nef.jpg");
    std::string upper = images_;
    for (char& c : upper) c = ToUpperAscii(c);
    // ReplaceFirst says whether it replaced; a path outside the image folder stays as it is.
    const struct {
        std::string path;
        bool replaced;
        std::string after;
    } cases[] = {
        {upper + "x/A.jpg", true, thumbs_ + "x/A.jpg"},
        {"/elsewhere/x/A.jpg", false, "/elsewhere/x/A.jpg"},
        {"", false, ""},
    };
    for (const auto& c : cases) {
        std::string path = c.path;
        EXPECT_EQ(ReplaceFirst(path, images_, thumbs_), c.replaced) << c.path;
        EXPECT_EQ(path, c.after) << c.path;
    }
    EXPECT_EQ(ThumbWorkerCount(0), 1);
    EXPECT_EQ(ThumbWorkerCount(-3), 1);
    EXPECT_EQ(ThumbWorkerCount(20), 12);
    EXPECT_EQ(ThumbWorkerCount(5), 5);
}

TEST_F(Thumbs, LargeJpegShrinksAndTurnsForEveryOrientation) {
    const std::string path = images_ + "big.jpg";
    ASSERT_TRUE(fixtures::WriteJpeg(path, 6000, 4000, 3));
    const struct {
        const char* orientation;
        int width, height;
    } cases[] = {{"", 200, 133},              {"top, left", 200, 133},
                 {"top, right", 200, 133},    {"bottom, right", 200, 133},
                 {"bottom, left", 200, 133},  {"left, top", 133, 200},
                 {"right, top", 133, 200},    {"right, bottom", 133, 200},
                 {"left, bottom", 133, 200},  {"sideways", 200, 133}};
    for (const auto& c : cases) {
        Record(path, c.orientation);
        ASSERT_EQ(Make(path), 1);
        const Image thumb = Load(thumbs_ + "big.jpg.jpg");
        EXPECT_EQ(thumb.Width(), c.width) << c.orientation;
        EXPECT_EQ(thumb.Height(), c.height) << c.orientation;
    }
    // A damaged record with too few fields turns nothing.
    RecordMap.Set(path, "1|right, top|");
    ASSERT_EQ(Make(path), 1);
    EXPECT_EQ(Load(thumbs_ + "big.jpg.jpg").Width(), 200);
}

// The Exif orientation texts as the catalogue holds them, 1 to 8.
const char* const kOrientationTexts[] = {"top, left",     "top, right",   "bottom, right",
                                         "bottom, left",  "left, top",    "right, top",
                                         "right, bottom", "left, bottom"};

// Writes the picture as a JPEG or an 8-bit RGB TIFF.
bool WritePicture(const std::string& path, const Image& picture) {
    if (path.size() > 4 && path.compare(path.size() - 4, 4, ".tif") == 0) {
        kit::TiffLayout layout;
        return kit::WriteTiffFile(path, picture.Width(), picture.Height(), layout,
                                  [&](int y, uint8_t* out) {
                                      const uint8_t* in = picture.TopRow(y);
                                      for (int x = 0; x < picture.Width(); ++x) {
                                          out[3 * x] = in[3 * x + 2];
                                          out[3 * x + 1] = in[3 * x + 1];
                                          out[3 * x + 2] = in[3 * x];
                                      }
                                  });
    }
    Image copy = picture;
    copy.SetJpegQuality(95);
    kit::Bytes jpeg;
    return copy.Encode(Format::Jpeg, jpeg) && kit::WriteAll(path, jpeg);
}

TEST_F(Thumbs, EveryOrientationStandsUprightInJpegAndTiff) {
    for (const char* extension : {"jpg", "tif"}) {
        for (int o = 1; o <= 8; ++o) {
            SCOPED_TRACE(std::string(extension) + " orientation " + std::to_string(o));
            // Upright 300 x 200, four coloured quadrants; stored turned and mirrored as o says.
            const std::string path = images_ + "q" + std::to_string(o) + "." + extension;
            ASSERT_TRUE(WritePicture(path, kit::StoredQuadrants(o, 300, 200)));
            Record(path, kOrientationTexts[o - 1]);
            ASSERT_EQ(Make(path), 1);
            const Image thumb = Load(ThumbPathFor(path));
            EXPECT_EQ(kit::QuadrantsError(thumb, 200, 133, 24), "");
        }
    }
}

TEST_F(Thumbs, SmallImagesKeepTheirSizeAndExtremeShapesAreFitted) {
    ASSERT_TRUE(fixtures::WriteJpeg(images_ + "small.jpg", 150, 100));
    ASSERT_TRUE(fixtures::WritePng(images_ + "wide.png", 4000, 10));  // fitted height 0
    ASSERT_TRUE(fixtures::WritePng(images_ + "tall.png", 10, 4000));
    ASSERT_TRUE(fixtures::WriteJpeg(images_ + "line.jpg", 1000, 4));
    const struct {
        const char* name;
        int width, height;
    } cases[] = {{"small.jpg", 150, 100}, {"wide.png", 200, 1}, {"tall.png", 1, 200},
                 {"line.jpg", 200, 1}};
    for (const auto& c : cases) {
        Record(images_ + c.name);
        ASSERT_EQ(Make(images_ + c.name), 1) << c.name;
        const Image thumb = Load(thumbs_ + c.name + ".jpg");
        EXPECT_EQ(thumb.Width(), c.width) << c.name;
        EXPECT_EQ(thumb.Height(), c.height) << c.name;
    }
}

// A 600-megapixel JPEG is decoded at 1/8 (3000 x 3125 grey) for its thumbnail: the pixel
// limit is on what is decoded, not on the declared size.
TEST_F(Thumbs, AHugeDeclaredJpegGetsAThumbnailFromItsScaledDecode) {
    const std::string path = images_ + "huge.jpg";
    ASSERT_TRUE(kit::WriteAll(path, kit::WithFrameSize(kit::GreyJpeg(16, 16), 24000, 25000)));
    Record(path);
    ASSERT_EQ(Make(path), 1);
    EXPECT_EQ(Count(LogWarning, "Failed to make thumb"), 0);
    const Image thumb = Load(thumbs_ + "huge.jpg.jpg");
    EXPECT_EQ(thumb.Width(), 192);
    EXPECT_EQ(thumb.Height(), 200);
}

TEST_F(Thumbs, GifGivesPngContentOtherFormatsJpeg) {
    std::vector<image::Bgr> palette = {{0, 0, 255}, {0, 255, 0}, {255, 0, 0}};
    kit::Bytes indices(30 * 20);
    for (size_t i = 0; i < indices.size(); ++i) indices[i] = static_cast<uint8_t>(i % 3);
    const kit::Bytes gif = kit::MakeGif(30, 20, palette, indices);
    ASSERT_TRUE(kit::WriteAll(images_ + "a.gif", gif));
    ASSERT_TRUE(kit::WriteAll(images_ + "b.GIF", gif));
    // A palette BMP must be raised to 24 bits for the JPEG encoder.
    ASSERT_TRUE(kit::WriteAll(images_ + "c.bmp", kit::MakeBmpIndexed(30, 20, 8, palette, indices)));
    ASSERT_TRUE(fixtures::WritePng(images_ + "d.png", 30, 20));
    ASSERT_TRUE(fixtures::WriteTiff(images_ + "e.tif", 30, 20));
    for (const char* name : {"a.gif", "b.GIF", "c.bmp", "d.png", "e.tif"}) {
        Record(images_ + name);
        ASSERT_EQ(Make(images_ + name), 1) << name;
    }
    EXPECT_TRUE(IsPng(thumbs_ + "a.gif.jpg"));
    EXPECT_TRUE(IsPng(thumbs_ + "b.GIF.jpg"));
    for (const char* name : {"c.bmp.jpg", "d.png.jpg", "e.tif.jpg"})
        EXPECT_TRUE(IsJpeg(thumbs_ + name)) << name;
    EXPECT_EQ(Load(thumbs_ + "a.gif.jpg", Format::Png).Width(), 30);
    EXPECT_TRUE(log_.messages.empty());
}

TEST_F(Thumbs, RawFilesUseTheirJpegPreviewOrFail) {
    // A file taken as raw by its extension whose only JPEG preview is a 40 x 30 thumbnail.
    const std::string raw = images_ + "cam.nef";
    ASSERT_TRUE(fixtures::WriteJpeg(raw, 640, 480));
    const kit::Bytes preview = kit::GradientJpeg(40, 30);
    {
        auto img = Exiv2::ImageFactory::open(raw);
        img->readMetadata();
        Exiv2::ExifThumb(img->exifData())
            .setJpegThumbnail(preview.data(), static_cast<long>(preview.size()));
        img->writeMetadata();
    }
    Record(raw);
    ASSERT_EQ(Make(raw), 1);
    const Image thumb = Load(thumbs_ + "cam.nef.jpg");
    EXPECT_EQ(thumb.Width(), 40);
    EXPECT_EQ(thumb.Height(), 30);
    EXPECT_TRUE(log_.messages.empty());

    // The widest JPEG preview wins; a wider TIFF preview never counts.
    const std::string nef = images_ + "three.nef";
    ASSERT_TRUE(WriteRaw(nef, {160, 640}, 1620));
    Record(nef);
    ASSERT_EQ(Make(nef), 1);
    EXPECT_EQ(Load(thumbs_ + "three.nef.jpg").Width(), 200);
    EXPECT_EQ(Load(thumbs_ + "three.nef.jpg").Height(), 150);
    const std::string small = images_ + "small.nef";
    ASSERT_TRUE(WriteRaw(small, {160}, 0));
    Record(small);
    ASSERT_EQ(Make(small), 1);
    EXPECT_EQ(Load(thumbs_ + "small.nef.jpg").Width(), 160);
    EXPECT_TRUE(log_.messages.empty());

    // Only a TIFF preview: one error line, no file.
    const std::string tifOnly = images_ + "tif.nef";
    ASSERT_TRUE(WriteRaw(tifOnly, {}, 1620));
    Record(tifOnly);
    EXPECT_EQ(Make(tifOnly), 0);
    EXPECT_FALSE(fs::exists(thumbs_ + "tif.nef.jpg"));
    EXPECT_EQ(log_.messages.size(), 1u);
    EXPECT_EQ(Count(LogWarning, "Failed to make thumb of " + tifOnly), 1);

    // No JPEG preview at all: one error line, no file.
    const std::string bare = images_ + "bare.nef";
    ASSERT_TRUE(fixtures::WriteJpeg(bare, 64, 48));
    Record(bare);
    EXPECT_EQ(Make(bare), 0);
    EXPECT_FALSE(fs::exists(thumbs_ + "bare.nef.jpg"));
    EXPECT_EQ(Count(LogWarning, "Failed to make thumb of " + bare), 1);

    // A file Exiv2 cannot read: its warning first, then the failure.
    const std::string junk = images_ + "junk.nef";
    ASSERT_TRUE(kit::WriteAll(junk, kit::Bytes(100, 0x33)));
    log_.messages.clear();
    EXPECT_EQ(Make(junk), 0);
    ASSERT_EQ(log_.messages.size(), 2u);
    EXPECT_EQ(log_.messages[0].first, LogWarning);
    EXPECT_EQ(log_.messages[0].second.rfind("Exiv2 Error: ", 0), 0u);
    EXPECT_NE(log_.messages[0].second.find(" File: " + junk), std::string::npos);
    EXPECT_EQ(log_.messages[1].second, "Failed to make thumb of " + junk);
    EXPECT_FALSE(fs::exists(thumbs_ + "junk.nef.jpg"));
}

TEST_F(Thumbs, ImagesWithAUsableForeignProfileAreConverted) {
    // A saturated mid colour, flat, so the shrink does not change it.
    const Image flat = kit::MakeImage(64, 64, [](int, int) { return image::Bgr{40, 160, 60}; });
    kit::Bytes jpeg;
    Image quality = flat;
    quality.SetJpegQuality(100);
    ASSERT_TRUE(quality.Encode(Format::Jpeg, jpeg));
    const kit::Bytes adobe = kit::AdobeRgbProfileBytes();
    const kit::Bytes srgb = kit::SrgbProfileBytes();
    const struct {
        const char* name;
        kit::Bytes bytes;
        bool converted;
    } cases[] = {
        {"plain.jpg", jpeg, false},
        {"srgb.jpg", kit::WithIccMarkers(jpeg, {srgb}, {1}, 1), false},
        {"adobe.jpg", kit::WithIccMarkers(jpeg, {adobe}, {1}, 1), true},
        // A profile of another colour space than the pixels' is not usable.
        {"cmyk.jpg", kit::WithIccMarkers(kit::CmykJpeg(64, 64, 200, 40, 150, 10), {adobe}, {1}, 1),
         false},
        {"grey.jpg", kit::WithIccMarkers(kit::GreyJpeg(64, 64), {adobe}, {1}, 1), false},
        // Grey and CMYK files with profiles of their own are converted too.
        {"cmyk-own.jpg",
         kit::WithIccMarkers(kit::CmykJpeg(64, 64, 235, 200, 100, 250), {kit::CmykProfileBytes()},
                             {1}, 1),
         true},
        {"grey-own.jpg", kit::WithIccMarkers(kit::GreyJpeg(64, 64), {kit::GreyProfileBytes(1.0)}, {1}, 1),
         true},
    };
    for (const auto& c : cases) {
        const std::string path = images_ + c.name;
        ASSERT_TRUE(kit::WriteAll(path, c.bytes));
        Record(path);
        ASSERT_EQ(Make(path), 1) << c.name;
        Image source;
        ASSERT_TRUE(source.Decode(c.bytes.data(), c.bytes.size(), Format::Jpeg));
        const Image thumb = Load(thumbs_ + c.name + ".jpg");
        ASSERT_EQ(thumb.Width(), source.Width());
        // Compare the middle pixel; JPEG round trips move it by a few levels at most.
        Image wide = source, shown = thumb;
        ASSERT_TRUE(wide.IncreaseBpp(24));
        ASSERT_TRUE(shown.IncreaseBpp(24));
        const image::Bgr a = kit::PixelAt(wide, 32, 32);
        const image::Bgr b = kit::PixelAt(shown, 32, 32);
        const int moved = std::abs(a.r - b.r) + std::abs(a.g - b.g) + std::abs(a.b - b.b);
        if (c.converted)
            EXPECT_GT(moved, 20) << c.name;
        else
            EXPECT_LT(moved, 12) << c.name;
    }
}

TEST_F(Thumbs, ThumbnailTakesTheImageTimesAndUnencodableImagesLeaveNoFile) {
    const std::string path = images_ + "t.jpg";
    ASSERT_TRUE(fixtures::WriteJpeg(path, 40, 30));
    const struct timespec times[2] = {{1'000'000'000, 0}, {1'200'000'000, 0}};
    ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
    Record(path);
    ASSERT_EQ(Make(path), 1);
    struct stat st {};
    ASSERT_EQ(::stat((thumbs_ + "t.jpg.jpg").c_str(), &st), 0);
    EXPECT_EQ(st.st_mtime, 1'200'000'000);
    EXPECT_EQ(st.st_atime, 1'000'000'000);
    // No temp file is left beside it.
    EXPECT_EQ(std::distance(fs::directory_iterator(thumbs_), fs::directory_iterator()), 1);

    // Decoded but not writable (a folder holds the name): reported, no temp file left over.
    ASSERT_TRUE(fixtures::WriteJpeg(images_ + "u.jpg", 40, 30));
    fs::create_directories(thumbs_ + "u.jpg.jpg");
    Record(images_ + "u.jpg");
    Make(images_ + "u.jpg");
    EXPECT_EQ(Count(LogWarning, "Failed to make thumb of " + images_ + "u.jpg"), 1);
    EXPECT_EQ(std::distance(fs::directory_iterator(thumbs_), fs::directory_iterator()), 2);

    // A vanished image: an error line, no file.
    EXPECT_EQ(Make(images_ + "gone.jpg"), 0);
    EXPECT_FALSE(fs::exists(thumbs_ + "gone.jpg.jpg"));
    EXPECT_EQ(Count(LogWarning, "Failed to make thumb of " + images_ + "gone.jpg"), 1);
}

TEST_F(Thumbs, PassMakesMissingAndStaleLeavesCurrentAndCounts) {
    fs::create_directories(images_ + "a/b");
    for (const char* name : {"one.jpg", "a/two.jpg", "a/b/three.png", "a/b/four.jpg"}) {
        const std::string path = images_ + name;
        ASSERT_TRUE(std::string(name).ends_with(".png") ? fixtures::WritePng(path, 40, 30)
                                                        : fixtures::WriteJpeg(path, 40, 30));
        Catalogue(path);
    }
    for (int threads : {0, 20}) {
        ThumbThreads = threads;
        fs::remove_all(thumbs_);
        ThumbsChecked = ThumbsUpdated = 0;
        MakeThumbnails();
        EXPECT_EQ(ThumbsChecked, 4);
        EXPECT_EQ(ThumbsUpdated, 4);
        for (const auto& path : ScanPaths) EXPECT_TRUE(fs::exists(ThumbPathFor(path))) << path;
    }

    // Regression: an empty thumbnail with its image's time counted as current and was never
    // made again. Now it is remade, as is a changed image; the current ones are left alone.
    const std::string empty = ThumbPathFor(images_ + "a/two.jpg");
    struct stat st {};
    ASSERT_EQ(::stat(empty.c_str(), &st), 0);
    { std::ofstream(empty, std::ios::trunc); }
    const struct timespec keep[2] = {st.st_atim, st.st_mtim};
    ASSERT_EQ(::utimensat(AT_FDCWD, empty.c_str(), keep, 0), 0);
    const std::string changed = images_ + "one.jpg";
    ASSERT_TRUE(fixtures::WriteJpeg(changed, 80, 30));
    const struct timespec later[2] = {{1'500'000'000, 0}, {1'500'000'000, 0}};
    ASSERT_EQ(::utimensat(AT_FDCWD, changed.c_str(), later, 0), 0);
    Record(changed);
    ThumbsChecked = ThumbsUpdated = 0;
    MakeThumbnails();
    EXPECT_EQ(ThumbsChecked, 4);
    EXPECT_EQ(ThumbsUpdated, 2);
    EXPECT_GT(fs::file_size(empty), 0u);
    EXPECT_EQ(Load(ThumbPathFor(changed)).Width(), 80);
    EXPECT_EQ(Load(empty).Width(), 40);

    // One that cannot be read is remade too (root reads every file, so only for others).
    if (::geteuid() != 0) {
        const std::string unreadable = ThumbPathFor(images_ + "a/b/four.jpg");
        ASSERT_EQ(::chmod(unreadable.c_str(), 0), 0);
        ThumbsChecked = ThumbsUpdated = 0;
        MakeThumbnails();
        EXPECT_EQ(ThumbsUpdated, 1);
        EXPECT_EQ(Load(unreadable).Width(), 40);
    }
}

// The stale test runs in slices on several threads: over many paths it still finds exactly the
// missing and the stale ones, each once.
TEST_F(Thumbs, StaleTestOverManyPathsFindsEachStaleOne) {
    constexpr int kPaths = 3000;
    const std::string real = images_ + "f7/real.jpg";
    fs::create_directories(images_ + "f7");
    ASSERT_TRUE(fixtures::WriteJpeg(real, 30, 20));
    for (int i = 0; i < kPaths; ++i) {
        const std::string folder = "f" + std::to_string(i / 400) + "/";
        const std::string path = images_ + folder + "p" + std::to_string(i) + ".jpg";
        std::string record = std::to_string(1'000'000 + i) + "|";
        RecordMap.Set(path, record);
        ScanPaths.push_back(RecordMap.Path(RecordMap.Find(path)));
        const std::string thumb = ThumbPathFor(path);
        fs::create_directories(thumbs_ + folder);
        ASSERT_TRUE(fixtures::WriteFile(thumb, "x"));
        const time_t when = 1'000'000 + i + (i == 1234 ? 1 : 0);  // one stale thumbnail
        const struct timespec times[2] = {{when, 0}, {when, 0}};
        ASSERT_EQ(::utimensat(AT_FDCWD, thumb.c_str(), times, 0), 0);
    }
    Catalogue(real);  // and one missing
    MakeThumbnails();
    EXPECT_EQ(ThumbsChecked, kPaths + 1);
    EXPECT_EQ(ThumbsUpdated, 2);
    EXPECT_TRUE(fs::exists(ThumbPathFor(real)));
    EXPECT_EQ(Count(LogWarning, "Failed to make thumb of " + images_ + "f3/p1234.jpg"), 1);
}

// The stale test finds each thumbnail where ThumbPathFor puts it, whatever the path's shape:
// at the top, deep down, and for a kept path outside the image folder (its thumbnail lies
// beside it); and with a thumbnail folder setting that lacks its closing slash.
TEST_F(Thumbs, StaleTestFindsTheThumbnailOfEveryPathShape) {
    const std::string outside = dir_.path().string() + "/elsewhere/out.jpg";
    fs::create_directories(images_ + "a/b/c");
    fs::create_directories(dir_.path() / "elsewhere");
    const std::vector<std::string> paths{images_ + "top.jpg", images_ + "a/b/c/deep.jpg",
                                         images_ + "a/mid.jpg", outside};
    for (const auto& path : paths) {
        ASSERT_TRUE(fixtures::WriteJpeg(path, 20, 20));
        Catalogue(path);
    }
    for (const std::string& thumbFolder : {thumbs_, thumbs_.substr(0, thumbs_.size() - 1)}) {
        ThumbFolder = thumbFolder;
        fs::remove_all(thumbs_);
        fs::remove(outside + ".jpg");
        ThumbsUpdated = 0;
        MakeThumbnails();
        EXPECT_EQ(ThumbsUpdated, 4) << thumbFolder;
        for (const auto& path : paths) EXPECT_TRUE(fs::exists(ThumbPathFor(path))) << path;
        ThumbsUpdated = 0;
        MakeThumbnails();
        EXPECT_EQ(ThumbsUpdated, 0) << thumbFolder;
    }
}

TEST_F(Thumbs, SweepDeletesOrphansOnePassLateAndRemovesEmptyFolders) {
    fs::create_directories(images_ + "keep");
    fs::create_directories(images_ + "gone");
    const std::string kept = images_ + "keep/k.jpg", deleted = images_ + "gone/d.jpg";
    ASSERT_TRUE(fixtures::WriteJpeg(kept, 20, 20));
    ASSERT_TRUE(fixtures::WriteJpeg(deleted, 20, 20));
    Catalogue(kept);
    Catalogue(deleted);
    MakeThumbnails();
    ASSERT_TRUE(fs::exists(ThumbPathFor(deleted)));
    ASSERT_TRUE(fixtures::WriteFile(thumbs_ + "keep/orphan.jpg.jpg", "x"));

    // The image is deleted: its record is still in the map of this scan, not in the next.
    fs::remove(deleted);
    ScanPaths.clear();
    ScanPaths.push_back(RecordMap.Path(RecordMap.Find(kept)));
    MakeThumbnails();
    EXPECT_TRUE(fs::exists(ThumbPathFor(deleted)));
    EXPECT_FALSE(fs::exists(thumbs_ + "keep/orphan.jpg.jpg"));
    RecordMap.Erase(deleted);
    MakeThumbnails();
    EXPECT_FALSE(fs::exists(ThumbPathFor(deleted)));
    EXPECT_FALSE(fs::exists(thumbs_ + "gone"));
    EXPECT_TRUE(fs::exists(ThumbPathFor(kept)));

    // An empty collection sweeps everything and the thumbnail folder itself.
    ScanPaths.clear();
    RecordMap.Clear();
    ThumbsChecked = ThumbsUpdated = 0;
    MakeThumbnails();
    EXPECT_EQ(ThumbsChecked, 0);
    EXPECT_FALSE(fs::exists(thumbs_));
}

// Regression: a sweep let loose on the wrong folder deleted every photo in it. Only names that a
// thumbnail can have are deleted (an image extension, then ".jpg"), and a killed writer's temp.
TEST_F(Thumbs, SweepDeletesThumbnailNamesOnly) {
    const struct {
        const char* name;
        bool thumbnail;
    } cases[] = {
        {"a.jpg.jpg", true},   {"a.JPG.jpg", true},  {"a.png.jpg", true},
        {"jpg.jpg", true},     {"a.b.tif.jpg", true}, {"a.jpg", false},
        {"notes.txt", false},  {"a.jpg.JPG", false}, {".jpg", false},
        {"a.txt.jpg", false},  {"a.jpg.jpg.bak", false}, {"DSC_0001.NEF", false},
    };
    fs::create_directories(thumbs_ + "sub");
    for (const auto& c : cases) {
        EXPECT_EQ(IsThumbnailName(c.name), c.thumbnail) << c.name;
        ASSERT_TRUE(fixtures::WriteFile(thumbs_ + "sub/" + c.name, "x"));
    }
    ASSERT_TRUE(fixtures::WriteFile(thumbs_ + "sub/" + kThumbTempPrefix + "a1B2c3", "x"));
    MakeThumbnails();  // no records: every thumbnail here is an orphan
    for (const auto& c : cases)
        EXPECT_EQ(fs::exists(thumbs_ + "sub/" + c.name), !c.thumbnail) << c.name;
    EXPECT_FALSE(fs::exists(thumbs_ + "sub/" + kThumbTempPrefix + "a1B2c3"));
    EXPECT_TRUE(fs::exists(thumbs_ + "sub"));  // still holds what is not ours
}

// Regression: the temp name (the thumbnail's name and a suffix) passed the 255-byte limit, so
// images named with 245 to 251 bytes got no thumbnail.
TEST_F(Thumbs, LongImageNamesGetThumbnails) {
    for (size_t length : {245u, 248u, 251u}) {
        const std::string path = images_ + std::string(length - 4, 'n') + ".jpg";
        ASSERT_TRUE(fixtures::WriteJpeg(path, 30, 20)) << length;
        Catalogue(path);
    }
    MakeThumbnails();
    EXPECT_EQ(Count(LogWarning, "Failed to make thumb of "), 0);
    for (const auto& path : ScanPaths) {
        EXPECT_EQ(Load(ThumbPathFor(path)).Width(), 30) << path.size();
    }
    // Nothing but the thumbnails is left behind.
    EXPECT_EQ(std::distance(fs::directory_iterator(thumbs_), fs::directory_iterator()), 3);
}

TEST_F(Thumbs, SweepNeverFollowsOrDeletesLinks) {
    const fs::path outside = dir_.path() / "outside";
    fs::create_directories(outside / "deep");
    ASSERT_TRUE(fixtures::WriteFile((outside / "precious.jpg.jpg").string(), "x"));
    ASSERT_TRUE(fixtures::WriteFile((outside / "deep/more.jpg").string(), "x"));
    fs::create_directories(thumbs_);
    fs::create_directory_symlink(outside, thumbs_ + "linked");
    fs::create_symlink(outside / "precious.jpg.jpg", thumbs_ + "file.jpg.jpg");
    MakeThumbnails();
    EXPECT_TRUE(fs::exists(outside / "precious.jpg.jpg"));
    EXPECT_TRUE(fs::exists(outside / "deep/more.jpg"));
    EXPECT_TRUE(fs::is_symlink(thumbs_ + "linked"));
    EXPECT_TRUE(fs::is_symlink(thumbs_ + "file.jpg.jpg"));
}

TEST_F(Thumbs, UnsafeFolderSettingsRefuseThePass) {
    const std::string photo = images_ + "p.jpg";
    ASSERT_TRUE(fixtures::WriteJpeg(photo, 20, 20));
    Catalogue(photo);
    const std::string stray = images_ + "stray.jpg";  // no record: a sweep would delete it
    ASSERT_TRUE(fixtures::WriteJpeg(stray, 20, 20));
    const std::string parent = dir_.path().string() + "/";
    const std::string settings[] = {
        "", "/", images_, images_ + "thumbs/", parent, images_ + "sub/../"};
    for (const auto& folder : settings) {
        ThumbFolder = folder;
        log_.messages.clear();
        ThumbsChecked = ThumbsUpdated = 0;
        MakeThumbnails();
        EXPECT_EQ(Count(LogError, "Thumbs not made: "), 1) << folder;
        EXPECT_EQ(ThumbsChecked, 0) << folder;
        EXPECT_TRUE(fs::exists(photo));
        EXPECT_TRUE(fs::exists(stray)) << folder;
    }
}

// A bind mount over a folder, undone when the test ends.
class BindMount {
public:
    BindMount(const std::string& from, const std::string& to) : to_(to) {
        mounted_ = ::mount(from.c_str(), to.c_str(), nullptr, MS_BIND, nullptr) == 0;
    }
    ~BindMount() {
        if (mounted_) ::umount2(to_.c_str(), MNT_DETACH);
    }
    bool Mounted() const { return mounted_; }

private:
    std::string to_;
    bool mounted_ = false;
};

// Regression: with the thumbnail folder naming the image folder through a second mount, the
// sweep deleted every photo. The folders are compared as folders, by device and inode.
TEST_F(Thumbs, SameFolderThroughABindMountRefusesThePass) {
    if (::geteuid() != 0) GTEST_SKIP() << "bind mounts need root; the name rule is tested alone";
    const std::string photo = images_ + "p.jpg";
    ASSERT_TRUE(fixtures::WriteJpeg(photo, 20, 20));
    Catalogue(photo);
    const std::string stray = images_ + "stray.jpg";  // no record: a sweep would delete it
    ASSERT_TRUE(fixtures::WriteJpeg(stray, 20, 20));
    ASSERT_TRUE(fixtures::WriteFile(images_ + "old.jpg.jpg", "x"));  // even a thumbnail's name
    const std::string root = dir_.path().string();
    fs::create_directories(root + "/mnt/images");
    fs::create_directories(root + "/mnt/above");
    BindMount images(images_, root + "/mnt/images");
    if (!images.Mounted()) GTEST_SKIP() << "mount(2) is not allowed here: " << std::strerror(errno);
    BindMount above(root, root + "/mnt/above");  // a parent of the image folder
    ASSERT_TRUE(above.Mounted());
    fs::create_directories(images_ + "thumbs");

    const std::string settings[] = {
        root + "/mnt/images/",             // the image folder itself
        root + "/mnt/images/thumbs/",      // inside it
        root + "/mnt/images/new/thumbs/",  // inside it, yet to be made
        root + "/mnt/above/",              // the image folder inside it
        root + "/mnt/above/photos/",       // the image folder, through the parent's mount
    };
    for (const auto& folder : settings) {
        ThumbFolder = folder;
        log_.messages.clear();
        ThumbsChecked = ThumbsUpdated = 0;
        MakeThumbnails();
        EXPECT_EQ(Count(LogError, "Thumbs not made: the image folder and the thumbnail folder "
                                  "are the same or one lies inside the other"),
                  1)
            << folder;
        EXPECT_EQ(ThumbsChecked, 0) << folder;
        EXPECT_TRUE(fs::exists(stray)) << folder;
        EXPECT_TRUE(fs::exists(images_ + "old.jpg.jpg")) << folder;
    }
    EXPECT_FALSE(fs::exists(images_ + "new"));

    // A folder of its own beside them is fine.
    ThumbFolder = root + "/mnt/own/";
    log_.messages.clear();
    MakeThumbnails();
    EXPECT_EQ(Count(LogError, "Thumbs not made: "), 0);
    EXPECT_TRUE(fs::exists(root + "/mnt/own/p.jpg.jpg"));
    EXPECT_TRUE(fs::exists(stray));
}

// Regression: a thumbnail folder that is a second mount of a folder below the image folder
// passed the guard, and each scan catalogued the thumbnails of the last one (3, 6, 9 records).
// The walk does not enter it and the pass refuses the layout.
TEST_F(Thumbs, ThumbnailFolderMountedFromInsideTheImageFolderIsNeitherWalkedNorFilled) {
    if (::geteuid() != 0) GTEST_SKIP() << "bind mounts need root";
    fs::create_directories(images_ + "album");
    fs::create_directories(images_ + "spare");
    ASSERT_TRUE(fixtures::WriteJpeg(images_ + "album/a.jpg", 20, 20));
    ASSERT_TRUE(fixtures::WriteJpeg(images_ + "album/b.jpg", 20, 20));
    ASSERT_TRUE(fixtures::WriteJpeg(images_ + "c.jpg", 20, 20));
    const std::string mounted = dir_.path().string() + "/mnt/thumbs";
    fs::create_directories(mounted);
    BindMount bind(images_ + "spare", mounted);
    if (!bind.Mounted()) GTEST_SKIP() << "mount(2) is not allowed here: " << std::strerror(errno);
    ThumbFolder = mounted + "/";
    const fs::path app = dir_.path() / "app";
    fs::create_directories(app);
    const fs::path before = fs::current_path();
    fs::current_path(app);
    for (int scan = 1; scan <= 3; ++scan) {
        log_.messages.clear();
        ASSERT_TRUE(BuildCatalogue()) << scan;
        EXPECT_EQ(ScanPaths.size(), 3u) << scan;
        for (const auto& path : ScanPaths) EXPECT_EQ(path.find("/spare/"), std::string::npos);
        EXPECT_EQ(Count(LogWarning, "Skipped the thumbnail folder, met inside the image folder: "),
                  1)
            << scan;
        ThumbsChecked = ThumbsUpdated = 0;
        MakeThumbnails();
        EXPECT_EQ(Count(LogError, "Thumbs not made: the image folder and the thumbnail folder "
                                  "are the same or one lies inside the other"),
                  1)
            << scan;
        EXPECT_EQ(ThumbsChecked, 0);
        EXPECT_TRUE(fs::is_empty(images_ + "spare")) << scan;
    }
    fs::current_path(before);
}

// A folder the sweep empties but cannot remove (here a mount point) is still there: it keeps
// its parent, and the thumbnail folder is not reported removed. Top-level subfolders are swept
// in parallel, deeper ones one by one: both ways are covered.
TEST_F(Thumbs, AFolderThatCannotBeRemovedKeepsItsParents) {
    if (::geteuid() != 0) GTEST_SKIP() << "bind mounts need root";
    const std::string root = dir_.path().string();
    fs::create_directories(root + "/empty");
    for (const std::string stuck : {"stuck/", "a/b/stuck/"}) {
        fs::create_directories(thumbs_ + stuck);
        BindMount mount(root + "/empty", thumbs_ + stuck);
        if (!mount.Mounted())
            GTEST_SKIP() << "mount(2) is not allowed here: " << std::strerror(errno);
        EXPECT_EQ(PruneThumbs(thumbs_), 0) << stuck;
        EXPECT_TRUE(fs::exists(thumbs_ + stuck)) << stuck;
    }
}

}  // namespace
}  // namespace lum
