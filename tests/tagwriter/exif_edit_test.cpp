// The Exif edit on small TIFF blocks laid out as cameras lay them out, in both byte orders,
// and through the writer on made and real camera JPEGs: every byte the camera placed stays
// at its offset (old values wiped to zeros), repeated edits take the room of one, and Exiv2
// and exiftool read the edited entries and everything else as before. Blocks it cannot
// follow, wipes that would reach other data, or results too large for a JPEG segment are
// refused.
#include "tagwriter/exif_edit.h"

#include <gtest/gtest.h>

#include <exiv2/exiv2.hpp>
#include <filesystem>
#include <map>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "tagwriter/exiv2_tags.h"
#include "tagwriter/metadata_blocks.h"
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
// With thumbnail, IFD1 also points at a small JPEG after it; with wideIfd1, IFD1 holds more
// entries than IFD0, as some old cameras' do.
std::string CameraBlock(bool little, bool copyright, bool gps, size_t makeSize = 8,
                        bool thumbnail = false, bool wideIfd1 = false) {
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
    std::vector<Raw> ifd1;
    if (wideIfd1)
        ifd1 = {{0x0100, 3, 1, e.U16(8)}, {0x0101, 3, 1, e.U16(8)}, {0x0103, 3, 1, e.U16(6)},
                {0x0106, 3, 1, e.U16(6)}, {0x0115, 3, 1, e.U16(3)}};
    ifd1.push_back({0x011a, 5, 1, "", resolutionAt});
    if (wideIfd1) ifd1.push_back({0x0128, 3, 1, e.U16(2)});
    const std::string& jpeg = fixtures::TinyJpegBytes();
    const uint32_t thumbnailAt = ifd1At + 2 + 12 * static_cast<uint32_t>(ifd1.size() + 2) + 4;
    if (thumbnail) {
        ifd1.push_back({0x0201, 4, 1, e.U32(thumbnailAt)});
        ifd1.push_back({0x0202, 4, 1, e.U32(static_cast<uint32_t>(jpeg.size()))});
    }
    block += Ifd(e, ifd1, 0);
    if (thumbnail) block += jpeg;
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
            const bool wiped = (c.setGps && c.hadGps) || (c.setCopyright && c.hadCopyright);
            if (!wiped) {
                EXPECT_EQ(out.substr(8, block.size() - 8), block.substr(8));
            }
            for (size_t at = 8; wiped && at < block.size(); ++at)
                ASSERT_TRUE(out[at] == block[at] || out[at] == '\0') << at;
            const Endian e{little};
            const std::string oldLatitude =
                Rational(e, 47, 1) + Rational(e, 22, 1) + Rational(e, 3150, 100);
            EXPECT_EQ(out.find(oldLatitude) != std::string::npos, !(c.setGps && c.hadGps));
            // A replaced or removed copyright cannot be read from the bytes either.
            EXPECT_EQ(out.find(kOldOwner) != std::string::npos,
                      !(c.hadCopyright && c.setCopyright));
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
            EXPECT_EQ(error,
                      "the Exif block's old position shares its bytes with a value of IFD1, so "
                      "it could not be wiped");
            EXPECT_TRUE(written.empty());
        }
    }
}

// The 16 and 32-bit numbers at at, in the block's byte order.
uint32_t U16At(const std::string& block, size_t at) {
    const auto byte = [&](size_t i) { return static_cast<uint32_t>(block[at + i] & 0xff); };
    return block[0] == 'I' ? byte(0) | byte(1) << 8 : byte(1) | byte(0) << 8;
}
uint32_t U32At(const std::string& block, size_t at) {
    return block[0] == 'I' ? U16At(block, at) | U16At(block, at + 2) << 16
                           : U16At(block, at + 2) | U16At(block, at) << 16;
}

// The entry of tag in the directory at ifd.
size_t EntryOf(const std::string& block, size_t ifd, uint16_t tag) {
    for (size_t i = 0; i < U16At(block, ifd); ++i)
        if (U16At(block, ifd + 2 + 12 * i) == tag) return ifd + 2 + 12 * i;
    ADD_FAILURE() << "no entry " << tag;
    return 0;
}

// Rewrites jpeg as the tag writer does; what it stored goes to written.
Rewrite RewriteJpeg(std::string jpeg, const TagEdit& edit, const std::vector<ExifTag>& gps,
                    std::string& written, std::string& error) {
    written.clear();
    error.clear();
    return RewriteTags(
        jpeg.data(), jpeg.size(), edit, gps,
        [&](const char* bytes, size_t size) {
            written.assign(bytes, size);
            return true;
        },
        error);
}

const std::vector<ExifTag> kSydney = {
    {"Exif.GPSInfo.GPSVersionID", "Byte", "2 2 0 0"},
    {"Exif.GPSInfo.GPSLatitudeRef", "Ascii", "S"},
    {"Exif.GPSInfo.GPSLatitude", "Rational", "33/1 51/1 2452/100"},
    {"Exif.GPSInfo.GPSLongitudeRef", "Ascii", "E"},
    {"Exif.GPSInfo.GPSLongitude", "Rational", "151/1 12/1 3600/100"},
    {"Exif.GPSInfo.GPSMapDatum", "Ascii", "WGS-84"}};

// Regression: wiping an old position or copyright zeroed whatever else lay in its bytes (a
// thumbnail then no longer decoded) and the edit was answered as done. An old value that
// shares its bytes with anything the block still refers to is left, and the edit refused.
TEST_F(ExifEditTest, AnOldValueSharingItsBytesIsNotWipedAndNothingIsWritten) {
    for (const bool little : {true, false}) {
        SCOPED_TRACE(little ? "II" : "MM");
        const Endian e{little};
        const std::string good = CameraBlock(little, true, true, 8, true);
        const size_t ifd0 = U32At(good, 4);
        const size_t gps = U32At(good, EntryOf(good, ifd0, 0x8825) + 8);
        const size_t exif = U32At(good, EntryOf(good, ifd0, 0x8769) + 8);
        const size_t latitude = EntryOf(good, gps, 0x0002) + 8;
        const size_t copyright = EntryOf(good, ifd0, 0x8298) + 8;
        const size_t note = U32At(good, EntryOf(good, exif, 0x927c) + 8);
        const size_t thumbnail = good.size() - fixtures::TinyJpegBytes().size();
        ExifBlockEdit removePosition;
        removePosition.setGps = true;
        ExifBlockEdit replacePosition = removePosition;
        replacePosition.gps = SouthPosition(little);
        ExifBlockEdit replaceCopyright;
        replaceCopyright.setCopyright = true;
        replaceCopyright.copyright = Ascii(0x8298, "(c) Ann Lee");
        struct Case {
            const char* name;
            size_t pointer;  // the old value's offset field, moved to at
            size_t at;
            ExifBlockEdit edit;
            const char* sharedWith;
        };
        const Case cases[] = {
            {"position in the thumbnail, removed", latitude, thumbnail + 12, removePosition,
             "the thumbnail of IFD1"},
            {"position in the thumbnail, replaced", latitude, thumbnail + 12, replacePosition,
             "the thumbnail of IFD1"},
            {"copyright in the thumbnail", copyright, thumbnail + 20, replaceCopyright,
             "the thumbnail of IFD1"},
            {"position over the maker note", latitude, note + 4, removePosition,
             "the maker note"},
            {"position over the Exif directory", latitude, exif, replacePosition,
             "the Exif directory"},
            {"copyright over the Make", copyright, 8, replaceCopyright,
             "a value of the first directory"},
        };
        for (const Case& c : cases) {
            SCOPED_TRACE(c.name);
            std::string block = good;
            block.replace(c.pointer, 4, e.U32(static_cast<uint32_t>(c.at)));
            std::string out;
            std::string error;
            EXPECT_FALSE(AppendExifEdit(block, c.edit, kMaxJpegExifBlock, out, error));
            EXPECT_NE(error.find(std::string("shares its bytes with ") + c.sharedWith),
                      std::string::npos)
                << error;
            EXPECT_TRUE(out.empty());
        }
        // Through the writer: nothing is stored, and it says why.
        std::string block = good;
        block.replace(latitude, 4, e.U32(static_cast<uint32_t>(thumbnail + 12)));
        TagEdit edit;
        edit.gps = GpsAction::Add;
        std::string written;
        std::string error;
        EXPECT_EQ(RewriteJpeg(InJpeg(block), edit, kSydney, written, error), Rewrite::kFailed);
        EXPECT_EQ(error,
                  "the Exif block's old position shares its bytes with the thumbnail of IFD1, "
                  "so it could not be wiped");
        EXPECT_TRUE(written.empty());
    }
}

// Regression: every edit appended a new IFD0 (and GPS IFD), so after a hundred or two edits
// the block filled its segment and every Exif edit was refused, a removal of the position
// too. Each edit now writes over the room the one before took.
TEST_F(ExifEditTest, RepeatedEditsTakeTheRoomOfOne) {
    for (const bool little : {true, false}) {
        SCOPED_TRACE(little ? "II" : "MM");
        const std::string original = CameraBlock(little, true, true, 8, true);
        std::string block = original;
        size_t most = 0;
        for (int i = 0; i < 1000; ++i) {
            ExifBlockEdit edit;
            if (i % 2 == 0) {
                edit.setCopyright = true;
                edit.copyright = Ascii(0x8298, "(c) Owner " + std::to_string(i));
            } else {
                const Endian e{little};
                edit.setGps = true;
                edit.gps = {{0x0000, 1, 4, std::string("\2\2\0\0", 4)},
                            Ascii(0x0001, i % 4 == 1 ? "N" : "S"),
                            {0x0002, 5, 3,
                             Rational(e, static_cast<uint32_t>(i % 90), 1) + Rational(e, 1, 1) +
                                 Rational(e, 2, 1)}};
            }
            std::string out;
            std::string error;
            ASSERT_TRUE(AppendExifEdit(block, edit, kMaxJpegExifBlock, out, error))
                << i << ": " << error;
            block = std::move(out);
            if (i == 1) most = block.size();
            // No more than the room of both edits, whatever came before.
            if (i > 1) {
                ASSERT_LE(block.size(), most + 4) << i;
            }
        }
        EXPECT_LT(block.size(), original.size() + 400);
        // The bytes the camera placed are kept where they were, old values wiped.
        for (size_t at = 8; at < original.size(); ++at)
            ASSERT_TRUE(block[at] == original[at] || block[at] == '\0') << at;
        EXPECT_EQ(block.find(kOldOwner), std::string::npos);

        const std::string jpeg = InJpeg(block);
        std::map<std::string, std::string> read = Exiv2Reads(jpeg);
        const std::map<std::string, std::string> was = Exiv2Reads(InJpeg(original));
        EXPECT_EQ(read["Exif.Image.Copyright"], "(c) Owner 998");
        EXPECT_EQ(read["Exif.GPSInfo.GPSLatitudeRef"], "S");
        EXPECT_EQ(read["Exif.GPSInfo.GPSLatitude"], std::to_string(999 % 90) + "/1 1/1 2/1");
        EXPECT_EQ(read["Exif.Photo.MakerNote"], was.at("Exif.Photo.MakerNote"));
        EXPECT_EQ(read["Exif.Image.Make"], kMake);
        if (test::ExiftoolPath().empty()) continue;
        const std::string path = (dir_.path() / "repeated.jpg").string();
        ASSERT_TRUE(fixtures::WriteFile(path, jpeg));
        auto entries = test::ExiftoolEntries(path);
        EXPECT_EQ(entries["IFD0:Copyright"], std::vector<std::string>{"(c) Owner 998"});
        EXPECT_EQ(entries["GPS:GPSLatitudeRef"], std::vector<std::string>{"South"});
        EXPECT_EQ(entries["IFD0:Make"], std::vector<std::string>{kMake});
        const std::string beforePath = (dir_.path() / "original.jpg").string();
        ASSERT_TRUE(fixtures::WriteFile(beforePath, InJpeg(original)));
        EXPECT_EQ(test::Exiftool({"-validate", "-warning", "-a"}, path),
                  test::Exiftool({"-validate", "-warning", "-a"}, beforePath));
    }
}

// A removal takes nothing out of room: it goes through even in a block that fills its
// segment to the last byte, and leaves every other entry as it was.
TEST_F(ExifEditTest, ARemovalIsNeverRefusedForRoom) {
    for (const bool little : {true, false}) {
        SCOPED_TRACE(little ? "II" : "MM");
        const std::string block = CameraBlock(little, true, true, 65270);
        ASSERT_LE(block.size(), kMaxJpegExifBlock);
        ExifBlockEdit removePosition;
        removePosition.setGps = true;
        ExifBlockEdit removeCopyright;
        removeCopyright.setCopyright = true;
        ExifBlockEdit addCopyright = removeCopyright;
        addCopyright.copyright = Ascii(0x8298, "(c) Ann Lee");
        std::string out;
        std::string error;
        EXPECT_FALSE(AppendExifEdit(block, addCopyright, block.size(), out, error));
        for (const auto* edit : {&removePosition, &removeCopyright}) {
            ASSERT_TRUE(AppendExifEdit(block, *edit, block.size(), out, error)) << error;
            EXPECT_EQ(out.size(), block.size());
            std::map<std::string, std::string> read = Exiv2Reads(InJpeg(out));
            const std::map<std::string, std::string> was = Exiv2Reads(InJpeg(block));
            EXPECT_EQ(read.count("Exif.GPSInfo.GPSLatitude"), edit == &removePosition ? 0u : 1u);
            EXPECT_EQ(read.count("Exif.Image.GPSTag"), edit == &removePosition ? 0u : 1u);
            EXPECT_EQ(read.count("Exif.Image.Copyright"), edit == &removeCopyright ? 0u : 1u);
            EXPECT_EQ(read["Exif.Photo.MakerNote"], was.at("Exif.Photo.MakerNote"));
            EXPECT_EQ(read["Exif.Image.Orientation"], "1");
            EXPECT_EQ(read["Exif.Thumbnail.XResolution"], "72/1");
        }
    }
}

// Regression: exiftool reads "Short directory size for IFD1" after an edit of an old
// camera's file whose IFD1 holds more entries than its IFD0: it takes IFD1's room to be what
// lies from IFD0 to the block's end, which an IFD0 placed last did not leave.
TEST_F(ExifEditTest, AnEditRaisesNoNewWarningWhereIfd1IsTheWiderDirectory) {
    if (test::ExiftoolPath().empty()) GTEST_SKIP() << "exiftool is not installed";
    for (const bool little : {true, false}) {
        SCOPED_TRACE(little ? "II" : "MM");
        const std::string block = CameraBlock(little, false, false, 8, true, true);
        ExifBlockEdit copyright;
        copyright.setCopyright = true;
        copyright.copyright = Ascii(0x8298, "Ann");
        ExifBlockEdit position;
        position.setGps = true;
        position.gps = SouthPosition(little);
        const std::string beforePath = (dir_.path() / "before.jpg").string();
        ASSERT_TRUE(fixtures::WriteFile(beforePath, InJpeg(block)));
        const auto before = test::Exiftool({"-validate", "-warning", "-a"}, beforePath);
        ASSERT_TRUE(before);
        for (const auto* edit : {&copyright, &position}) {
            std::string out;
            std::string error;
            ASSERT_TRUE(AppendExifEdit(block, *edit, kMaxJpegExifBlock, out, error)) << error;
            const std::string afterPath = (dir_.path() / "after.jpg").string();
            ASSERT_TRUE(fixtures::WriteFile(afterPath, InJpeg(out)));
            EXPECT_EQ(test::Exiftool({"-validate", "-warning", "-a"}, afterPath), before);
        }
    }
}

// exiftool's warnings about a file, one a line, without the line that counts them.
std::set<std::string> Warnings(const std::string& path) {
    std::set<std::string> warnings;
    const std::optional<std::string> output = test::Exiftool({"-validate", "-warning", "-a"}, path);
    std::istringstream lines(output.value_or(""));
    for (std::string line; std::getline(lines, line);)
        if (line.starts_with("Warning")) warnings.insert(line);
    return warnings;
}

// exiftool's GPS entries of a file, by name.
std::map<std::string, std::vector<std::string>> GpsEntries(const std::string& path) {
    std::map<std::string, std::vector<std::string>> gps;
    for (auto& [key, values] : test::ExiftoolEntries(path))
        if (key.starts_with("GPS:")) gps[key.substr(4)] = values;
    return gps;
}

// Regression: "add the default position" in place of a camera's left its destination, area
// name, time, satellites and datum beside the new latitude and longitude (the area name
// readable in the bytes too). A replaced position keeps none of the old one's entries.
TEST_F(ExifEditTest, AReplacedOrRemovedPositionLeavesNoneOfTheOldEntries) {
    if (test::ExiftoolPath().empty()) GTEST_SKIP() << "exiftool is not installed";
    const std::string original = (dir_.path() / "travel.jpg").string();
    ASSERT_TRUE(fixtures::WriteJpeg(original, 40, 30, 4));
    ASSERT_TRUE(fixtures::AddTags(
        original,
        fixtures::ImageTags()
            .Exif("Exif.Image.Make", "Testcam")
            .Exif("Exif.GPSInfo.GPSVersionID", "2 2 0 0", "Byte")
            .Exif("Exif.GPSInfo.GPSLatitudeRef", "N", "Ascii")
            .Exif("Exif.GPSInfo.GPSLatitude", "48/1 51/1 3000/100", "Rational")
            .Exif("Exif.GPSInfo.GPSLongitudeRef", "E", "Ascii")
            .Exif("Exif.GPSInfo.GPSLongitude", "2/1 17/1 4000/100", "Rational")
            .Exif("Exif.GPSInfo.GPSTimeStamp", "14/1 39/1 47/1", "Rational")
            .Exif("Exif.GPSInfo.GPSSatellites", "07", "Ascii")
            .Exif("Exif.GPSInfo.GPSSpeed", "12/1", "Rational")
            .Exif("Exif.GPSInfo.GPSMapDatum", "TOKYO", "Ascii")
            .Exif("Exif.GPSInfo.GPSDestLatitudeRef", "N", "Ascii")
            .Exif("Exif.GPSInfo.GPSDestLatitude", "45/1 45/1 4500/100", "Rational")
            .Exif("Exif.GPSInfo.GPSAreaInformation", "charset=Ascii Jardin du Luxembourg",
                  "Comment")
            .Exif("Exif.GPSInfo.GPSDateStamp", "2020:05:06", "Ascii")));
    const std::string bytes = test::ReadFileBytes(original);
    ASSERT_NE(bytes.find("Jardin du Luxembourg"), std::string::npos);
    ASSERT_EQ(GpsEntries(original).count("GPSAreaInformation"), 1u);
    struct Case {
        const char* name;
        GpsAction action;
        std::set<std::string> entries;
    };
    const Case cases[] = {
        {"replaced", GpsAction::Add,
         {"GPSVersionID", "GPSLatitudeRef", "GPSLatitude", "GPSLongitudeRef", "GPSLongitude",
          "GPSMapDatum"}},
        {"removed", GpsAction::Remove, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TagEdit edit;
        edit.gps = c.action;
        std::string written;
        std::string error;
        ASSERT_EQ(RewriteJpeg(bytes, edit, kSydney, written, error), Rewrite::kStored) << error;
        const std::string path = (dir_.path() / (std::string(c.name) + ".jpg")).string();
        ASSERT_TRUE(fixtures::WriteFile(path, written));
        const auto gps = GpsEntries(path);
        std::set<std::string> names;
        for (const auto& [name, values] : gps) names.insert(name);
        EXPECT_EQ(names, c.entries);
        if (c.action == GpsAction::Add) {
            EXPECT_EQ(gps.at("GPSMapDatum"), std::vector<std::string>{"WGS-84"});
            EXPECT_EQ(gps.at("GPSLatitudeRef"), std::vector<std::string>{"South"});
        }
        for (const char* old : {"Jardin du Luxembourg", "TOKYO", "2020:05:06"})
            EXPECT_EQ(written.find(old), std::string::npos) << old;
        EXPECT_EQ(test::ExiftoolEntries(path)["IFD0:Make"], std::vector<std::string>{"Testcam"});
    }
}

// A JPEG with two Exif segments: readers differ in which they take, and an edit of the first
// left the second's position readable. An edit of Exif items is refused, nothing written;
// other edits go through.
TEST_F(ExifEditTest, AJpegWithTwoExifSegmentsTakesNoExifEdit) {
    const std::string path = (dir_.path() / "twice.jpg").string();
    ASSERT_TRUE(fixtures::WriteJpeg(path, 40, 30, 5));
    ASSERT_TRUE(fixtures::AddTags(
        path, fixtures::ImageTags()
                  .Exif("Exif.Image.Copyright", "(c) Old")
                  .Exif("Exif.GPSInfo.GPSLatitudeRef", "N", "Ascii")
                  .Exif("Exif.GPSInfo.GPSLatitude", "48/1 51/1 3000/100", "Rational")
                  .Exif("Exif.GPSInfo.GPSLongitudeRef", "E", "Ascii")
                  .Exif("Exif.GPSInfo.GPSLongitude", "2/1 17/1 4000/100", "Rational")));
    std::string jpeg = test::ReadFileBytes(path);
    const size_t exif = jpeg.find(std::string("\xff\xe1", 2));
    ASSERT_NE(exif, std::string::npos);
    ASSERT_EQ(jpeg.compare(exif + 4, 6, std::string("Exif\0\0", 6)), 0);
    const size_t length =
        static_cast<size_t>((jpeg[exif + 2] & 0xff) << 8 | (jpeg[exif + 3] & 0xff));
    jpeg.insert(exif + 2 + length, jpeg.substr(exif, 2 + length));
    ASSERT_EQ(ExifSegmentCount(jpeg), 2u);

    const std::string refused =
        "the JPEG holds more than one Exif segment, and an edit of one would leave the "
        "other's values to readers that take it";
    struct Case {
        const char* name;
        TagEdit edit;
        Rewrite result;
    };
    TagEdit removePosition;
    removePosition.gps = GpsAction::Remove;
    TagEdit addPosition;
    addPosition.gps = GpsAction::Add;
    TagEdit copyright;
    copyright.copyright = "(c) Ann Lee";
    TagEdit title;
    title.title = "Harbour";
    const Case cases[] = {
        {"remove position", removePosition, Rewrite::kFailed},
        {"replace position", addPosition, Rewrite::kFailed},
        {"copyright", copyright, Rewrite::kFailed},
        {"title", title, Rewrite::kStored},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::string written;
        std::string error;
        EXPECT_EQ(RewriteJpeg(jpeg, c.edit, kSydney, written, error), c.result) << error;
        if (c.result == Rewrite::kFailed) {
            EXPECT_EQ(error, refused);
            EXPECT_TRUE(written.empty());
        } else {
            EXPECT_EQ(ExifSegmentCount(written), 2u);
        }
    }
}

// Regression: a JPEG without Exif given a copyright or a position got a first directory
// without the resolution entries a JPEG's must hold, which exiftool's check reports and
// exiftool's own write of the same edit adds.
TEST_F(ExifEditTest, ANewExifBlockRaisesNoWarningExiftoolsOwnWriteDoesNot) {
    if (test::ExiftoolPath().empty()) GTEST_SKIP() << "exiftool is not installed";
    const std::string original = (dir_.path() / "plain.jpg").string();
    ASSERT_TRUE(fixtures::WriteJpeg(original, 40, 30, 6));
    ASSERT_TRUE(ExifTiffBlock(test::ReadFileBytes(original)).empty());
    const std::set<std::string> before = Warnings(original);
    TagEdit copyright;
    copyright.copyright = "(c) Ann Lee";
    TagEdit position;
    position.gps = GpsAction::Add;
    for (const auto* edit : {&copyright, &position}) {
        std::string written;
        std::string error;
        ASSERT_EQ(RewriteJpeg(test::ReadFileBytes(original), *edit, kSydney, written, error),
                  Rewrite::kStored)
            << error;
        const std::string path = (dir_.path() / "edited.jpg").string();
        ASSERT_TRUE(fixtures::WriteFile(path, written));
        for (const std::string& warning : Warnings(path))
            EXPECT_TRUE(before.count(warning)) << "new: " << warning;
        auto entries = test::ExiftoolEntries(path);
        EXPECT_EQ(entries["IFD0:XResolution"], std::vector<std::string>{"72"});
        EXPECT_EQ(entries["IFD0:ResolutionUnit"], std::vector<std::string>{"inches"});
    }
}

// Regression: each copyright or position edit of a camera's JPEG appended its directories,
// and after 114 to 288 edits every Exif edit was refused. A thousand alternating edits of
// each camera file now stay within the room of one, and exiftool reads the last of each.
class CameraFileTest : public ExifEditTest, public ::testing::WithParamInterface<std::string> {};

TEST_P(CameraFileTest, AThousandEditsStayWithinTheRoomOfOne) {
    const std::string name = GetParam();
    const std::filesystem::path camera = test::CameraFixture(name);
    if (camera.empty()) GTEST_SKIP() << "the camera files are not here";
    const std::string original = test::ReadFileBytes(camera);
    const size_t exifBefore = ExifTiffBlock(original).size();
    std::string jpeg = original;
    size_t most = 0;
    for (int i = 0; i < 1000; ++i) {
        TagEdit edit;
        std::vector<ExifTag> gps = kSydney;
        if (i % 2 == 0) {
            edit.copyright = "(c) Owner " + std::to_string(i);
        } else {
            edit.gps = GpsAction::Add;
            gps[2].value = std::to_string(i % 90) + "/1 0/1 0/1";
        }
        std::string written;
        std::string error;
        ASSERT_EQ(RewriteJpeg(jpeg, edit, gps, written, error), Rewrite::kStored)
            << i << ": " << error;
        jpeg = std::move(written);
        const size_t size = ExifTiffBlock(jpeg).size();
        if (i == 1) most = size;
        if (i > 1) {
            ASSERT_LE(size, most + 4) << i;
        }
    }
    EXPECT_LT(ExifTiffBlock(jpeg).size(), exifBefore + 1024);
    if (test::ExiftoolPath().empty()) return;
    const std::string path = (dir_.path() / name).string();
    ASSERT_TRUE(fixtures::WriteFile(path, jpeg));
    auto entries = test::ExiftoolEntries(path);
    EXPECT_EQ(entries["IFD0:Copyright"], std::vector<std::string>{"(c) Owner 998"});
    EXPECT_EQ(entries["GPS:GPSLatitude"], std::vector<std::string>{"9 deg 0' 0.00\""});
    const std::set<std::string> cameraWarnings = Warnings(camera.string());
    for (const std::string& warning : Warnings(path))
        EXPECT_TRUE(cameraWarnings.count(warning)) << "new: " << warning;
    // The maker note reads as the camera wrote it.
    EXPECT_EQ(test::Exiftool({"-a", "-s", "-MakerNotes:all"}, path),
              test::Exiftool({"-a", "-s", "-MakerNotes:all"}, camera.string()));
}

INSTANTIATE_TEST_SUITE_P(Files, CameraFileTest,
                         ::testing::Values("canon_powershot_sx60.jpg", "sanyo_vpc_g250.jpg",
                                           "nikon_coolpix_p6000_gps.jpg"),
                         [](const ::testing::TestParamInfo<std::string>& param) {
                             return param.param.substr(0, param.param.find('.'));
                         });

}  // namespace
}  // namespace lum::tagwriter
