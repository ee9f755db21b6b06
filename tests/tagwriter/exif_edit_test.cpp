// The append-only Exif edit on small TIFF blocks laid out as cameras lay them out, in both
// byte orders: every original byte stays at its offset, and Exiv2 and exiftool read the
// edited entries and everything else as before. Blocks it cannot follow, or results too
// large for a JPEG segment, are refused.
#include "tagwriter/exif_edit.h"

#include <gtest/gtest.h>

#include <exiv2/exiv2.hpp>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "tagwriter/exiv2_tags.h"
#include "tests/support/fixtures.h"
#include "tests/support/tag_runs.h"
#include "tests/support/test_util.h"

namespace lum::tagwriter {
namespace {

// Bytes in one byte order.
struct Endian {
    bool little;
    std::string U16(uint32_t v) const {
        return little ? std::string{char(v), char(v >> 8)} : std::string{char(v >> 8), char(v)};
    }
    std::string U32(uint32_t v) const {
        return little ? U16(v & 0xffff) + U16(v >> 16) : U16(v >> 16) + U16(v & 0xffff);
    }
};

// An entry whose value is inline (4 bytes, left-aligned) or at an offset.
struct Raw {
    uint16_t tag, type;
    uint32_t count;
    std::string inlineValue;  // used when it is not empty
    uint32_t offset = 0;
};

std::string Ifd(const Endian& e, const std::vector<Raw>& entries, uint32_t next) {
    std::string out = e.U16(static_cast<uint32_t>(entries.size()));
    for (const Raw& entry : entries) {
        out += e.U16(entry.tag) + e.U16(entry.type) + e.U32(entry.count);
        out += entry.inlineValue.empty()
                   ? e.U32(entry.offset)
                   : entry.inlineValue + std::string(4 - entry.inlineValue.size(), '\0');
    }
    return out + e.U32(next);
}

constexpr const char* kMake = "Testcam";            // 8 bytes with its NUL
constexpr const char* kOldOwner = "(c) Old owner";  // 14 bytes

std::string Rational(const Endian& e, uint32_t n, uint32_t d) { return e.U32(n) + e.U32(d); }

// A camera's block: values first, then IFD0 (Make, Orientation, Copyright when asked, the Exif
// and GPS pointers), the Exif IFD with the ISO and a maker note whose offsets count from where it
// lies, the GPS IFD when asked, IFD1 (thumbnail resolution). makeSize pads Make to grow the block.
std::string CameraBlock(bool little, bool copyright, bool gps, size_t makeSize = 8) {
    const Endian e{little};
    std::string make(kMake);
    make.resize(makeSize - 1, ' ');
    make += '\0';
    const uint32_t makeAt = 8;
    const uint32_t ownerAt = makeAt + static_cast<uint32_t>(make.size());
    const uint32_t noteAt = ownerAt + 14;
    const std::string note = "NOTE" + e.U16(1) + e.U16(7) + e.U32(noteAt + 16) +
                             std::string("inner!\0\0", 8) + std::string(4, 'x');  // 24 bytes
    const uint32_t latitudeAt = noteAt + static_cast<uint32_t>(note.size());
    const uint32_t resolutionAt = latitudeAt + 24;
    const uint32_t ifd0At = resolutionAt + 8;
    std::vector<Raw> ifd0 = {{0x010f, 2, static_cast<uint32_t>(make.size()), "", makeAt},
                             {0x0112, 3, 1, e.U16(1)}};
    if (copyright) ifd0.push_back({0x8298, 2, 14, "", ownerAt});
    ifd0.push_back({0x8769, 4, 1, ""});
    if (gps) ifd0.push_back({0x8825, 4, 1, ""});
    const uint32_t exifAt = ifd0At + 2 + 12 * static_cast<uint32_t>(ifd0.size()) + 4;
    const uint32_t gpsAt = exifAt + 2 + 2 * 12 + 4;
    const uint32_t ifd1At = gpsAt + (gps ? 2 + 3 * 12 + 4 : 0);
    for (Raw& entry : ifd0) {
        if (entry.tag == 0x8769) entry.offset = exifAt;
        if (entry.tag == 0x8825) entry.offset = gpsAt;
    }
    std::string block =
        (little ? std::string("II") : std::string("MM")) + e.U16(42) + e.U32(ifd0At);
    block += make + kOldOwner + std::string(1, '\0') + note;
    block += Rational(e, 47, 1) + Rational(e, 22, 1) + Rational(e, 3150, 100);
    block += Rational(e, 72, 1);
    block += Ifd(e, ifd0, ifd1At);
    block += Ifd(
        e,
        {{0x8827, 3, 1, e.U16(200)}, {0x927c, 7, static_cast<uint32_t>(note.size()), "", noteAt}},
        0);
    if (gps)
        block += Ifd(e,
                     {{0x0000, 1, 4, std::string("\2\2\0\0", 4)},
                      {0x0001, 2, 2, "N"},
                      {0x0002, 5, 3, "", latitudeAt}},
                     0);
    block += Ifd(e, {{0x011a, 5, 1, "", resolutionAt}}, 0);
    return block;
}

IfdEntry Ascii(uint16_t tag, const std::string& text) {
    return {tag, 2, static_cast<uint32_t>(text.size() + 1), text + '\0'};
}

// The configured position as the writer passes it: written in the block's byte order.
std::vector<IfdEntry> SouthPosition(bool little) {
    const Endian e{little};
    return {{0x0000, 1, 4, std::string("\2\2\0\0", 4)},
            Ascii(0x0001, "S"),
            {0x0002, 5, 3, Rational(e, 33, 1) + Rational(e, 51, 1) + Rational(e, 2452, 100)},
            Ascii(0x0012, "WGS-84")};
}

// The block in a small JPEG, as the writer stores it.
std::string InJpeg(const std::string& tiff) {
    const std::string& jpeg = fixtures::TinyJpegBytes();
    const size_t length = 2 + 6 + tiff.size();
    return jpeg.substr(0, 2) + "\xff\xe1" + char(length >> 8) + char(length & 0xff) +
           std::string("Exif\0\0", 6) + tiff + jpeg.substr(2);
}

// Exiv2's reading of a JPEG's Exif: key to value text.
std::map<std::string, std::string> Exiv2Reads(const std::string& jpeg) {
    std::map<std::string, std::string> entries;
    auto image = Exiv2::ImageFactory::open(reinterpret_cast<const Exiv2::byte*>(jpeg.data()),
                                           static_cast<long>(jpeg.size()));
    image->readMetadata();
    for (const Exiv2::Exifdatum& entry : image->exifData()) entries[entry.key()] = entry.toString();
    return entries;
}

class ExifEditTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() { InitialiseExiv2(); }
    test::ScopedTempDir dir_{"exif_edit_test"};
};

TEST_F(ExifEditTest, EditsLandBesideTheOriginalBytesAndReadAsMeant) {
    enum Gps { kNoGps, kNorth, kSouth };
    struct Case {
        const char* name;
        bool hadCopyright;
        bool hadGps;
        bool setCopyright;
        std::optional<std::string> copyright;
        bool setGps;
        bool writePosition;  // else the GPS IFD goes
        std::optional<std::string> copyrightRead;
        Gps gpsRead;
    };
    const Case cases[] = {
        {"replace copyright", true, true, true, "(c) Ann Lee", false, false, "(c) Ann Lee", kNorth},
        {"add copyright", false, false, true, "(c) Ann Lee", false, false, "(c) Ann Lee", kNoGps},
        {"short copyright inline", false, false, true, "Ann", false, false, "Ann", kNoGps},
        {"remove copyright", true, true, true, std::nullopt, false, false, std::nullopt, kNorth},
        {"add position", true, false, false, std::nullopt, true, true, kOldOwner, kSouth},
        {"replace position", false, true, false, std::nullopt, true, true, std::nullopt, kSouth},
        {"remove position", true, true, false, std::nullopt, true, false, kOldOwner, kNoGps},
        {"both at once", true, true, true, "(c) Ann Lee", true, true, "(c) Ann Lee", kSouth},
    };
    const bool exiftool = !test::ExiftoolPath().empty();
    for (const bool little : {true, false}) {
        for (const Case& c : cases) {
            SCOPED_TRACE(std::string(c.name) + (little ? " II" : " MM"));
            const std::string block = CameraBlock(little, c.hadCopyright, c.hadGps);
            ExifBlockEdit edit;
            edit.setCopyright = c.setCopyright;
            if (c.copyright) edit.copyright = Ascii(0x8298, *c.copyright);
            edit.setGps = c.setGps;
            if (c.writePosition) edit.gps = SouthPosition(little);
            std::string out;
            std::string error;
            ASSERT_TRUE(AppendExifEdit(block, edit, kMaxJpegExifBlock, out, error)) << error;

            // Nothing moved: only the header's IFD0 offset changed, to an even offset past
            // the old block, and an old position became zeros where it lay.
            ASSERT_GT(out.size(), block.size());
            EXPECT_EQ(out.substr(0, 4), block.substr(0, 4));
            const bool wiped = c.setGps && c.hadGps;
            if (!wiped) {
                EXPECT_EQ(out.substr(8, block.size() - 8), block.substr(8));
            }
            for (size_t at = 8; wiped && at < block.size(); ++at)
                ASSERT_TRUE(out[at] == block[at] || out[at] == '\0') << at;
            const Endian e{little};
            const std::string oldLatitude =
                Rational(e, 47, 1) + Rational(e, 22, 1) + Rational(e, 3150, 100);
            EXPECT_EQ(out.find(oldLatitude) != std::string::npos, !wiped);
            const std::string newIfd0 = out.substr(4, 4);
            bool placed = false;
            for (size_t at = block.size(); at < out.size() && !placed; at += 2)
                placed = newIfd0 == e.U32(static_cast<uint32_t>(at));
            EXPECT_TRUE(placed) << "IFD0 is not at an even offset after the old block";

            const std::string before = InJpeg(block);
            const std::string after = InJpeg(out);
            std::map<std::string, std::string> read = Exiv2Reads(after);
            std::map<std::string, std::string> was = Exiv2Reads(before);
            EXPECT_EQ(read["Exif.Image.Make"], kMake);
            EXPECT_EQ(read["Exif.Image.Orientation"], "1");
            EXPECT_EQ(read["Exif.Photo.ISOSpeedRatings"], "200");
            EXPECT_EQ(read["Exif.Photo.MakerNote"], was["Exif.Photo.MakerNote"]);
            EXPECT_EQ(read["Exif.Thumbnail.XResolution"], "72/1");
            EXPECT_EQ(read.count("Exif.Image.Copyright")
                          ? std::optional(read["Exif.Image.Copyright"])
                          : std::nullopt,
                      c.copyrightRead);
            const char* latitudeRef = c.gpsRead == kNoGps ? "" : c.gpsRead == kNorth ? "N" : "S";
            EXPECT_EQ(read["Exif.GPSInfo.GPSLatitudeRef"], latitudeRef);
            if (c.gpsRead == kSouth) {
                EXPECT_EQ(read["Exif.GPSInfo.GPSLatitude"], "33/1 51/1 2452/100");
                EXPECT_EQ(read["Exif.GPSInfo.GPSMapDatum"], "WGS-84");
            }
            if (c.gpsRead == kNoGps) {
                EXPECT_EQ(read.count("Exif.Image.GPSTag"), 0u);
            }

            if (!exiftool) continue;
            const std::string beforePath = (dir_.path() / "before.jpg").string();
            const std::string afterPath = (dir_.path() / "after.jpg").string();
            ASSERT_TRUE(fixtures::WriteFile(beforePath, before));
            ASSERT_TRUE(fixtures::WriteFile(afterPath, after));
            auto entriesBefore = test::ExiftoolEntries(beforePath);
            auto entriesAfter = test::ExiftoolEntries(afterPath);
            ASSERT_FALSE(entriesAfter.empty());
            const auto value = [](std::map<std::string, std::vector<std::string>>& entries,
                                  const std::string& key) -> std::optional<std::string> {
                const auto found = entries.find(key);
                if (found == entries.end()) return std::nullopt;
                return found->second.empty() ? "" : found->second.front();
            };
            EXPECT_EQ(value(entriesAfter, "IFD0:Copyright"), c.copyrightRead);
            EXPECT_EQ(value(entriesAfter, "GPS:GPSLatitudeRef"),
                      c.gpsRead == kNoGps   ? std::nullopt
                      : c.gpsRead == kNorth ? std::optional<std::string>("North")
                                            : std::optional<std::string>("South"));
            // Every other entry reads the same; the edited ones were checked above.
            for (auto* entries : {&entriesBefore, &entriesAfter}) {
                entries->erase("IFD0:Copyright");
                for (auto it = entries->begin(); it != entries->end();)
                    it = it->first.starts_with("GPS:") ? entries->erase(it) : std::next(it);
            }
            EXPECT_EQ(entriesAfter, entriesBefore);
            const auto warnings = test::Exiftool({"-validate", "-warning", "-a"}, afterPath);
            const auto warningsBefore = test::Exiftool({"-validate", "-warning", "-a"}, beforePath);
            EXPECT_EQ(warnings, warningsBefore);
        }
    }
}

TEST_F(ExifEditTest, ResultsLargerThanAJpegSegmentAreRefused) {
    ExifBlockEdit edit;
    edit.setCopyright = true;
    edit.copyright = Ascii(0x8298, "(c) Ann Lee");
    for (const bool little : {true, false}) {
        SCOPED_TRACE(little ? "II" : "MM");
        // A block that fits a segment by itself but not once the edit is appended.
        const std::string block = CameraBlock(little, true, true, 65270);
        ASSERT_LE(block.size(), kMaxJpegExifBlock);
        std::string out;
        std::string error;
        EXPECT_FALSE(AppendExifEdit(block, edit, kMaxJpegExifBlock, out, error));
        EXPECT_NE(error.find("bytes a JPEG segment holds"), std::string::npos) << error;
        EXPECT_TRUE(out.empty());
        // The bound is exact: a result of just the bound's size is taken.
        ASSERT_TRUE(AppendExifEdit(block, edit, 1 << 20, out, error)) << error;
        const size_t size = out.size();
        EXPECT_TRUE(AppendExifEdit(block, edit, size, out, error)) << error;
        EXPECT_FALSE(AppendExifEdit(block, edit, size - 1, out, error));
    }
}

TEST_F(ExifEditTest, BlocksItCannotFollowAndEntriesThatDoNotFitAreRefused) {
    const std::string good = CameraBlock(true, true, true);
    const Endian e{true};
    const uint32_t ifd0 = static_cast<uint32_t>(good[4] & 0xff) | (good[5] & 0xff) << 8;
    std::string countPastEnd = good;
    countPastEnd.replace(ifd0, 2, e.U16(2000));
    ExifBlockEdit copyright;
    copyright.setCopyright = true;
    copyright.copyright = Ascii(0x8298, "(c) Ann Lee");
    ExifBlockEdit badType = copyright;
    badType.copyright->type = 14;
    ExifBlockEdit shortValue = copyright;
    shortValue.copyright->count = 40;
    ExifBlockEdit twice;
    twice.setGps = true;
    twice.gps = {Ascii(0x0001, "S"), Ascii(0x0001, "N")};
    struct Case {
        const char* name;
        std::string block;
        ExifBlockEdit edit;
        const char* error;
    };
    ExifBlockEdit noPosition;
    noPosition.setGps = true;
    // The GPS pointer is IFD0's fifth entry; the latitude the GPS directory's third.
    const size_t gpsPointer = ifd0 + 2 + 4 * 12 + 8;
    const uint32_t gps = static_cast<uint32_t>(good[gpsPointer] & 0xff) |
                         (good[gpsPointer + 1] & 0xff) << 8;
    std::string gpsPastEnd = good;
    gpsPastEnd.replace(gpsPointer, 4, e.U32(static_cast<uint32_t>(good.size() - 4)));
    std::string latitudePastEnd = good;
    latitudePastEnd.replace(gps + 2 + 2 * 12 + 8, 4, e.U32(static_cast<uint32_t>(good.size() - 8)));
    const Case cases[] = {
        {"GPS directory past the end", gpsPastEnd, noPosition, "GPS directory cannot be followed"},
        {"GPS value past the end", latitudePastEnd, noPosition,
         "GPS directory cannot be followed"},
        {"no TIFF header", "XX*\0" + good.substr(4), copyright, "no TIFF header"},
        {"truncated header", good.substr(0, 6), copyright, "no TIFF header"},
        {"IFD0 beyond the block", good.substr(0, 4) + e.U32(900000) + good.substr(8), copyright,
         "lies outside it"},
        {"IFD0 inside the header", good.substr(0, 4) + e.U32(4) + good.substr(8), copyright,
         "lies outside it"},
        {"IFD0 count past the end", countPastEnd, copyright, "runs past its end"},
        {"IFD0 cut short", good.substr(0, ifd0 + 20), copyright, "runs past its end"},
        {"unknown type", good, badType, "cannot hold"},
        {"value shorter than its count", good, shortValue, "cannot hold"},
        {"one GPS tag twice", good, twice, "two GPS entries"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::string out;
        std::string error;
        EXPECT_FALSE(AppendExifEdit(c.block, c.edit, kMaxJpegExifBlock, out, error));
        EXPECT_NE(error.find(c.error), std::string::npos) << error;
    }
}

// The writer's own check behind the edit: wiping an old position that shares its bytes with
// another entry's value (no camera writes that) would change that entry, so nothing is stored.
TEST_F(ExifEditTest, AWipeThatWouldReachAnotherEntryStoresNothing) {
    const Endian e{true};
    const std::string good = CameraBlock(true, true, true);
    const uint32_t ifd0 = static_cast<uint32_t>(good[4] & 0xff) | (good[5] & 0xff) << 8;
    const size_t gpsPointer = ifd0 + 2 + 4 * 12 + 8;
    const uint32_t gps = static_cast<uint32_t>(good[gpsPointer] & 0xff) |
                         (good[gpsPointer + 1] & 0xff) << 8;
    // The latitude moved 8 bytes on, over the thumbnail's resolution that follows it.
    const size_t latitude = gps + 2 + 2 * 12 + 8;
    std::string shared = good;
    shared.replace(latitude, 4,
                   e.U32((static_cast<uint32_t>(good[latitude] & 0xff) |
                          (good[latitude + 1] & 0xff) << 8) + 8));
    TagEdit edit;
    edit.gps = GpsAction::Remove;
    for (const auto& [block, stored] : {std::pair{good, true}, std::pair{shared, false}}) {
        std::string jpeg = InJpeg(block);
        std::string written;
        std::string error;
        const Rewrite result = RewriteTags(
            jpeg.data(), jpeg.size(), edit, {},
            [&](const char* bytes, size_t size) {
                written.assign(bytes, size);
                return true;
            },
            error);
        if (stored) {
            EXPECT_EQ(result, Rewrite::kStored) << error;
            EXPECT_EQ(Exiv2Reads(written).count("Exif.GPSInfo.GPSLatitude"), 0u);
            EXPECT_EQ(Exiv2Reads(written)["Exif.Image.Make"], kMake);
        } else {
            EXPECT_EQ(result, Rewrite::kFailed);
            EXPECT_EQ(error, "writing would change Exif entries the edit does not set");
            EXPECT_TRUE(written.empty());
        }
    }
}

}  // namespace
}  // namespace lum::tagwriter
