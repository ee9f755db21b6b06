// lumora-tagwriter as the programs run it, over images made at test time: what the catalogue
// reads back, what it leaves alone, what it skips, and how runs share tx.log.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "cataloguer/metadata.h"
#include "core/catalogue.h"
#include "imagekit/image.h"
#include "tagwriter/apply.h"
#include "tests/support/fixtures.h"
#include "tests/support/program_harness.h"
#include "tests/support/test_util.h"

namespace lum {
namespace {

namespace fs = std::filesystem;
using fixtures::ImageTags;

constexpr const char* kGpsConfig =
    "gpslatituderef     South\n"
    "gpslatitude        33.856812\n"
    "gpslongituderef    W\n"
    "gpslongitude       151.215278\n"
    "gpsaltituderef     0\n"
    "gpsaltitude        58.5\n"
    "gpsimgdirectionref T\n"
    "gpsimgdirection    271.5\n";

// Tags every image starts with, GPS included, so each item is seen to change.
ImageTags OldTags() {
    return ImageTags()
        .Iptc("Iptc.Application2.Headline", "Old title")
        .Iptc("Iptc.Application2.Keywords", "old")
        .Iptc("Iptc.Application2.Keywords", "older")
        .Iptc("Iptc.Application2.Urgency", "5")
        .Iptc("Iptc.Application2.City", "Bern")
        .Iptc("Iptc.Application2.ProvinceState", "BE")
        .Iptc("Iptc.Application2.CountryName", "Switzerland")
        .Iptc("Iptc.Application2.Copyright", "(c) Old")
        .Exif("Exif.Image.Make", "Testcam")
        .Exif("Exif.Image.Copyright", "(c) Old")
        .Exif("Exif.GPSInfo.GPSVersionID", "2 2 0 0", "Byte")
        .Exif("Exif.GPSInfo.GPSLatitudeRef", "N", "Ascii")
        .Exif("Exif.GPSInfo.GPSLatitude", "47/1 22/1 3150/100", "Rational")
        .Exif("Exif.GPSInfo.GPSLongitudeRef", "E", "Ascii")
        .Exif("Exif.GPSInfo.GPSLongitude", "8/1 32/1 1234/100", "Rational")
        .Exif("Exif.GPSInfo.GPSTimeStamp", "12/1 0/1 0/1", "Rational");
}

bool MakeImage(const std::string& path, uint32_t seed = 1) {
    bool made = false;
    if (path.ends_with(".tif")) {
        made = fixtures::WriteTiff(path, 40, 30, seed);
    } else if (path.ends_with(".png")) {
        made = fixtures::WritePng(path, 40, 30, seed);
    } else {
        made = fixtures::WriteJpeg(path, 40, 30, seed);
    }
    return made && fixtures::AddTags(path, OldTags());
}

class TagWriterTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() { InitialiseExiv2(); }

    void SetUp() override {
        FillFieldKeys(keys_);
        fs::create_directories(root_ / "logs");
        fs::create_directories(root_ / "images");
        WriteConfig(kGpsConfig);
    }

    std::string Image(const std::string& name) const { return (root_ / "images" / name).string(); }
    std::string TxLog() const { return (root_ / "logs/tx.log").string(); }
    std::string Config() const { return (root_ / "lumora.cfg").string(); }
    std::string RunLog() const { return test::ReadFileBytes(root_ / "logs/tagwriter.log"); }

    void WriteConfig(const std::string& text) const {
        ASSERT_TRUE(fixtures::WriteFile(Config(), text));
    }

    // One write per line, as both programs append.
    void Append(const std::string& line) const {
        const int fd = ::open(TxLog().c_str(), O_WRONLY | O_APPEND | O_CREAT, 0644);
        ASSERT_GE(fd, 0);
        ASSERT_EQ(::write(fd, line.data(), line.size()), static_cast<ssize_t>(line.size()));
        ::close(fd);
    }

    // Runs the built program as the runner does and returns its exit code.
    int RunTagWriter() const {
        test::RunningProgram program;
        const fs::path built = test::BuiltProgram("lumora-tagwriter");
        EXPECT_FALSE(built.empty());
        if (program.Start({{built.string(), TxLog(), Config()}, root_.string(), {}}) != 0)
            return -1;
        EXPECT_TRUE(program.WaitForExit(std::chrono::seconds(60)));
        return program.ExitCode();
    }

    std::vector<std::string> Fields(const std::string& path) const {
        struct stat st {};
        EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
        CArrayEx<std::string> values;
        std::string warning;
        EXPECT_EQ(ReadImageMetadata(path, st, keys_, values, warning), 1) << warning;
        return std::vector<std::string>(values.begin(), values.end());
    }

    static int Count(const std::string& text, const std::string& what) {
        int n = 0;
        for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1))
            ++n;
        return n;
    }

    test::ScopedTempDir dir_{"lum_tagwriter_"};
    const fs::path root_ = dir_.path();
    CArrayEx<std::string> keys_;
};

std::string SixDecimals(const std::string& degrees) {
    char text[64];
    std::snprintf(text, sizeof text, "%.6f", std::stod(degrees));
    return text;
}

bool SamePixels(const std::string& a, const std::string& b) {
    image::Image first;
    image::Image second;
    if (!first.Load(a, image::Format::Unknown) || !second.Load(b, image::Format::Unknown))
        return false;
    if (first.Width() != second.Width() || first.Height() != second.Height() ||
        first.Stride() != second.Stride())
        return false;
    for (int row = 0; row < first.Height(); ++row)
        if (std::memcmp(first.Row(row), second.Row(row), first.Stride()) != 0) return false;
    return true;
}

TEST_F(TagWriterTest, TheCatalogueReadsBackWhatALineWrote) {
    for (const char* name : {"a.jpg", "b.tif", "c.png"}) {
        SCOPED_TRACE(name);
        const std::string path = Image(name);
        ASSERT_TRUE(MakeImage(path));
        const std::string original = (root_ / (std::string(name) + ".orig")).string();
        fs::copy_file(path, original);

        // The server's nine-field line with everything set and the default position added.
        Append(path + "|Sunset at Säntis|,Sea,Sky|2|Zürich|ZH|Schweiz|(c) Ann Lee|1|\n");
        ASSERT_EQ(RunTagWriter(), 0);
        std::vector<std::string> f = Fields(path);
        EXPECT_EQ(f[FieldTitle], "Sunset at Säntis");
        EXPECT_EQ(f[FieldKeywords], ",Sea,Sky");
        EXPECT_EQ(f[FieldRanking], "2");
        EXPECT_EQ(f[FieldCity], "Zürich");
        EXPECT_EQ(f[FieldState], "ZH");
        EXPECT_EQ(f[FieldCountry], "Schweiz");
        EXPECT_EQ(f[FieldCopyright], "(c) Ann Lee");
        EXPECT_EQ(f[FieldGpsVersion], "2.2.0.0");
        EXPECT_EQ(f[FieldGpsLatitudeRef], "South");
        EXPECT_EQ(SixDecimals(f[FieldGpsLatitude]), "-33.856812");
        EXPECT_EQ(f[FieldGpsLongitudeRef], "West");
        EXPECT_EQ(SixDecimals(f[FieldGpsLongitude]), "-151.215278");
        EXPECT_EQ(f[FieldGpsMapDatum], "WGS-84");
        EXPECT_EQ(f[43], "Above sea level");
        EXPECT_EQ(f[44], "58.5 m");
        EXPECT_EQ(f[45], "True direction");
        EXPECT_EQ(f[11], "Testcam");  // what no column names stays
        EXPECT_TRUE(SamePixels(path, original));

        // The desktop's eight-field line: copyright kept; "-1" then removes every GPS tag.
        Append(path + "|New|Beach|3|||Norway|-1|\n");
        ASSERT_EQ(RunTagWriter(), 0);
        f = Fields(path);
        EXPECT_EQ(f[FieldTitle], "New");
        EXPECT_EQ(f[FieldKeywords], "Beach");
        EXPECT_EQ(f[FieldRanking], "3");
        EXPECT_EQ(f[FieldCity], "");
        EXPECT_EQ(f[FieldState], "");
        EXPECT_EQ(f[FieldCountry], "Norway");
        EXPECT_EQ(f[FieldCopyright], "(c) Ann Lee");
        for (int field = FieldGpsVersion; field <= FieldGpsMapDatum; ++field)
            EXPECT_EQ(f[field], "") << field;
        EXPECT_TRUE(SamePixels(path, original));

        // "." keeps an item, an empty value removes it.
        Append(path + "|.||.|.|.|.||0|\n");
        ASSERT_EQ(RunTagWriter(), 0);
        f = Fields(path);
        EXPECT_EQ(f[FieldTitle], "New");
        EXPECT_EQ(f[FieldKeywords], "");
        EXPECT_EQ(f[FieldRanking], "3");
        EXPECT_EQ(f[FieldCountry], "Norway");
        EXPECT_EQ(f[FieldCopyright], "");
        EXPECT_TRUE(SamePixels(path, original));
    }
    EXPECT_EQ(Count(RunLog(), "Skipped"), 0) << RunLog();
    EXPECT_EQ(Count(RunLog(), "Tagged"), 9) << RunLog();
}

TEST_F(TagWriterTest, KeepsModeOwnerAndTimesAndNeverChangesTxLog) {
    const std::string path = Image("kept.jpg");
    ASSERT_TRUE(MakeImage(path));
    ASSERT_EQ(::chmod(path.c_str(), 0640), 0);
    const bool root = ::geteuid() == 0;
    if (root) {
        ASSERT_EQ(::chown(path.c_str(), 4321, 4322), 0);
    }
    const struct timespec times[2] = {{1500000000, 123456789}, {1400000000, 987654321}};
    ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
    struct stat before {};
    ASSERT_EQ(::stat(path.c_str(), &before), 0);

    Append(path + "|Kept|.|.|.|.|.|.|1|\n");
    const std::string log = test::ReadFileBytes(TxLog());
    ASSERT_EQ(RunTagWriter(), 0);

    struct stat after {};
    ASSERT_EQ(::stat(path.c_str(), &after), 0);
    EXPECT_NE(after.st_ino, before.st_ino);  // replaced, not written over
    EXPECT_EQ(after.st_mode, before.st_mode);
    if (root) {
        EXPECT_EQ(after.st_uid, 4321u);
        EXPECT_EQ(after.st_gid, 4322u);
    }
    EXPECT_EQ(after.st_mtim.tv_sec, 1400000000);
    EXPECT_EQ(after.st_mtim.tv_nsec, 987654321);
    EXPECT_EQ(after.st_atim.tv_sec, 1500000000);
    EXPECT_EQ(Fields(path)[FieldTitle], "Kept");
    EXPECT_EQ(test::ReadFileBytes(TxLog()), log);
    // No temp file is left beside the image.
    int entries = 0;
    for (const auto& entry : fs::directory_iterator(root_ / "images")) {
        (void)entry;
        ++entries;
    }
    EXPECT_EQ(entries, 1);
}

TEST_F(TagWriterTest, SkipsWhatItCannotTagWithALogLineAndGoesOn) {
    const std::string good = Image("good.jpg");
    ASSERT_TRUE(MakeImage(good));
    ASSERT_TRUE(fixtures::WriteFile(Image("text.jpg"), "not an image at all"));
    ASSERT_EQ(::mkfifo(Image("pipe.jpg").c_str(), 0644), 0);
    fs::create_directories(Image("folder.jpg"));
    struct Bad {
        std::string line;
        std::string logged;
    };
    const Bad bad[] = {
        {Image("missing.jpg") + "|T|.|.|.|.|.|.|0|\n", "Skipped " + Image("missing.jpg")},
        {Image("text.jpg") + "|T|.|.|.|.|.|.|0|\n", "Skipped " + Image("text.jpg") + ": Exiv2"},
        {Image("pipe.jpg") + "|T|.|.|.|.|.|.|0|\n", "pipe.jpg: not a regular file"},
        {Image("folder.jpg") + "|T|.|.|.|.|.|.|0|\n", "Skipped " + Image("folder.jpg")},
        {good + "|T|x|y|K|3|C|S|N|0|\n", "10 fields, not 8 or 9"},
        {"\n", "does not end with '|'"},
    };
    for (const Bad& b : bad) Append(b.line);
    Append(good + "|Good|.|.|.|.|.|.|0|\n");
    ASSERT_EQ(RunTagWriter(), 0);
    EXPECT_EQ(Fields(good)[FieldTitle], "Good");
    const std::string log = RunLog();
    for (const Bad& b : bad) EXPECT_EQ(Count(log, b.logged), 1) << b.logged << "\n" << log;
    EXPECT_EQ(Count(log, "Skipped"), 6) << log;
    EXPECT_EQ(test::ReadFileBytes(Image("text.jpg")), "not an image at all");

    // A default position that cannot be read: the line's other items are still written, the
    // GPS tags stay as they were, and both the setting and the image are named in the log.
    WriteConfig("gpslatitude 47 22 31\ngpslongitude 8.5\n");
    Append(good + "|With GPS|.|.|.|.|.|.|1|\n");
    ASSERT_EQ(RunTagWriter(), 0);
    const std::vector<std::string> f = Fields(good);
    EXPECT_EQ(f[FieldTitle], "With GPS");
    EXPECT_EQ(f[FieldGpsLatitude], "47.37541667");
    EXPECT_EQ(Count(RunLog(), "GPS default not used: gpslatitude \"47 22 31\""), 1) << RunLog();
    EXPECT_EQ(Count(RunLog(), "No default GPS position written to " + good), 1);
}

// Makes a folder immutable (no file can be made in it, not even by root) until it goes.
class ImmutableFolder {
public:
    explicit ImmutableFolder(const std::string& path)
        : fd_(::open(path.c_str(), O_RDONLY | O_DIRECTORY)) {
        int flags = 0;
        locked_ = fd_ >= 0 && ::ioctl(fd_, FS_IOC_GETFLAGS, &flags) == 0 &&
                  (flags |= FS_IMMUTABLE_FL, ::ioctl(fd_, FS_IOC_SETFLAGS, &flags) == 0);
    }
    ~ImmutableFolder() {
        int flags = 0;
        if (locked_ && ::ioctl(fd_, FS_IOC_GETFLAGS, &flags) == 0) {
            flags &= ~FS_IMMUTABLE_FL;
            ::ioctl(fd_, FS_IOC_SETFLAGS, &flags);
        }
        if (fd_ >= 0) ::close(fd_);
    }
    bool Locked() const { return locked_; }

private:
    int fd_;
    bool locked_ = false;
};

TEST_F(TagWriterTest, AnImageWhoseFolderCannotBeWrittenIsSkipped) {
    fs::create_directories(root_ / "images/locked");
    const std::string locked = Image("locked/a.jpg");
    const std::string good = Image("good.jpg");
    ASSERT_TRUE(MakeImage(locked));
    ASSERT_TRUE(MakeImage(good));
    const std::string before = test::ReadFileBytes(locked);
    ImmutableFolder folder((root_ / "images/locked").string());
    if (!folder.Locked()) GTEST_SKIP() << "this file system or user cannot lock a folder";
    Append(locked + "|Locked|.|.|.|.|.|.|0|\n");
    Append(good + "|Good|.|.|.|.|.|.|0|\n");
    ASSERT_EQ(RunTagWriter(), 0);
    EXPECT_EQ(Count(RunLog(), "Skipped " + locked + ": cannot make a temp file"), 1) << RunLog();
    EXPECT_EQ(test::ReadFileBytes(locked), before);
    EXPECT_EQ(Fields(good)[FieldTitle], "Good");
}

TEST_F(TagWriterTest, AppliesEveryLineOnceAcrossRunsAndWaitsForAWholeLine) {
    const std::string a = Image("a.jpg");
    const std::string b = Image("b.jpg");
    ASSERT_TRUE(MakeImage(a));
    ASSERT_TRUE(MakeImage(b, 2));
    // No tx.log yet: nothing to do, and that is no failure.
    ASSERT_EQ(RunTagWriter(), 0);

    Append(a + "|One|.|.|.|.|.|.|0|\n");
    ASSERT_EQ(RunTagWriter(), 0);
    // A line still being appended is not applied until its line feed is there.
    Append(b + "|Two|.|.|.|.|.|.|0|");
    ASSERT_EQ(RunTagWriter(), 0);
    EXPECT_EQ(Fields(b)[FieldTitle], "Old title");
    Append("\n");
    ASSERT_EQ(RunTagWriter(), 0);
    ASSERT_EQ(RunTagWriter(), 0);
    EXPECT_EQ(Fields(a)[FieldTitle], "One");
    EXPECT_EQ(Fields(b)[FieldTitle], "Two");
    EXPECT_EQ(Count(RunLog(), "Tagged " + a), 1) << RunLog();
    EXPECT_EQ(Count(RunLog(), "Tagged " + b), 1) << RunLog();
}

TEST_F(TagWriterTest, AReplacedOrTruncatedLogIsAppliedFromItsBeginning) {
    const std::string a = Image("a.jpg");
    const std::string b = Image("b.jpg");
    const std::string c = Image("c.jpg");
    for (const std::string& path : {a, b, c}) ASSERT_TRUE(MakeImage(path));
    Append(a + "|First|.|.|.|.|.|.|0|\n");
    Append(a + "|Second|.|.|.|.|.|.|0|\n");
    ASSERT_EQ(RunTagWriter(), 0);
    EXPECT_EQ(Fields(a)[FieldTitle], "Second");

    struct Change {
        const char* name;
        std::string line;  // what the log then holds
        bool replace;      // a new file renamed over the log, else the same file truncated
        std::string image;
        std::string title;
    };
    const Change changes[] = {
        // Shorter than what was applied: the offset lies past the end.
        {"truncated and shorter", b + "|Bee|.|.|.|.|.|.|0|\n", false, b, "Bee"},
        // Longer than the offset, so only the content tells it apart.
        {"truncated and longer",
         c + "|A much longer title than before|.|.|.|.|.|.|0|\n" + c + "|Sea|.|.|.|.|.|.|0|\n",
         false, c, "Sea"},
        {"replaced", a + "|Third|.|.|.|.|.|.|0|\n", true, a, "Third"},
    };
    for (const Change& change : changes) {
        SCOPED_TRACE(change.name);
        if (change.replace) {
            const std::string next = TxLog() + ".new";
            ASSERT_TRUE(fixtures::WriteFile(next, change.line));
            fs::rename(next, TxLog());
        } else {
            ASSERT_EQ(::truncate(TxLog().c_str(), 0), 0);
            Append(change.line);
        }
        ASSERT_EQ(RunTagWriter(), 0);
        EXPECT_EQ(Fields(change.image)[FieldTitle], change.title);
    }
    EXPECT_EQ(Count(RunLog(), "applying it from its beginning"), 3) << RunLog();
}

TEST_F(TagWriterTest, TwoTagWritersAtOnceApplyEachLineOnce) {
    constexpr int kImages = 24;
    std::vector<std::string> paths;
    for (int i = 0; i < kImages; ++i) {
        paths.push_back(Image("img" + std::to_string(i) + ".jpg"));
        ASSERT_TRUE(MakeImage(paths.back(), static_cast<uint32_t>(i)));
    }
    // Two writers, as two tag writes would: each appends its line and runs a tag writer, which
    // must have applied that line when it ends, whichever run took it.
    std::vector<std::string> failures[2];
    auto writer = [&](int first) {
        for (int i = first; i < kImages; i += 2) {
            Append(paths[i] + "|Title " + std::to_string(i) + "|K" + std::to_string(i) +
                   "|.|.|.|.|.|0|\n");
            if (RunTagWriter() != 0) failures[first].push_back("exit code");
            if (Fields(paths[i])[FieldTitle] != "Title " + std::to_string(i))
                failures[first].push_back("line " + std::to_string(i) + " not applied at the end");
        }
    };
    std::thread one(writer, 0);
    std::thread two(writer, 1);
    one.join();
    two.join();
    EXPECT_TRUE(failures[0].empty()) << failures[0].front();
    EXPECT_TRUE(failures[1].empty()) << failures[1].front();
    const std::string log = RunLog();
    for (const std::string& path : paths) EXPECT_EQ(Count(log, "Tagged " + path + "\n"), 1) << path;

    // Two runs started at once over a batch of lines: each line still applied once.
    for (int i = 0; i < kImages; ++i)
        Append(paths[i] + "|Batch " + std::to_string(i) + "|.|.|.|.|.|.|0|\n");
    int codes[2] = {-1, -1};
    std::thread a([&] { codes[0] = RunTagWriter(); });
    std::thread b([&] { codes[1] = RunTagWriter(); });
    a.join();
    b.join();
    EXPECT_EQ(codes[0], 0);
    EXPECT_EQ(codes[1], 0);
    for (int i = 0; i < kImages; ++i) {
        EXPECT_EQ(Fields(paths[i])[FieldTitle], "Batch " + std::to_string(i));
        EXPECT_EQ(Count(RunLog(), "Tagged " + paths[i] + "\n"), 2) << paths[i];
    }
}

TEST_F(TagWriterTest, ACommandLineItCannotUseIsTheOnlyFailure) {
    const fs::path built = test::BuiltProgram("lumora-tagwriter");
    test::RunningProgram program;
    ASSERT_EQ(program.Start({{built.string(), TxLog()}, root_.string(), {}}), 0);
    ASSERT_TRUE(program.WaitForExit());
    EXPECT_EQ(program.ExitCode(), tagwriter::kUsage);
    EXPECT_NE(program.Output().find("usage: lumora-tagwriter"), std::string::npos);

    // A state file that cannot be made (its name is taken by a folder) stops the run.
    Append(Image("a.jpg") + "|T|.|.|.|.|.|.|0|\n");
    fs::create_directories(tagwriter::ProgressPath(TxLog()));
    EXPECT_EQ(RunTagWriter(), tagwriter::kCannotRun);
    EXPECT_NE(RunLog().find("Cannot run: cannot open"), std::string::npos) << RunLog();
}

}  // namespace
}  // namespace lum
