// Tests of the metadata reader: the 48 texts of a record from images made with known tags,
// GPS conversion, unreadable files and reads from several threads at once.
#include "core/image_metadata.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "core/catalogue.h"
#include "tests/support/fixtures.h"
#include "tests/support/test_util.h"

namespace lum {
namespace {

using fixtures::ImageTags;
using Strings = std::vector<std::string>;

// Collects one ReadImageMetadata call. result starts at -1, so a reading never filled differs from
// 0 (unreadable) and 1 (read).
struct Reading {
    int result = -1;
    Strings values;
    std::string warning;
};

class MetadataTest : public ::testing::Test {
protected:
    // Exiv2 is set up once for the suite, before any read.
    static void SetUpTestSuite() { InitialiseExiv2(); }

    // keys_ holds one key per record field. ReadImageMetadata returns one value per key, in the
    // same order.
    void SetUp() override { FillFieldKeys(keys_); }

    std::string PathOf(const std::string& name) const { return folder_ + "/" + name; }

    // A 64 x 48 JPEG carrying tags.
    std::string TaggedJpeg(const std::string& name, const ImageTags& tags) {
        // EXPECT rather than ASSERT, since a fatal assertion cannot return from a function that
        // returns a value. A failed write is recorded and the path is still returned.
        const std::string path = PathOf(name);
        EXPECT_TRUE(fixtures::WriteJpeg(path, 64, 48, 7));
        EXPECT_TRUE(fixtures::AddTags(path, tags));
        return path;
    }

    // The file is stat-ed here because the reader takes the stat result for the file fields.
    Reading Read(const std::string& path) const {
        struct stat st {};
        EXPECT_EQ(stat(path.c_str(), &st), 0) << path;
        Reading reading;
        reading.result = ReadImageMetadata(path, st, keys_, reading.values, reading.warning);
        EXPECT_EQ(reading.values.size(), keys_.size()) << path;
        return reading;
    }

    test::ScopedTempDir dir_{"lum_metadata_"};
    // Built from dir_, which works only because dir_ is declared, and so constructed, first.
    const std::string folder_ = dir_.path().string();
    CArrayEx<std::string> keys_;
};

// Fields 38 to 47.
Strings GpsFields(const Reading& reading) {
    return Strings(reading.values.begin() + FieldGpsVersion, reading.values.end());
}

ImageTags GpsTags(const std::string& latitudeRef, const std::string& latitude,
                  const std::string& longitudeRef, const std::string& longitude) {
    // The version tag is always set. An empty argument leaves its tag out, so a case can drop a
    // reference or a coordinate.
    ImageTags tags;
    tags.Exif("Exif.GPSInfo.GPSVersionID", "2 2 0 0");
    if (!latitudeRef.empty()) tags.Exif("Exif.GPSInfo.GPSLatitudeRef", latitudeRef);
    if (!latitude.empty()) tags.Exif("Exif.GPSInfo.GPSLatitude", latitude);
    if (!longitudeRef.empty()) tags.Exif("Exif.GPSInfo.GPSLongitudeRef", longitudeRef);
    if (!longitude.empty()) tags.Exif("Exif.GPSInfo.GPSLongitude", longitude);
    return tags;
}

TEST_F(MetadataTest, KeysFollowTheRecordFields) {
    // One key per field, kFieldCount in all. The xxxx prefix marks the four fields taken from the
    // file itself rather than from metadata.
    ASSERT_EQ(keys_.size(), static_cast<size_t>(kFieldCount));
    const struct {
        int field;
        const char* key;
    } cases[] = {
        {FieldPathname, "xxxx.Pathname"},
        {FieldFileTime, "xxxx.FileDTM"},
        {FieldFileSize, "xxxx.FileSize"},
        {FieldImageSize, "xxxx.ImageSize"},
        {FieldTitle, "Iptc.Application2.Headline"},
        {FieldKeywords, "Iptc.Application2.Keywords"},
        {FieldCity, "Iptc.Application2.City"},
        {FieldCopyright, "Iptc.Application2.Copyright"},
        {11, "Exiv2::make"},
        {15, "Exif.Photo.DateTimeOriginal"},
        {FieldOrientation, "Exiv2::orientation"},
        {37, "Exif.NikonCb2b.WB_RGGBLevels"},
        {FieldGpsVersion, "Exif.GPSInfo.GPSVersionID"},
        {FieldGpsLatitude, "Exif.GPSInfo.GPSLatitude"},
        {FieldGpsLongitude, "Exif.GPSInfo.GPSLongitude"},
        {FieldGpsMapDatum, "Exif.GPSInfo.GPSMapDatum"},
    };
    for (const auto& c : cases) EXPECT_EQ(keys_[c.field], c.key) << "field " << c.field;

    // The four counts add to 48, the whole record, so every key has exactly one of these prefixes.
    int pseudo = 0, iptc = 0, finders = 0, exif = 0;
    for (const std::string& key : keys_) {
        const std::string kind = key.substr(0, 4);
        pseudo += kind == "xxxx";
        iptc += kind == "Iptc";
        finders += kind == "Exiv";
        exif += kind == "Exif";
    }
    EXPECT_EQ(pseudo, 4);
    EXPECT_EQ(iptc, 7);
    EXPECT_EQ(finders, 22);
    EXPECT_EQ(exif, 15);
}

// With no metadata the read still succeeds. The four file fields come from the file and its pixel
// size, written as width x height. Every field from FieldTitle on is empty.
TEST_F(MetadataTest, ImageWithoutMetadataHasOnlyFileFieldsAndSize) {
    const std::string path = PathOf("plain.jpg");
    ASSERT_TRUE(fixtures::WriteJpeg(path, 64, 48));
    struct stat st {};
    ASSERT_EQ(stat(path.c_str(), &st), 0);

    const Reading reading = Read(path);
    EXPECT_EQ(reading.result, 1);
    EXPECT_EQ(reading.warning, "");
    EXPECT_EQ(reading.values[FieldPathname], path);
    EXPECT_EQ(reading.values[FieldFileTime], FileTimeText(st));
    EXPECT_EQ(reading.values[FieldFileSize], std::to_string(st.st_size));
    EXPECT_EQ(reading.values[FieldImageSize], "64 x 48");
    for (int field = FieldTitle; field < kFieldCount; ++field) {
        EXPECT_EQ(reading.values[field], "") << "field " << field;
    }
}

TEST_F(MetadataTest, PixelSizeOfEachFormat) {
    const std::string jpeg = PathOf("grey.jpg"), png = PathOf("small.png"),
                      tiff = PathOf("scan.tif");
    ASSERT_TRUE(fixtures::WriteJpeg(jpeg, 33, 17, 1, 1));
    ASSERT_TRUE(fixtures::WritePng(png, 20, 10));
    ASSERT_TRUE(fixtures::WriteTiff(tiff, 12, 34));
    // The tag makes sure a TIFF that carries metadata still gives its pixel size.
    ASSERT_TRUE(fixtures::AddTags(tiff, ImageTags().Exif("Exif.Image.Make", "Scanner")));
    const struct {
        std::string path;
        const char* size;
    } cases[] = {{jpeg, "33 x 17"}, {png, "20 x 10"}, {tiff, "12 x 34"}};
    for (const auto& c : cases) {
        const Reading reading = Read(c.path);
        EXPECT_EQ(reading.result, 1) << c.path;
        EXPECT_EQ(reading.values[FieldImageSize], c.size) << c.path;
    }
    // Field 11 is keyed Exiv2::make and is filled here from the TIFF's Make tag.
    EXPECT_EQ(Read(tiff).values[11], "Scanner");
}

// Texts are Exiv2's printed values, trimmed at both ends: the padded Make, the tab after the
// model, and the headline's space and newline all go. Traced: FNumber 28/10 prints F2.8,
// ExposureTime 1/125 prints 1/125 s, FocalLength 50/1 prints 50.0 mm, and Flash 16 prints No,
// compulsory. Urgency fills FieldRanking.
TEST_F(MetadataTest, CameraAndCaptionFieldsAsExiv2PrintsThemTrimmed) {
    ImageTags tags;
    tags.Exif("Exif.Image.Make", "  OLYMPUS IMAGING CORP.  ")
        .Exif("Exif.Image.Model", "E-M5\t")
        .Exif("Exif.Image.Orientation", "6")
        .Exif("Exif.Photo.DateTimeOriginal", "2021:06:05 14:03:22")
        .Exif("Exif.Photo.ExposureTime", "1/125")
        .Exif("Exif.Photo.FNumber", "28/10")
        .Exif("Exif.Photo.ISOSpeedRatings", "200")
        .Exif("Exif.Photo.FocalLength", "50/1")
        .Exif("Exif.Photo.ExposureBiasValue", "-1/3")
        .Exif("Exif.Photo.Flash", "16");
    tags.Iptc("Iptc.Application2.Headline", " Lake at dawn\n")
        .Iptc("Iptc.Application2.Urgency", "3")
        .Iptc("Iptc.Application2.City", "Zurich")
        .Iptc("Iptc.Application2.City", "Bern")
        .Iptc("Iptc.Application2.ProvinceState", "Zurich")
        .Iptc("Iptc.Application2.CountryName", "Switzerland")
        .Iptc("Iptc.Application2.Copyright", "A. Photographer | 2021");
    const Reading reading = Read(TaggedJpeg("camera.jpg", tags));
    EXPECT_EQ(reading.result, 1);

    const struct {
        int field;
        const char* text;
    } cases[] = {
        {FieldImageSize, "64 x 48"},
        {FieldTitle, "Lake at dawn"},
        {FieldRanking, "3"},
        {FieldCity, "Zurich"},  // the first of two entries
        {FieldState, "Zurich"},
        {FieldCountry, "Switzerland"},
        {FieldCopyright, "A. Photographer | 2021"},
        {11, "OLYMPUS IMAGING CORP."},
        {12, "E-M5"},
        {15, "2021:06:05 14:03:22"},
        {16, "200"},
        {17, "1/125 s"},
        {18, "F2.8"},
        {19, "-1/3 EV"},
        {20, "50.0 mm"},
        {23, "No, compulsory"},
        {FieldOrientation, "right, top"},
    };
    for (const auto& c : cases) EXPECT_EQ(reading.values[c.field], c.text) << "field " << c.field;
    EXPECT_EQ(reading.values[FieldKeywords], "");
    EXPECT_EQ(reading.values[13], "");  // no serial number
}

// Thumbnails are turned by these exact texts, so their wording is pinned for the four unmirrored
// orientations.
TEST_F(MetadataTest, OrientationTextsThatThumbnailsTurnBy) {
    const struct {
        const char* value;
        const char* text;
    } cases[] = {
        {"1", "top, left"}, {"3", "bottom, right"}, {"6", "right, top"}, {"8", "left, bottom"}};
    for (const auto& c : cases) {
        const std::string path = TaggedJpeg(std::string("orientation") + c.value + ".jpg",
                                            ImageTags().Exif("Exif.Image.Orientation", c.value));
        EXPECT_EQ(Read(path).values[FieldOrientation], c.text) << c.value;
    }
}

// Entries are joined by commas in tag order with no space added, and only the joined text is
// trimmed. So lead loses its leading space, end loses its trailing one, and mid keeps its own. An
// empty keyword still leaves its comma.
TEST_F(MetadataTest, KeywordsJoinedInOrderAndOnlyTheWholeTextTrimmed) {
    const struct {
        Strings keywords;
        const char* text;
    } cases[] = {
        {{"a", "b", "c"}, "a,b,c"},
        {{"solo"}, "solo"},
        {{" lead", "mid ", " end "}, "lead,mid , end"},
        {{"a", "", "b"}, "a,,b"},
    };
    int n = 0;
    for (const auto& c : cases) {
        ImageTags tags;
        tags.Iptc("Iptc.Application2.Headline", "Title");
        for (const std::string& keyword : c.keywords) {
            tags.Iptc("Iptc.Application2.Keywords", keyword);
        }
        // Each case needs its own file name, as all cases share one folder.
        const Reading reading = Read(TaggedJpeg("keywords" + std::to_string(n++) + ".jpg", tags));
        EXPECT_EQ(reading.values[FieldKeywords], c.text);
        EXPECT_EQ(reading.values[FieldTitle], "Title");
    }
}

// Regression: IPTC texts in Latin-1 without a character-set declaration, or under a Latin-1
// declaration, went into the catalogue raw, so it was not UTF-8 there.
TEST_F(MetadataTest, IptcTextIsReadAsUtf8WhateverSetItIsIn) {
    // Without a declaration each value is judged alone: valid UTF-8 stays as it is and anything
    // else is read as Latin-1. So the cut sequence Z\xc3 becomes Z followed by the UTF-8 form of
    // that byte. Under kUtf8 the bytes are kept raw, even the Latin-1 keyword. Under kLatin1, and
    // under the third declaration in the table, every byte is converted, even bytes that already
    // form UTF-8.
    constexpr const char* kUtf8 = "\x1b%G";
    constexpr const char* kLatin1 = "\x1b.A";
    const struct {
        const char* name;
        const char* stored;       // the bytes in the file
        const char* declaration;  // the file's character-set declaration, if any
        const char* read;
        const char* latin1Keyword;  // how the keyword "Caf\xe9" reads
    } cases[] = {
        {"latin1", "J\xfcrgen M\xfcller", nullptr, "Jürgen Müller", "Café"},
        {"utf8", "Jürgen Müller", nullptr, "Jürgen Müller", "Café"},
        {"ascii", "Juergen", nullptr, "Juergen", "Café"},
        {"declared", "Jürgen Müller", kUtf8, "Jürgen Müller", "Caf\xe9"},
        {"cut-utf8", "Z\xc3", nullptr, "Z\xc3\x83", "Café"},
        {"declared-latin1", "J\xfcrgen M\xfcller", kLatin1, "Jürgen Müller", "Café"},
        // Under a Latin-1 declaration every byte is a Latin-1 character.
        {"declared-latin1-like-utf8", "\xc3\xa9", kLatin1, "Ã©", "Café"},
        {"declared-latin1-g1", "J\xfcrgen", "\x1b-A", "Jürgen", "Café"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ImageTags tags;
        if (c.declaration) tags.Iptc("Iptc.Envelope.CharacterSet", c.declaration);
        tags.Iptc("Iptc.Application2.Headline", c.stored)
            .Iptc("Iptc.Application2.City", c.stored)
            .Iptc("Iptc.Application2.Keywords", "Caf\xe9")
            .Iptc("Iptc.Application2.Keywords", c.stored);
        const Reading reading = Read(TaggedJpeg(std::string(c.name) + ".jpg", tags));
        EXPECT_EQ(reading.values[FieldTitle], c.read);
        EXPECT_EQ(reading.values[FieldCity], c.read);
        // Each keyword on its own: a Latin-1 one beside another.
        EXPECT_EQ(reading.values[FieldKeywords], std::string(c.latin1Keyword) + "," + c.read);
    }
}

// Degrees, minutes and seconds become decimal degrees with eight places. Traced: 47 + 22/60 +
// 31.5/3600 = 47.37541667 and 8 + 32/60 + 12.34/3600 = 8.53676111. S and W, in either case, make
// them negative. Two components, a zero denominator or a 0/0 value give an empty text, and each
// coordinate fails on its own.
TEST_F(MetadataTest, GpsCoordinatesBecomeSignedDecimalDegrees) {
    const char* const lat = "47/1 22/1 3150/100";
    const char* const lon = "8/1 32/1 1234/100";
    const struct {
        const char* latitudeRef;
        const char* latitude;
        const char* longitudeRef;
        const char* longitude;
        const char* latitudeText;
        const char* longitudeText;
    } cases[] = {
        {"S", lat, "E", lon, "-47.37541667", "8.53676111"},
        {"N", lat, "W", lon, "47.37541667", "-8.53676111"},
        {"s", lat, "w", lon, "-47.37541667", "-8.53676111"},  // Exiv2 prints "(s)", "(w)"
        // Malformed or missing coordinates give "" rather than a made-up number.
        {"N", "47/1 22/1", "E", lon, "", "8.53676111"},
        {"N", lat, "E", "8/1 32/0 1234/100", "47.37541667", ""},
        {"N", "0/0 0/0 0/0", "E", lon, "", "8.53676111"},
        {"N", "", "E", lon, "", "8.53676111"},
    };
    int n = 0;
    for (const auto& c : cases) {
        const std::string path =
            TaggedJpeg("gps" + std::to_string(n++) + ".jpg",
                       GpsTags(c.latitudeRef, c.latitude, c.longitudeRef, c.longitude));
        const Reading reading = Read(path);
        EXPECT_EQ(reading.result, 1);
        EXPECT_EQ(reading.values[FieldGpsLatitude], c.latitudeText) << c.latitude;
        EXPECT_EQ(reading.values[FieldGpsLongitude], c.longitudeText) << c.longitude;
    }
}

TEST_F(MetadataTest, GpsFieldsOtherThanCoordinatesKeepExiv2Texts) {
    ImageTags tags = GpsTags("S", "47/1 22/1 3150/100", "E", "8/1 32/1 1234/100");
    tags.Exif("Exif.GPSInfo.GPSAltitudeRef", "0")
        .Exif("Exif.GPSInfo.GPSAltitude", "123/1")
        .Exif("Exif.GPSInfo.GPSImgDirectionRef", "T")
        .Exif("Exif.GPSInfo.GPSMapDatum", "WGS-84 ");
    const Reading reading = Read(TaggedJpeg("gps.jpg", tags));
    EXPECT_EQ(GpsFields(reading),
              (Strings{"2.2.0.0", "South", "-47.37541667", "East", "8.53676111", "Above sea level",
                       "123 m", "True direction", "", "WGS-84"}));
}

// Without the version tag, or without the longitude reference, every GPS field is emptied, even
// the map datum that was set. Non-GPS fields such as the Make still read.
TEST_F(MetadataTest, GpsWithoutVersionOrReferenceClearsAllGpsFields) {
    ImageTags noVersion;
    noVersion.Exif("Exif.GPSInfo.GPSLatitudeRef", "N")
        .Exif("Exif.GPSInfo.GPSLatitude", "47/1 22/1 3150/100")
        .Exif("Exif.GPSInfo.GPSLongitudeRef", "E")
        .Exif("Exif.GPSInfo.GPSLongitude", "8/1 32/1 1234/100")
        .Exif("Exif.GPSInfo.GPSMapDatum", "WGS-84")
        .Exif("Exif.Image.Make", "Canon");
    ImageTags noLongitudeRef = GpsTags("N", "47/1 22/1 3150/100", "", "8/1 32/1 1234/100");
    noLongitudeRef.Exif("Exif.GPSInfo.GPSMapDatum", "WGS-84");

    // One empty text for each GPS field.
    const Strings empty(kFieldCount - FieldGpsVersion, "");
    const Reading withoutVersion = Read(TaggedJpeg("noversion.jpg", noVersion));
    EXPECT_EQ(GpsFields(withoutVersion), empty);
    EXPECT_EQ(withoutVersion.values[11], "Canon");
    EXPECT_EQ(GpsFields(Read(TaggedJpeg("noref.jpg", noLongitudeRef))), empty);
}

// Both files give result 0 and a warning that starts with Exiv2 Error: and ends with the path. The
// three file fields still come from stat, and everything from the image size on is empty.
TEST_F(MetadataTest, UnreadableFileGivesWarningAndEmptyMetadata) {
    const std::string garbage = PathOf("x.jpg");
    const std::string empty = PathOf("empty.jpg");
    std::string bytes;
    // A fixed byte pattern, so every run reads the same bytes.
    for (int i = 0; i < 4096; ++i) bytes += static_cast<char>((i * 7919 + 13) % 251);
    ASSERT_TRUE(fixtures::WriteFile(garbage, bytes));
    ASSERT_TRUE(fixtures::WriteFile(empty, ""));

    for (const std::string& path : {garbage, empty}) {
        struct stat st {};
        ASSERT_EQ(stat(path.c_str(), &st), 0);
        const Reading reading = Read(path);
        EXPECT_EQ(reading.result, 0) << path;
        EXPECT_EQ(reading.warning.rfind("Exiv2 Error: ", 0), 0u) << reading.warning;
        const std::string tail = " File: " + path;
        ASSERT_GE(reading.warning.size(), tail.size());
        EXPECT_EQ(reading.warning.substr(reading.warning.size() - tail.size()), tail);
        EXPECT_EQ(reading.values[FieldPathname], path);
        EXPECT_EQ(reading.values[FieldFileTime], FileTimeText(st));
        EXPECT_EQ(reading.values[FieldFileSize], FileSizeText(st));
        for (int field = FieldImageSize; field < kFieldCount; ++field) {
            EXPECT_EQ(reading.values[field], "") << path << " field " << field;
        }
    }
}

// Another program rewriting a TIFF in place while it is read (a save over it, cp, rsync
// --inplace): cutting pages off under a mapping would end the process with SIGBUS. The read
// must instead end with some result for this one file.
TEST_F(MetadataTest, TiffRewrittenWhileReadCostsOnlyItsOwnRecord) {
    // The file is well over 512 KiB with its directory at the end, so a cut-short copy lacks it.
    // The rewriter truncates and rewrites the file in a loop. Each of the 300 reads must still
    // return a full set of values, and a failed read must carry an Exiv2 warning.
    const std::string path = PathOf("big.tif");
    ASSERT_TRUE(fixtures::WriteTiff(path, 640, 480, 3));  // its directory sits at the end
    const std::string whole = test::ReadFileBytes(path);
    ASSERT_GT(whole.size(), 512u * 1024u);
    struct stat st {};
    ASSERT_EQ(stat(path.c_str(), &st), 0);

    std::atomic<bool> stop{false};
    std::thread rewriter([&] {
        int fd = ::open(path.c_str(), O_WRONLY | O_CLOEXEC);
        // A failed ASSERT here ends only this thread's lambda, not the test.
        ASSERT_GE(fd, 0);
        for (size_t round = 0; !stop; ++round) {
            // Truncating to between 0 and 6 pages of 4096 bytes leaves far less than the whole
            // file, so a read can meet a file shorter than it was a moment before.
            ASSERT_EQ(::ftruncate(fd, static_cast<off_t>(round % 7) * 4096), 0);
            ASSERT_EQ(::pwrite(fd, whole.data(), whole.size(), 0),
                      static_cast<ssize_t>(whole.size()));
        }
        ::close(fd);
    });
    int whole_reads = 0;
    for (int i = 0; i < 300; ++i) {
        Reading reading;
        reading.result = ReadImageMetadata(path, st, keys_, reading.values, reading.warning);
        ASSERT_EQ(reading.values.size(), keys_.size());
        if (reading.result == 1) ++whole_reads;
        else EXPECT_EQ(reading.warning.rfind("Exiv2 Error: ", 0), 0u) << reading.warning;
    }
    stop = true;
    rewriter.join();
    // After the rewriter stops, the file is whole again and reads normally.
    EXPECT_EQ(Read(path).values[FieldImageSize], "640 x 480");
}

// The sequential readings are the reference. Every thread reads every path once, starting t * 5
// paths in, so different threads read different files at the same moment. Each thread appends only
// to its own results vector.
TEST_F(MetadataTest, ConcurrentReadsGiveTheSameTextsAsSequentialOnes) {
    const std::string root = PathOf("demo");
    // MakeDemoCollection reports how many files it wrote, and 30 are needed.
    ASSERT_EQ(fixtures::MakeDemoCollection(root, 30, 5), 30);
    Strings paths;
    for (const auto& entry : std::filesystem::recursive_directory_iterator(root)) {
        if (entry.is_regular_file()) paths.push_back(entry.path().string());
    }
    paths.push_back(PathOf("notanimage.jpg"));  // the error path runs concurrently too
    ASSERT_TRUE(fixtures::WriteFile(paths.back(), "not an image"));

    std::vector<Reading> expected;
    for (const std::string& path : paths) expected.push_back(Read(path));

    constexpr int kThreads = 6;
    std::vector<std::vector<Reading>> results(kThreads);
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
            // Each thread starts at a different file, so different files are read at once.
            for (size_t i = 0; i < paths.size(); ++i) {
                // With 31 paths, thread 2 starts at path 10 and wraps back to path 0 after path
                // 30.
                const std::string& path = paths[(i + t * 5) % paths.size()];
                struct stat st {};
                stat(path.c_str(), &st);
                Reading reading;
                reading.result =
                    ReadImageMetadata(path, st, keys_, reading.values, reading.warning);
                results[t].push_back(std::move(reading));
            }
        });
    }
    for (std::thread& thread : threads) thread.join();

    for (int t = 0; t < kThreads; ++t) {
        for (size_t i = 0; i < paths.size(); ++i) {
            // The same index formula picks the reference reading for each position.
            const Reading& want = expected[(i + t * 5) % paths.size()];
            const Reading& got = results[t][i];
            EXPECT_EQ(got.result, want.result);
            EXPECT_EQ(got.values, want.values);
            EXPECT_EQ(got.warning, want.warning);
        }
    }
    // The collection is worth comparing: most files carry camera and place texts.
    int withMake = 0, withGps = 0;
    for (const Reading& reading : expected) {
        withMake += !reading.values[11].empty();
        withGps += !reading.values[FieldGpsLatitude].empty();
    }
    EXPECT_GE(withMake, 25);
    EXPECT_GE(withGps, 5);
}

}  // namespace
}  // namespace lum
