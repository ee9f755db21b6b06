// The unattended scan end to end: runs the real Lumora in a temporary app folder over a
// fixture collection and reads back database.dat, the event log and the status file.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <dirent.h>
#include <grp.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <random>

#include "cataloguer/scan.h"
#include "core/catalogue.h"
#include "core/config.h"
#include "core/image_metadata.h"
#include "core/log.h"
#include "core/text.h"
#include "imagekit/image.h"
#include "tests/support/fixtures.h"
#include "tests/support/program_harness.h"
#include "tests/support/test_util.h"

namespace lum {
namespace {

namespace fs = std::filesystem;
using fixtures::ImageTags;

std::string ReadAll(const fs::path& path) { return test::ReadFileBytes(path); }

constexpr uid_t kNobody = 65534;

int CountOf(const std::string& text, const std::string& needle) {
    int n = 0;
    for (size_t at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1))
        ++n;
    return n;
}

class ScanTest : public ::testing::Test {
protected:
    void SetUp() override {
        photos_ = app_ / "photos";
        fs::create_directories(photos_);
        WriteConfig(photos_.string() + "/");
    }

    void WriteConfig(const std::string& imageFolder) {
        std::ofstream(app_ / "lumora.cfg") << "imagefolder " << imageFolder << "\n"
                                           << "thumbfolder " << (app_ / "thumbs").string()
                                           << "/\nextensions jpg, png,tif\n";
    }

    // The fixture collection. Returns the number of catalogued files it holds.
    int MakeCollection() {
        const std::string p = photos_.string();
        fs::create_directories(p + "/2010/May");
        fs::create_directories(p + "/B");
        fs::create_directories(p + "/b");
        fs::create_directories(p + "/trip.jpg");

        EXPECT_TRUE(fixtures::WriteJpeg(p + "/2010/May/south.jpg", 64, 48, 1));
        EXPECT_TRUE(fixtures::AddTags(
            p + "/2010/May/south.jpg",
            ImageTags()
                .Exif("Exif.Image.Make", "  Nikon  ")
                .Exif("Exif.Image.Orientation", "6")
                .Exif("Exif.Photo.DateTimeOriginal", "2010:05:01 10:20:30")
                .Exif("Exif.GPSInfo.GPSVersionID", "2 2 0 0")
                .Exif("Exif.GPSInfo.GPSLatitudeRef", "S")
                .Exif("Exif.GPSInfo.GPSLatitude", "47/1 22/1 3150/100")
                .Exif("Exif.GPSInfo.GPSLongitudeRef", "E")
                .Exif("Exif.GPSInfo.GPSLongitude", "8/1 32/1 1234/100")
                .Iptc("Iptc.Application2.Headline", "Harbour|at dusk")
                .Iptc("Iptc.Application2.Keywords", "sea")
                .Iptc("Iptc.Application2.Keywords", "boats")
                .Iptc("Iptc.Application2.Keywords", "evening")
                .Iptc("Iptc.Application2.City", "Zurich")
                .Iptc("Iptc.Application2.City", "Bern")));

        EXPECT_TRUE(fixtures::WriteJpeg(p + "/2010/May/North.JPG", 32, 24, 2));
        EXPECT_TRUE(fixtures::AddTags(p + "/2010/May/North.JPG",
                                      ImageTags()
                                          .Exif("Exif.GPSInfo.GPSVersionID", "2 2 0 0")
                                          .Exif("Exif.GPSInfo.GPSLatitudeRef", "N")
                                          .Exif("Exif.GPSInfo.GPSLatitude", "10/1 30/1 0/1")
                                          .Exif("Exif.GPSInfo.GPSLongitudeRef", "W")
                                          .Exif("Exif.GPSInfo.GPSLongitude", "20/1 15/1 0/1")));

        EXPECT_TRUE(fixtures::WritePng(p + "/B/same.png", 10, 20, 3));
        EXPECT_TRUE(fixtures::WritePng(p + "/b/same.png", 11, 21, 4));
        EXPECT_TRUE(fixtures::WriteTiff(p + "/b/scan.tif", 12, 8, 5));
        EXPECT_TRUE(fixtures::WriteJpeg(p + "/trip.jpg/inside.jpg", 8, 8, 6));
        EXPECT_TRUE(fixtures::WriteJpeg(p + "/jpg", 8, 8, 7));  // no dot: tested as "jpg"
        EXPECT_TRUE(fixtures::WriteFile(p + "/broken.jpg", "this is no image at all"));
        EXPECT_TRUE(fixtures::WriteFile(p + "/notes.txt", "not catalogued"));
        EXPECT_TRUE(fixtures::WriteJpeg(p + "/bad|name.jpg", 8, 8, 8));  // skipped, warned
        EXPECT_TRUE(fixtures::WriteJpeg(p + "/bad\nline.jpg", 8, 8, 9));  // skipped, escaped
        fs::create_directory_symlink(p + "/2010", p + "/linked");      // not followed
        fs::create_symlink(p + "/jpg", p + "/alias.jpg");              // not a regular file
        return 8;
    }

    // The fixture collection's broken.jpg gets no thumbnail (a warning), yet the
    // catalogue is written: the unattended run succeeds.
    static constexpr int kCollectionExit = 0;

    // Runs Lumora with the arguments in the app folder; returns its exit status.
    int RunLumora(const std::string& args = "scan") {
        std::string cmd = "cd '" + app_.string() + "' && env -u DISPLAY -u WAYLAND_DISPLAY '" LUM_BINARY_DIR "/cataloguer/Lumora' " +
                          args + " > stdout.txt 2> stderr.txt";
        int status = std::system(cmd.c_str());
        // A sanitizer's report fails the test whatever status the run was expected to have.
        const std::string errors = ReadAll(app_ / "stderr.txt");
        EXPECT_EQ(test::SanitizerReport(errors), "") << errors;
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }

    std::map<std::string, CArrayEx<std::string>> Records() {
        std::map<std::string, CArrayEx<std::string>> out;
        std::string db = ReadAll(app_ / "database.dat");
        for (size_t at = 0; at + kSlotSize <= db.size(); at += kSlotSize) {
            std::string line = db.substr(at, kMaxRecordLength);
            TrimRight(line);
            CArrayEx<std::string> fields;
            SplitFields(line, fields);
            out[fields[0]] = fields;
        }
        return out;
    }

    std::string Log() { return ReadAll(app_ / "logs" / "lumora.log"); }
    std::string Path(const std::string& below) { return photos_.string() + "/" + below; }

    test::ScopedTempDir scratch_{"lum-scan-"};
    fs::path app_ = scratch_.path();
    fs::path photos_;
};

TEST_F(ScanTest, FirstScanWritesSortedSlotsWithTheFieldValues) {
    int files = MakeCollection();
    ASSERT_EQ(RunLumora(), kCollectionExit) << ReadAll(app_ / "stderr.txt");

    std::string db = ReadAll(app_ / "database.dat");
    ASSERT_EQ(db.size(), files * kSlotSize);
    std::vector<std::string> order;
    for (size_t at = 0; at < db.size(); at += kSlotSize) {
        EXPECT_EQ(db[at + kSlotSize - 1], '\n');
        std::string slot = db.substr(at, kMaxRecordLength);
        EXPECT_EQ(slot.find('\n'), std::string::npos);
        EXPECT_EQ(slot.back(), ' ');
        order.push_back(slot.substr(0, slot.find('|')));
    }
    // Without regard to case, ties broken by byte order ("B" before "b").
    EXPECT_EQ(order, (std::vector<std::string>{
                         Path("2010/May/North.JPG"), Path("2010/May/south.jpg"), Path("B/same.png"),
                         Path("b/same.png"), Path("b/scan.tif"), Path("broken.jpg"), Path("jpg"),
                         Path("trip.jpg/inside.jpg")}));

    auto records = Records();
    const auto& south = records[Path("2010/May/south.jpg")];
    ASSERT_EQ(south.size(), 49u);  // 48 fields and the empty piece after the last '|'
    struct stat st;
    ASSERT_EQ(::stat(Path("2010/May/south.jpg").c_str(), &st), 0);
    EXPECT_EQ(south[FieldFileTime], std::to_string(static_cast<int32_t>(st.st_mtime)));
    EXPECT_EQ(south[FieldFileSize], std::to_string(st.st_size));
    EXPECT_EQ(south[FieldImageSize], "64 x 48");
    EXPECT_EQ(south[FieldTitle], "Harbour$at dusk");
    EXPECT_EQ(south[FieldKeywords], "sea,boats,evening");
    EXPECT_EQ(south[FieldCity], "Zurich");
    EXPECT_EQ(south[11], "Nikon");
    EXPECT_EQ(south[15], "2010:05:01 10:20:30");
    EXPECT_EQ(south[FieldOrientation], "right, top");
    EXPECT_EQ(south[FieldGpsLatitudeRef], "South");
    EXPECT_EQ(south[FieldGpsLatitude], "-47.37541667");
    EXPECT_EQ(south[FieldGpsLongitudeRef], "East");
    EXPECT_EQ(south[FieldGpsLongitude], "8.53676111");

    const auto& north = records[Path("2010/May/North.JPG")];
    EXPECT_EQ(north[FieldGpsLatitude], "10.50000000");
    EXPECT_EQ(north[FieldGpsLongitude], "-20.25000000");
    EXPECT_EQ(records[Path("b/same.png")][FieldImageSize], "11 x 21");
    EXPECT_EQ(records[Path("b/scan.tif")][FieldImageSize], "12 x 8");
    EXPECT_EQ(records[Path("jpg")][FieldImageSize], "8 x 8");
    // The unreadable file still gets a record with its time and size, the rest empty.
    const auto& broken = records[Path("broken.jpg")];
    EXPECT_EQ(broken[FieldFileSize], "23");
    for (int f = FieldImageSize; f < kFieldCount; ++f) EXPECT_EQ(broken[f], "") << f;

    std::string log = Log();
    EXPECT_EQ(CountOf(log, "** Status:      Scan Started.\r\n"), 1);
    EXPECT_EQ(CountOf(log, "** Warning:     Cannot open database: database.dat\r\n"), 1);
    EXPECT_EQ(CountOf(log, "** Status:      Scan Completed. 8 files scanned. 8 files updated.\r\n"), 1);
    EXPECT_EQ(CountOf(log, "** Status:      Thumbs Started.\r\n"), 1);
    EXPECT_EQ(CountOf(log, "** Status:      Thumbs Completed. 8 thumbs checked. 8 thumbs updated.\r\n"), 1);
    EXPECT_EQ(CountOf(log, "** Warning:     Failed to make thumb of " + Path("broken.jpg") + "\r\n"), 1);
    EXPECT_TRUE(fs::exists(app_ / "thumbs" / "2010" / "May" / "south.jpg.jpg"));
    EXPECT_FALSE(fs::exists(app_ / "thumbs" / "broken.jpg.jpg"));
    EXPECT_EQ(CountOf(log, "** Warning:     Exiv2 Error: "), 1);
    EXPECT_EQ(CountOf(log, " File: " + Path("broken.jpg") + "\r\n"), 1);
    EXPECT_EQ(CountOf(log, "Skipped file whose name holds '|' or a line break: " + Path("bad|name.jpg")), 1);
    EXPECT_EQ(CountOf(log, "Skipped linked folder: " + Path("linked")), 1);
    // A line feed in a file name cannot start a line of its own in the log, and the name shown
    // is not that of another file ("bad?line.jpg" could be one).
    EXPECT_EQ(CountOf(log, "Skipped file whose name holds '|' or a line break: " +
                               Path("bad\\x0Aline.jpg") + "\r\n"),
              1);
    EXPECT_EQ(CountOf(log, "\n"), CountOf(log, "\r\n"));
    EXPECT_EQ(CountOf(log, "Skipped, not a regular file: " + Path("alias.jpg")), 1);
    EXPECT_EQ(ReadAll(app_ / "status.dat"), "2\n");
}

TEST_F(ScanTest, RescanReadsOnlyChangedFilesAndKeepsTheFileIdentical) {
    MakeCollection();
    ASSERT_EQ(RunLumora(), kCollectionExit);
    std::string first = ReadAll(app_ / "database.dat");

    ASSERT_EQ(RunLumora(), kCollectionExit);
    EXPECT_EQ(ReadAll(app_ / "database.dat"), first);
    EXPECT_EQ(CountOf(Log(), "Scan Completed. 8 files scanned. 0 files updated."), 1);
    EXPECT_EQ(CountOf(Log(), "Exiv2 Error: "), 1);  // the broken file is not read again

    // A changed file is read again; a deleted one leaves the catalogue.
    ASSERT_TRUE(fixtures::WriteJpeg(Path("jpg"), 16, 10, 9));
    struct timespec times[2] = {{0, UTIME_OMIT}, {1262304000, 0}};  // a new time as well
    ASSERT_EQ(::utimensat(AT_FDCWD, Path("jpg").c_str(), times, 0), 0);
    fs::remove(Path("b/scan.tif"));
    ASSERT_EQ(RunLumora(), kCollectionExit);
    EXPECT_EQ(CountOf(Log(), "Scan Completed. 7 files scanned. 1 files updated."), 1);
    auto records = Records();
    EXPECT_EQ(records.size(), 7u);
    EXPECT_EQ(records[Path("jpg")][FieldImageSize], "16 x 10");
    EXPECT_EQ(records[Path("jpg")][FieldFileTime], "1262304000");
    EXPECT_EQ(records.count(Path("b/scan.tif")), 0u);
}

using ThumbnailSet = std::map<std::string, std::pair<int64_t, std::string>>;

// Every thumbnail below the thumbnail folder: its path there, file time and bytes.
ThumbnailSet ThumbnailsIn(const fs::path& folder) {
    ThumbnailSet out;
    if (!fs::exists(folder)) return out;
    for (const auto& entry : fs::recursive_directory_iterator(folder)) {
        if (!entry.is_regular_file()) continue;
        struct stat st {};
        EXPECT_EQ(::stat(entry.path().c_str(), &st), 0);
        out[fs::relative(entry.path(), folder).string()] = {st.st_mtime, ReadAll(entry.path())};
    }
    return out;
}

// The names whose thumbnail is in one set only or differs, for a failure message.
std::string Differences(const ThumbnailSet& a, const ThumbnailSet& b) {
    std::string out;
    for (const auto& [name, thumb] : a)
        if (!b.contains(name) || b.at(name) != thumb) out += " " + name;
    for (const auto& [name, thumb] : b)
        if (!a.contains(name)) out += " " + name;
    return out;
}

// Regression guard for the rescan's shortcuts (records compared where they lie in the old
// file, the old order reused, an unchanged file left unwritten): after new, changed (content,
// size alone, time alone), unchanged and deleted images, a folder gone, thumbnails stale,
// missing and orphaned, and old catalogues that are reordered or hold a slot twice, the
// rescan must give the very catalogue bytes that a first scan of the same tree gives, and its
// thumbnails (those of deleted images go one pass late, as the sweep reads the old records).
TEST_F(ScanTest, RescanGivesTheCatalogueAndThumbnailsOfAFirstScan) {
    const std::string p = photos_.string();
    const std::vector<std::string> folders{"a", "a/deep", "B", "gone", "z"};
    const std::vector<std::string> names{"m.jpg", "c.jpg", "X.jpg", "k.jpg"};
    uint32_t seed = 0;
    for (const std::string& folder : folders) {
        fs::create_directories(Path(folder));
        for (const std::string& name : names) {
            ++seed;
            ASSERT_TRUE(fixtures::WriteJpeg(Path(folder + "/" + name), 8 + seed % 5, 6, seed));
        }
    }
    ASSERT_EQ(RunLumora(), 0) << ReadAll(app_ / "stderr.txt");
    const fs::path thumbs = app_ / "thumbs";
    const ThumbnailSet firstThumbs = ThumbnailsIn(thumbs);
    ASSERT_EQ(firstThumbs.size(), 20u);

    // The tree changes in every way at once.
    ASSERT_TRUE(fixtures::WriteJpeg(Path("a/new.jpg"), 9, 9, 90));   // new, sorts inside
    ASSERT_TRUE(fixtures::WriteJpeg(Path("0first.jpg"), 9, 9, 91));  // new, sorts first
    fs::create_directories(Path("zz"));
    ASSERT_TRUE(fixtures::WriteJpeg(Path("zz/last.jpg"), 9, 9, 92));  // new folder
    ASSERT_TRUE(fixtures::WriteJpeg(Path("a/c.jpg"), 31, 17, 93));   // new content and time
    struct stat kept {};
    ASSERT_EQ(::stat(Path("a/deep/m.jpg").c_str(), &kept), 0);  // new content, old time
    ASSERT_TRUE(fixtures::WriteJpeg(Path("a/deep/m.jpg"), 33, 5, 94));
    const struct timespec keptTimes[2] = {kept.st_atim, kept.st_mtim};
    ASSERT_EQ(::utimensat(AT_FDCWD, Path("a/deep/m.jpg").c_str(), keptTimes, 0), 0);
    const struct timespec newTime[2] = {{0, UTIME_OMIT}, {1262304000, 0}};  // time alone
    ASSERT_EQ(::utimensat(AT_FDCWD, Path("B/X.jpg").c_str(), newTime, 0), 0);
    fs::remove(Path("z/k.jpg"));  // deleted
    fs::remove_all(Path("gone"));  // a folder gone
    const struct timespec oldTime[2] = {{1000, 0}, {1000, 0}};  // a stale thumbnail
    ASSERT_EQ(::utimensat(AT_FDCWD, (thumbs / "B" / "m.jpg.jpg").c_str(), oldTime, 0), 0);
    fs::remove(thumbs / "z" / "c.jpg.jpg");  // a missing one
    ASSERT_TRUE(fixtures::WriteFile((thumbs / "a" / "orphan.jpg.jpg").string(), "x"));
    ASSERT_EQ(RunLumora(), 0) << ReadAll(app_ / "stderr.txt");
    EXPECT_EQ(CountOf(Log(), "Scan Completed. 18 files scanned. 6 files updated."), 1);
    EXPECT_EQ(CountOf(Log(), "Thumbs Completed. 18 thumbs checked. 8 thumbs updated."), 1);
    const std::string rescanned = ReadAll(app_ / "database.dat");
    const ThumbnailSet rescannedThumbs = ThumbnailsIn(thumbs);

    // Exactly the expected records.
    auto records = Records();
    std::vector<std::string> paths, expected{Path("0first.jpg"), Path("zz/last.jpg"),
                                             Path("a/new.jpg")};
    for (const auto& [path, fields] : records) paths.push_back(path);
    for (const std::string& folder : folders)
        for (const std::string& name : names)
            if (folder != "gone" && folder + "/" + name != "z/k.jpg")
                expected.push_back(Path(folder + "/" + name));
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(paths, expected);
    EXPECT_EQ(records[Path("a/c.jpg")][FieldImageSize], "31 x 17");
    EXPECT_EQ(records[Path("a/deep/m.jpg")][FieldImageSize], "33 x 5");
    EXPECT_EQ(records[Path("B/X.jpg")][FieldFileTime], "1262304000");

    // Unchanged since: the catalogue is left as it is, not even replaced, and the thumbnails
    // of the deleted images go.
    struct stat before {};
    ASSERT_EQ(::stat((app_ / "database.dat").c_str(), &before), 0);
    ASSERT_EQ(RunLumora(), 0);
    struct stat after {};
    ASSERT_EQ(::stat((app_ / "database.dat").c_str(), &after), 0);
    EXPECT_EQ(after.st_ino, before.st_ino);
    EXPECT_TRUE(ReadAll(app_ / "database.dat") == rescanned);
    const ThumbnailSet unchangedThumbs = ThumbnailsIn(thumbs);

    // The same tree scanned from nothing.
    fs::remove(app_ / "database.dat");
    fs::remove_all(thumbs);
    ASSERT_EQ(RunLumora(), 0) << ReadAll(app_ / "stderr.txt");
    const std::string reference = ReadAll(app_ / "database.dat");
    const ThumbnailSet referenceThumbs = ThumbnailsIn(thumbs);
    EXPECT_TRUE(rescanned == reference);
    ThumbnailSet withDeleted = referenceThumbs;
    for (const auto& [name, thumb] : firstThumbs)
        if (name.starts_with("gone/") || name == "z/k.jpg.jpg") withDeleted[name] = thumb;
    EXPECT_TRUE(rescannedThumbs == withDeleted) << Differences(rescannedThumbs, withDeleted);
    EXPECT_TRUE(unchangedThumbs == referenceThumbs)
        << Differences(unchangedThumbs, referenceThumbs);

    // Old catalogues the shortcuts must not trust: slots in reverse order, and a slot twice.
    std::string reversed;
    for (size_t at = reference.size(); at >= kSlotSize; at -= kSlotSize)
        reversed += reference.substr(at - kSlotSize, kSlotSize);
    const std::string twice = reference + reference.substr(kSlotSize, kSlotSize);
    for (const std::string& old : {reversed, twice}) {
        ASSERT_TRUE(fixtures::WriteFile((app_ / "database.dat").string(), old));
        ASSERT_EQ(RunLumora(), 0);
        EXPECT_TRUE(ReadAll(app_ / "database.dat") == reference);
        const ThumbnailSet now = ThumbnailsIn(thumbs);
        EXPECT_TRUE(now == referenceThumbs) << Differences(now, referenceThumbs);
    }
    EXPECT_EQ(CountOf(Log(), "Scan Completed. 18 files scanned. 0 files updated."), 3);
}

// An editor that trims trailing blanks shifts every slot; the scan reads the old catalogue
// line by line, so each record is still found and the file comes back as it was.
TEST_F(ScanTest, OldCatalogueWithTrimmedLinesIsReadLineByLine) {
    MakeCollection();
    ASSERT_EQ(RunLumora(), kCollectionExit);
    const std::string first = ReadAll(app_ / "database.dat");
    std::string trimmed;
    for (size_t at = 0; at < first.size(); at += kSlotSize) {
        std::string line = first.substr(at, kMaxRecordLength);
        TrimRight(line);
        trimmed += line + (at == 0 ? "\r\n" : "\n");  // one line as an editor on Windows saves it
    }
    ASSERT_TRUE(fixtures::WriteFile((app_ / "database.dat").string(), trimmed));
    ASSERT_EQ(RunLumora(), kCollectionExit);
    EXPECT_EQ(CountOf(Log(), "Scan Completed. 8 files scanned. 0 files updated."), 1);
    EXPECT_EQ(ReadAll(app_ / "database.dat"), first);
}

// A catalogue kept elsewhere through a symbolic link stays a link; the file it points to gets
// the new catalogue, and the leftovers of killed writers beside it are cleared.
TEST_F(ScanTest, LinkedCatalogueStaysALinkAndStaleTempFilesGo) {
    MakeCollection();
    fs::create_directories(app_ / "store");
    ASSERT_TRUE(fixtures::WriteFile((app_ / "store" / "cat.dat").string(), ""));
    fs::create_symlink("store/cat.dat", app_ / "database.dat");
    ASSERT_TRUE(fixtures::WriteFile((app_ / "store" / "cat.dat.tmp.4194303.7").string(), "x"));
    ASSERT_TRUE(fixtures::WriteFile((app_ / "store" / "keep.tmp.1.2").string(), "x"));
    ASSERT_EQ(RunLumora(), kCollectionExit);
    EXPECT_TRUE(fs::is_symlink(app_ / "database.dat"));
    EXPECT_EQ(fs::file_size(app_ / "store" / "cat.dat"), 8 * kSlotSize);
    EXPECT_FALSE(fs::exists(app_ / "store" / "cat.dat.tmp.4194303.7"));
    EXPECT_TRUE(fs::exists(app_ / "store" / "keep.tmp.1.2"));
    EXPECT_TRUE(fs::exists(app_ / "store" / "cat.dat.lock"));
}

// The unchanged test takes time and size each alone: either one changed is a changed file.
TEST_F(ScanTest, ChangedSizeAloneOrTimeAloneIsReadAgain) {
    MakeCollection();
    ASSERT_EQ(RunLumora(), kCollectionExit);
    struct stat before;
    ASSERT_EQ(::stat(Path("jpg").c_str(), &before), 0);
    ASSERT_TRUE(fixtures::WriteJpeg(Path("jpg"), 16, 10, 9));  // a new size, the old time
    struct timespec sameTime[2] = {{0, UTIME_OMIT}, before.st_mtim};
    ASSERT_EQ(::utimensat(AT_FDCWD, Path("jpg").c_str(), sameTime, 0), 0);
    struct timespec newTime[2] = {{0, UTIME_OMIT}, {1262304000, 0}};  // the old size, a new time
    ASSERT_EQ(::utimensat(AT_FDCWD, Path("2010/May/North.JPG").c_str(), newTime, 0), 0);
    ASSERT_EQ(RunLumora(), kCollectionExit);
    EXPECT_EQ(CountOf(Log(), "Scan Completed. 8 files scanned. 2 files updated."), 1);
    auto records = Records();
    EXPECT_EQ(records[Path("jpg")][FieldImageSize], "16 x 10");
    EXPECT_EQ(records[Path("2010/May/North.JPG")][FieldFileTime], "1262304000");
}

// Regression: a picture replaced with its old time kept (as "cp -p" does), or turned in its
// Exif with the time kept, was read again, yet its thumbnail stayed the old picture.
TEST_F(ScanTest, ImagesReadAgainGetTheirThumbnailsMadeAgain) {
    ASSERT_TRUE(fixtures::WriteJpeg(Path("swap.jpg"), 40, 30, 1));
    ASSERT_TRUE(fixtures::WriteJpeg(Path("turn.jpg"), 40, 30, 2));
    ASSERT_TRUE(fixtures::WriteJpeg(Path("same.jpg"), 40, 30, 3));
    ASSERT_EQ(RunLumora(), 0) << ReadAll(app_ / "stderr.txt");
    auto thumbSize = [&](const char* name) {
        image::Image thumb;
        EXPECT_TRUE(thumb.Load((app_ / "thumbs" / name).string() + ".jpg", image::Format::Jpeg));
        return std::make_pair(thumb.Width(), thumb.Height());
    };
    ASSERT_EQ(thumbSize("swap.jpg"), std::make_pair(40, 30));
    ASSERT_EQ(thumbSize("turn.jpg"), std::make_pair(40, 30));
    const auto sameThumbTime = fs::last_write_time(app_ / "thumbs" / "same.jpg.jpg");

    auto keepingTime = [&](const char* name, const std::function<void()>& change) {
        struct stat before;
        ASSERT_EQ(::stat(Path(name).c_str(), &before), 0);
        change();
        const struct timespec times[2] = {before.st_atim, before.st_mtim};
        ASSERT_EQ(::utimensat(AT_FDCWD, Path(name).c_str(), times, 0), 0);
    };
    keepingTime("swap.jpg", [&] { ASSERT_TRUE(fixtures::WriteJpeg(Path("swap.jpg"), 60, 20, 4)); });
    keepingTime("turn.jpg", [&] {
        ASSERT_TRUE(fixtures::AddTags(Path("turn.jpg"),
                                      ImageTags().Exif("Exif.Image.Orientation", "6")));
    });
    ASSERT_EQ(RunLumora(), 0) << ReadAll(app_ / "stderr.txt");
    EXPECT_EQ(CountOf(Log(), "Scan Completed. 3 files scanned. 2 files updated."), 1);
    EXPECT_EQ(CountOf(Log(), "Thumbs Completed. 3 thumbs checked. 2 thumbs updated."), 1);
    EXPECT_EQ(thumbSize("swap.jpg"), std::make_pair(60, 20));
    EXPECT_EQ(thumbSize("turn.jpg"), std::make_pair(30, 40));
    EXPECT_EQ(fs::last_write_time(app_ / "thumbs" / "same.jpg.jpg"), sameThumbTime);
}

TEST_F(ScanTest, SecondInstanceLeavesStatusAndCatalogueAlone) {
    MakeCollection();
    ASSERT_EQ(RunLumora(), kCollectionExit);
    std::string db = ReadAll(app_ / "database.dat");
    std::ofstream(app_ / "status.dat") << "7\n";
    std::string logBefore = Log();

    // A running instance holds the guard.
    int fd = ::open((app_ / "lumora.lock").c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::flock(fd, LOCK_EX | LOCK_NB), 0);
    EXPECT_NE(RunLumora(), 0);
    ::close(fd);

    EXPECT_NE(ReadAll(app_ / "stderr.txt")
                  .find("Error Opening Event Log: logs/lumora.log\nAnother instance of this "
                        "program is already running?"),
              std::string::npos);
    EXPECT_EQ(ReadAll(app_ / "status.dat"), "7\n");
    EXPECT_EQ(ReadAll(app_ / "database.dat"), db);
    EXPECT_EQ(Log(), logBefore);
}

TEST_F(ScanTest, UnreadableImageFolderKeepsTheOldCatalogue) {
    MakeCollection();
    ASSERT_EQ(RunLumora(), kCollectionExit);
    std::string db = ReadAll(app_ / "database.dat");

    WriteConfig((app_ / "gone").string() + "/");
    EXPECT_EQ(RunLumora(), 1);
    EXPECT_EQ(ReadAll(app_ / "database.dat"), db);
    std::string log = Log();
    EXPECT_EQ(CountOf(log, "** FATAL ERROR: Cannot read image folder: " + (app_ / "gone").string() + "/"), 1);
    EXPECT_EQ(CountOf(log, "Thumbs Started."), 1);  // only the first, successful scan's
    EXPECT_EQ(ReadAll(app_ / "status.dat"), "2\n");  // the server leaves its wait page
}

// Runs "Lumora scan" in the app folder as a user that a folder of mode 000 keeps out: the
// test's own user, or "nobody" when the test runs as root (root reads every folder). Returns
// the exit status, or -1 when the program could not be run so.
int RunScanUnprivileged(const fs::path& app) {
    const bool root = ::geteuid() == 0;
    if (root) {
        // The app folder becomes nobody's, so the scan can write there.
        std::error_code error;
        ::lchown(app.c_str(), kNobody, kNobody);
        for (const auto& entry : fs::recursive_directory_iterator(app, error))
            ::lchown(entry.path().c_str(), kNobody, kNobody);
    }
    const pid_t child = ::fork();
    if (child < 0) return -1;
    if (child == 0) {
        if (root && (::setgroups(0, nullptr) != 0 || ::setgid(kNobody) != 0 ||
                     ::setuid(kNobody) != 0))
            ::_exit(125);
        if (::chdir(app.c_str()) != 0) ::_exit(126);
        const int out = ::open("stdout.txt", O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
        const int err = ::open("stderr.txt", O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
        if (out < 0 || err < 0 || ::dup2(out, 1) < 0 || ::dup2(err, 2) < 0) ::_exit(126);
        ::unsetenv("DISPLAY");
        ::unsetenv("WAYLAND_DISPLAY");
        ::execl(LUM_BINARY_DIR "/cataloguer/Lumora", "Lumora", "scan", static_cast<char*>(nullptr));
        ::_exit(127);
    }
    int status = 0;
    if (::waitpid(child, &status, 0) != child || !WIFEXITED(status)) return -1;
    const int code = WEXITSTATUS(status);
    return code >= 125 ? -1 : code;
}

// Whether RunScanUnprivileged's user can list folder.
bool UnprivilegedCanList(const fs::path& folder) {
    const pid_t child = ::fork();
    if (child == 0) {
        if (::geteuid() == 0 && (::setgroups(0, nullptr) != 0 || ::setgid(kNobody) != 0 ||
                                 ::setuid(kNobody) != 0))
            ::_exit(2);
        DIR* dir = ::opendir(folder.c_str());
        ::_exit(dir != nullptr ? 0 : 1);
    }
    int status = 0;
    return child > 0 && ::waitpid(child, &status, 0) == child && WIFEXITED(status) &&
           WEXITSTATUS(status) == 0;
}

// Regression: a subfolder the scan could not open (permissions, a failing disk, a stale
// mount) lost its records from the catalogue, and the next pass deleted their thumbnails.
TEST_F(ScanTest, UnreadableSubfolderKeepsItsRecordsAndThumbnails) {
    const std::string p = photos_.string();
    fs::create_directories(p + "/open");
    fs::create_directories(p + "/locked/deep");
    for (const char* name : {"top.jpg", "open/a.jpg", "locked/b.jpg", "locked/deep/c.jpg"})
        ASSERT_TRUE(fixtures::WriteJpeg(p + "/" + name, 16, 12, 3));
    const int first = RunScanUnprivileged(app_);
    if (first < 0) GTEST_SKIP() << "cannot run the scan as an unprivileged user here";
    ASSERT_EQ(first, 0) << ReadAll(app_ / "stderr.txt");
    const std::string db = ReadAll(app_ / "database.dat");
    ASSERT_EQ(db.size(), 4 * kSlotSize);
    const fs::path thumbB = app_ / "thumbs" / "locked" / "b.jpg.jpg";
    const fs::path thumbC = app_ / "thumbs" / "locked" / "deep" / "c.jpg.jpg";
    ASSERT_TRUE(fs::exists(thumbB));
    ASSERT_TRUE(fs::exists(thumbC));

    ASSERT_EQ(::chmod((p + "/locked").c_str(), 0), 0);
    struct Restore {
        std::string folder;
        ~Restore() { ::chmod(folder.c_str(), 0755); }
    } restore{p + "/locked"};
    if (UnprivilegedCanList(p + "/locked")) GTEST_SKIP() << "this user reads folders of mode 000";

    // Twice: the second pass is the one that used to delete the thumbnails.
    for (int pass = 0; pass < 2; ++pass) {
        SCOPED_TRACE(pass);
        EXPECT_EQ(RunScanUnprivileged(app_), 0) << ReadAll(app_ / "stderr.txt");
        EXPECT_EQ(ReadAll(app_ / "database.dat"), db);
        EXPECT_TRUE(fs::exists(thumbB));
        EXPECT_TRUE(fs::exists(thumbC));
    }
    const std::string log = Log();
    EXPECT_EQ(CountOf(log, "** Warning:     Cannot read folder, its records are kept: " + p +
                               "/locked/ (Permission denied)\r\n"),
              2);
    EXPECT_EQ(CountOf(log, "Scan Completed. 2 files scanned. 0 files updated."), 2);
    EXPECT_EQ(CountOf(log, "Failed to make thumb"), 0);

    // Readable again: the same catalogue, nothing read again.
    ASSERT_EQ(::chmod((p + "/locked").c_str(), 0755), 0);
    EXPECT_EQ(RunScanUnprivileged(app_), 0);
    EXPECT_EQ(ReadAll(app_ / "database.dat"), db);
    EXPECT_EQ(CountOf(Log(), "Scan Completed. 4 files scanned. 0 files updated."), 1);
}

TEST_F(ScanTest, FailedCatalogueWriteIsReportedAndTheScanGoesOn) {
    MakeCollection();
    // A folder in the catalogue's place: it cannot be read as a catalogue nor replaced.
    fs::create_directories(app_ / "database.dat" / "keep");
    EXPECT_EQ(RunLumora(), 1);
    EXPECT_TRUE(fs::is_directory(app_ / "database.dat" / "keep"));
    std::string log = Log();
    EXPECT_EQ(CountOf(log, "** FATAL ERROR: Cannot open database: database.dat\r\n"), 1);
    EXPECT_EQ(CountOf(log, "Thumbs Completed. 8 thumbs checked. 8 thumbs updated."), 1);
    EXPECT_NE(ReadAll(app_ / "stderr.txt").find("Fatal Error: Cannot open database: database.dat"),
              std::string::npos);
    EXPECT_EQ(ReadAll(app_ / "status.dat"), "2\n");
    for (const auto& entry : fs::directory_iterator(app_))
        EXPECT_EQ(entry.path().filename().string().find(".tmp."), std::string::npos)
            << entry.path();
}

// Regression: one image that could not be decoded made every unattended run exit 1, so a
// nightly job reported failure forever. Only a run that failed as a whole exits 1.
TEST_F(ScanTest, ExitStatusReportsTheRunNotSingleImages) {
    ASSERT_TRUE(fixtures::WriteJpeg(Path("good.jpg"), 8, 8, 1));
    ASSERT_TRUE(fixtures::WriteFile(Path("empty.jpg"), ""));
    ASSERT_TRUE(fixtures::WriteFile(Path("damaged.jpg"), "\xFF\xD8\xFF\xE0 cut short"));
    EXPECT_EQ(RunLumora(), 0) << ReadAll(app_ / "stderr.txt");
    EXPECT_EQ(fs::file_size(app_ / "database.dat"), 3 * kSlotSize);
    EXPECT_EQ(CountOf(Log(), "** Warning:     Failed to make thumb of "), 2);  // still logged

    // A refused thumbnail folder fails the run, though the catalogue was written.
    std::ofstream(app_ / "lumora.cfg", std::ios::app) << "thumbfolder " << Path("") << "\n";
    fs::remove(app_ / "database.dat");
    EXPECT_EQ(RunLumora(), 1);
    EXPECT_EQ(fs::file_size(app_ / "database.dat"), 3 * kSlotSize);
    EXPECT_EQ(CountOf(Log(), "Thumbs not made: "), 1);
}

// A file name is outside text: its control bytes reach the log escaped, so a name cannot
// put terminal escapes or lines of its own into it. One image that cannot be read is a
// warning, not a fatal error.
TEST_F(ScanTest, NamesReachTheLogEscapedAndOneBadImageIsAWarning) {
    const std::string name = "esc\x1b]0;owned\x07\x1b[31mred.jpg";
    ASSERT_TRUE(fixtures::WriteFile(Path(name), "no image"));
    ASSERT_TRUE(fixtures::WriteJpeg(Path("good.jpg"), 8, 8, 1));
    EXPECT_EQ(RunLumora(), 0) << ReadAll(app_ / "stderr.txt");
    const std::string log = Log();
    for (char c : log) {
        const auto byte = static_cast<unsigned char>(c);
        EXPECT_FALSE(byte < 0x20 && c != '\r' && c != '\n') << log;
        if (byte < 0x20 && c != '\r' && c != '\n') break;
    }
    const std::string shown = Path("esc\\x1B]0;owned\\x07\\x1B[31mred.jpg");
    EXPECT_EQ(CountOf(log, "** Warning:     Failed to make thumb of " + shown + "\r\n"), 1) << log;
    EXPECT_EQ(CountOf(log, " File: " + shown + "\r\n"), 1) << log;
    EXPECT_EQ(CountOf(log, "FATAL ERROR"), 0) << log;
}

TEST_F(ScanTest, EmptyCollectionStillGetsACatalogueFile) {
    ASSERT_EQ(RunLumora(), 0);
    EXPECT_TRUE(fs::is_regular_file(app_ / "database.dat"));
    EXPECT_EQ(fs::file_size(app_ / "database.dat"), 0u);
    EXPECT_EQ(CountOf(Log(), "Scan Completed. 0 files scanned. 0 files updated."), 1);
}

TEST_F(ScanTest, OnlyTheExactWordScanRunsUnattended) {
    for (const char* args : {"SCAN", "scan now", ""}) {
        EXPECT_EQ(RunLumora(args), 2) << args;
        EXPECT_FALSE(fs::exists(app_ / "database.dat")) << args;
    }
}

// The walk lists folders on several threads; what it hands on must not depend on how many:
// the same catalogue bytes, paths, counters and warnings, in the same order, as a walk on one
// thread, over a random tree with every kind of entry the walk skips.
TEST(ScanWalkTest, ParallelWalkGivesTheCatalogueOfASerialWalk) {
    test::ScopedTempDir scratch("lum-walk-");
    const fs::path app = scratch.path();
    const std::string photos = (app / "photos").string() + "/";
    std::mt19937 random(20261214);
    std::vector<std::string> folders{photos};
    std::vector<std::string> files;
    for (int i = 0; i < 60; ++i) {
        const std::string& parent = folders[random() % folders.size()];
        if (parent.size() > photos.size() + 40) continue;
        folders.push_back(parent + (random() % 2 ? "d" : "D") + std::to_string(i) + "/");
        fs::create_directories(folders.back());
    }
    fs::create_directories(photos + "bad|folder");
    ASSERT_TRUE(fixtures::WriteTinyJpeg(photos + "bad|folder/hidden.jpg"));
    for (int i = 0; i < 400; ++i) {
        const std::string folder = folders[random() % folders.size()];
        const std::string n = std::to_string(i);
        switch (random() % 8) {
            case 0: ASSERT_TRUE(fixtures::WriteFile(folder + "notes" + n + ".txt", "x")); break;
            case 1: ASSERT_TRUE(fixtures::WriteFile(folder + "broken" + n + ".png", "no image")); break;
            case 2: ASSERT_TRUE(fixtures::WriteTinyJpeg(folder + "bad|" + n + ".jpg")); break;
            case 3:
                if (!files.empty()) fs::create_symlink(files[random() % files.size()], folder + "link" + n + ".jpg");
                break;
            case 4: ASSERT_EQ(::mkfifo((folder + "pipe" + n + ".tif").c_str(), 0600), 0); break;
            case 5: fs::create_directory_symlink(folders[random() % folders.size()], folder + "ln" + n); break;
            default:
                files.push_back(folder + (i % 3 ? "IMG_" : "img_") + n + (i % 5 ? ".jpg" : ".JPG"));
                ASSERT_TRUE(fixtures::WriteTinyJpeg(files.back()));
        }
    }

    const Settings saved = ProcessSettings;
    const fs::path cwd = fs::current_path();
    fs::current_path(app);
    ImageFolder = photos;
    ThumbFolder = (app / "thumbs").string() + "/";
    ImageExtensions.clear();
    for (const char* e : {"jpg", "png", "tif"}) ImageExtensions[e] = 1;
    test::LogCapture log;
    SetMainDialog(&log);

    struct Outcome {
        std::string catalogue;
        CArrayEx<std::string> paths;
        int total = 0, scanned = 0, updated = 0;
        std::vector<std::pair<int, std::string>> messages;
    };
    auto scan = [&](unsigned walkers) {
        ScanWalkers = walkers;
        FilesTotal = FilesScanned = FilesUpdated = 0;
        log.messages.clear();
        EXPECT_TRUE(BuildCatalogue());
        return Outcome{ReadAll(app / "database.dat"),
                       CArrayEx<std::string>(ScanPaths.begin(), ScanPaths.end()), FilesTotal,
                       FilesScanned, FilesUpdated, log.messages};
    };
    const Outcome serial = scan(1);
    fs::remove(app / "database.dat");
    const Outcome parallel = scan(8);
    const Outcome rescan = scan(8);

    SetMainDialog(nullptr);
    ScanWalkers = 0;
    fs::current_path(cwd);
    ProcessSettings = saved;

    EXPECT_GE(serial.paths.size(), files.size());
    EXPECT_GT(serial.messages.size(), 20u);
    EXPECT_EQ(serial.scanned, static_cast<int>(serial.paths.size()));
    EXPECT_EQ(serial.total, serial.scanned);
    EXPECT_EQ(parallel.total, serial.total);
    EXPECT_TRUE(parallel.catalogue == serial.catalogue);
    EXPECT_EQ(parallel.paths, serial.paths);
    EXPECT_EQ(parallel.scanned, serial.scanned);
    EXPECT_EQ(parallel.updated, serial.updated);
    EXPECT_EQ(parallel.messages, serial.messages);
    EXPECT_TRUE(rescan.catalogue == serial.catalogue);
    EXPECT_EQ(rescan.updated, 0);
}

TEST(StoredTextTest, ReplacesBarsAndControlsAndFitsTheSlot) {
    CArrayEx<std::string> values(kFieldCount);
    values[0] = "/p/a.jpg";
    values[1] = "100";
    values[2] = "200";
    values[4] = "a|b\tc\nd";
    std::string stored;
    ASSERT_TRUE(BuildStoredText(values[0], values, stored));
    CArrayEx<std::string> fields;
    SplitFields(values[0] + "|" + stored, fields);
    ASSERT_EQ(fields.size(), 49u);
    EXPECT_EQ(fields[4], "a$b c d");

    // Two long values: the longest is cut first, at a UTF-8 character boundary.
    values[4] = std::string(600, 'x');
    std::string umlauts;
    for (int i = 0; i < 300; ++i) umlauts += "\xC3\xA4";  // 600 bytes of two-byte characters
    values[5] = "k" + umlauts;
    ASSERT_TRUE(BuildStoredText(values[0], values, stored));
    std::string line = values[0] + "|" + stored;
    EXPECT_LE(line.size(), kMaxRecordLength);
    SplitFields(line, fields);
    ASSERT_EQ(fields.size(), 49u);
    EXPECT_EQ(fields[1], "100");
    EXPECT_EQ(fields[2], "200");
    EXPECT_EQ(fields[5].rfind("k", 0), 0u);
    EXPECT_EQ((fields[5].size() - 1) % 2, 0u) << "cut inside a character";
    EXPECT_GT(fields[4].size(), 400u);

    // A path that cannot fit even with empty values is refused.
    EXPECT_FALSE(BuildStoredText(std::string(1000, 'p'), values, stored));
}

}  // namespace
}  // namespace lum
