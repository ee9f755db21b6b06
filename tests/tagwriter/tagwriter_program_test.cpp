// lumora-tagwriter as the programs run it, over images made at test time: what the catalogue
// and an independent reader (exiftool, when installed) read back, what it leaves alone, what
// it refuses, the answer it gives for each line, and how runs share tx.log.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <exiv2/exiv2.hpp>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "core/image_metadata.h"
#include "core/catalogue.h"
#include "imagekit/image.h"
#include "tagwriter/apply.h"
#include "tagwriter/exif_edit.h"
#include "tagwriter/metadata_blocks.h"
#include "tests/support/fixtures.h"
#include "tests/support/program_harness.h"
#include "tests/support/small_mount.h"
#include "tests/support/tag_runs.h"
#include "tests/support/test_util.h"

namespace lum {
namespace {

namespace fs = std::filesystem;
using fixtures::ImageTags;
using test::Exiftool;
using test::ExiftoolEntries;
using test::ExiftoolPath;

constexpr const char* kGpsConfig =
    "imagefolder        images/\n"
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

    // Runs the built program as the runner does (from the app folder) and returns its exit
    // code; answers_ gets what it answered, one entry per line.
    int RunTagWriter() { return RunTagWriter(&answers_); }
    // The same for runs on several threads at once, answers kept where given.
    int RunTagWriter(std::vector<std::string>* answers) const {
        test::RunningProgram program;
        const fs::path built = test::BuiltProgram("lumora-tagwriter");
        EXPECT_FALSE(built.empty());
        if (answers) answers->clear();
        if (program.Start({{built.string(), TxLog(), Config()}, root_.string(), {}}) != 0)
            return -1;
        EXPECT_TRUE(program.WaitForExit(std::chrono::seconds(60)));
        const std::string output = program.Output();
        size_t start = 0;
        for (size_t end; (end = output.find('\n', start)) != std::string::npos; start = end + 1)
            if (answers) answers->push_back(output.substr(start, end - start));
        return program.ExitCode();
    }

    // The byte offset just after the last line appended so far.
    std::string LogEnd() const { return std::to_string(fs::file_size(TxLog())); }

    // Appends line and gives the answer the next run is expected to give for it.
    std::string AppendLine(const std::string& line, const std::string& answer) {
        Append(line);
        return LogEnd() + " " + answer;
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
    std::vector<std::string> answers_;
};

// The metadata of an image as Exiv2 reads it: every value of each key, in file order.
struct ReadTags {
    std::map<std::string, std::vector<std::string>> values;
    bool hasXmp = false;
    long exifEntries = 0;
    std::vector<std::string> Of(const std::string& key) const {
        const auto found = values.find(key);
        return found == values.end() ? std::vector<std::string>() : found->second;
    }
};

ReadTags ReadWithExiv2(const std::string& path) {
    ReadTags tags;
    auto image = Exiv2::ImageFactory::open(path);
    image->readMetadata();
    for (const Exiv2::Iptcdatum& entry : image->iptcData())
        tags.values[entry.key()].push_back(entry.toString());
    for (const Exiv2::Exifdatum& entry : image->exifData()) {
        tags.values[entry.key()].push_back(entry.toString());
        ++tags.exifEntries;
    }
    for (const Exiv2::Xmpdatum& entry : image->xmpData()) {
        const Exiv2::Value& value = entry.value();
        const Exiv2::TypeId type = entry.typeId();
        if (type == Exiv2::xmpBag || type == Exiv2::xmpSeq || type == Exiv2::xmpAlt) {
            for (long i = 0; i < value.count(); ++i)
                tags.values[entry.key()].push_back(value.toString(i));
        } else {
            // The default language of an alternative; the whole text of anything else.
            tags.values[entry.key()].push_back(type == Exiv2::langAlt ? value.toString(0)
                                                                      : value.toString());
        }
    }
    tags.hasXmp = !image->xmpData().empty() || !image->xmpPacket().empty();
    return tags;
}

// --- What exiftool reads -------------------------------------------------------------------

// The names and values of exiftool's JSON answer for one file ("-j -G0"): strings, numbers
// and arrays of them (joined with ','). Enough for exiftool's flat objects.
class ExiftoolJson {
public:
    explicit ExiftoolJson(const std::string& text) : text_(text) {
        const size_t open = text_.find("[{");
        if (open == std::string::npos) return;
        at_ = open + 2;
        for (;;) {
            Skip();
            if (at_ >= text_.size() || text_[at_] == '}') break;
            const std::string name = String();
            Skip();
            if (at_ >= text_.size() || text_[at_] != ':') break;
            ++at_;
            values[name] = Value();
            Skip();
            if (at_ < text_.size() && text_[at_] == ',') ++at_;
        }
    }
    std::map<std::string, std::string> values;

private:
    void Skip() {
        while (at_ < text_.size() && std::isspace(static_cast<unsigned char>(text_[at_]))) ++at_;
    }
    std::string String() {
        std::string out;
        if (at_ >= text_.size() || text_[at_] != '"') return out;
        for (++at_; at_ < text_.size() && text_[at_] != '"'; ++at_) {
            if (text_[at_] != '\\' || at_ + 1 >= text_.size()) {
                out += text_[at_];
                continue;
            }
            const char next = text_[++at_];
            if (next == 'u' && at_ + 4 < text_.size()) {
                const unsigned code = std::stoul(text_.substr(at_ + 1, 4), nullptr, 16);
                at_ += 4;
                if (code < 0x80) {
                    out += static_cast<char>(code);
                } else if (code < 0x800) {
                    out += static_cast<char>(0xc0 | (code >> 6));
                    out += static_cast<char>(0x80 | (code & 0x3f));
                } else {
                    out += static_cast<char>(0xe0 | (code >> 12));
                    out += static_cast<char>(0x80 | ((code >> 6) & 0x3f));
                    out += static_cast<char>(0x80 | (code & 0x3f));
                }
            } else {
                out += next == 'n' ? '\n' : next == 't' ? '\t' : next;
            }
        }
        ++at_;
        return out;
    }
    std::string Value() {
        Skip();
        if (at_ >= text_.size()) return {};
        if (text_[at_] == '"') return String();
        if (text_[at_] == '[') {
            std::string joined;
            ++at_;
            for (bool first = true;; first = false) {
                Skip();
                if (at_ >= text_.size() || text_[at_] == ']') break;
                joined += (first ? "" : ",") + Value();
                Skip();
                if (at_ < text_.size() && text_[at_] == ',') ++at_;
            }
            ++at_;
            return joined;
        }
        const size_t end = text_.find_first_of(",}\n", at_);
        std::string bare = text_.substr(at_, end - at_);
        at_ = end;
        while (!bare.empty() && std::isspace(static_cast<unsigned char>(bare.back())))
            bare.pop_back();
        return bare;
    }

    const std::string& text_;
    size_t at_ = 0;
};

// What a written file is meant to hold, as another program reads it. Empty optionals are not
// compared; keywords are joined with ','.
struct Meant {
    std::optional<std::string> title, keywords, city, state, country;
    std::optional<int> makerNotes;
};

// Reads path with exiftool and compares IPTC (and XMP, where the file has it) with meant;
// nothing when exiftool is not installed.
void ExpectExiftoolReads(const std::string& path, const Meant& meant) {
    const std::string exiftool = ExiftoolPath();
    if (exiftool.empty()) return;
    SCOPED_TRACE("exiftool reading " + path);
    test::RunningProgram program;
    ASSERT_EQ(
        program.Start(
            {{exiftool, "-j", "-G0", "-IPTC:All", "-XMP:All", "-MakerNotes:All", path}, "", {}}),
        0);
    ASSERT_TRUE(program.WaitForExit(std::chrono::seconds(60)));
    ASSERT_EQ(program.ExitCode(), 0) << program.Output();
    const ExiftoolJson json(program.Output());
    const auto value = [&](const std::string& name) -> std::optional<std::string> {
        const auto found = json.values.find(name);
        if (found == json.values.end()) return std::nullopt;
        return found->second;
    };
    const auto expect = [&](const std::optional<std::string>& want, const char* iptc,
                            const char* xmp) {
        if (!want) return;
        EXPECT_EQ(value(iptc).value_or(""), *want) << iptc << "\n" << program.Output();
        if (const auto x = value(xmp)) {
            EXPECT_EQ(*x, *want) << xmp;
        }
    };
    expect(meant.title, "IPTC:Headline", "XMP:Headline");
    expect(meant.keywords, "IPTC:Keywords", "XMP:Subject");
    expect(meant.city, "IPTC:City", "XMP:City");
    expect(meant.state, "IPTC:Province-State", "XMP:State");
    expect(meant.country, "IPTC:Country-PrimaryLocationName", "XMP:Country");
    if (meant.makerNotes) {
        int count = 0;
        for (const auto& [name, text] : json.values) count += name.rfind("MakerNotes:", 0) == 0;
        EXPECT_EQ(count, *meant.makerNotes) << program.Output();
    }
}

using test::SixDecimals;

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
        std::string answer = AppendLine(
            path + "|Sunset at Säntis|,Sea,Sky|2|Zürich|ZH|Schweiz|(c) Ann Lee|1|\n", "applied");
        ASSERT_EQ(RunTagWriter(), 0);
        EXPECT_EQ(answers_, std::vector<std::string>{answer});
        std::vector<std::string> f = Fields(path);
        EXPECT_EQ(f[FieldTitle], "Sunset at Säntis");
        EXPECT_EQ(f[FieldKeywords], "Sea,Sky");  // no empty keyword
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
        ExpectExiftoolReads(path, {"Sunset at Säntis", "Sea,Sky", "Zürich", "ZH", "Schweiz", 0});

        // The desktop's eight-field line: copyright kept; "-1" then removes every GPS tag.
        Append(path + "|New|Beach|3|||Norway|-1|\n");
        ASSERT_EQ(RunTagWriter(), 0) << RunLog();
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
        ExpectExiftoolReads(path, {"New", "Beach", "", "", "Norway", 0});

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
        ExpectExiftoolReads(path, {"New", "", "", "", "Norway", 0});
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

// Regression: a line that was not applied (missing file, FIFO, folder, damaged metadata, a
// line that cannot be read) was only logged, and the run ended as if it had been written.
TEST_F(TagWriterTest, EveryLineIsAnsweredAndAFailedLineIsNoSuccess) {
    const std::string good = Image("good.jpg");
    const std::string damaged = Image("damaged.jpg");
    ASSERT_TRUE(MakeImage(good));
    ASSERT_TRUE(MakeImage(damaged));
    ASSERT_TRUE(fixtures::AddTags(damaged, ImageTags().Exif("Exif.Photo.ExposureTime", "1/100")));
    ASSERT_TRUE(fixtures::BreakExifPointer(damaged));
    const std::string damagedBytes = test::ReadFileBytes(damaged);
    ASSERT_TRUE(fixtures::WriteFile(Image("text.jpg"), "not an image at all"));
    ASSERT_EQ(::mkfifo(Image("pipe.jpg").c_str(), 0644), 0);
    fs::create_directories(Image("folder.jpg"));
    struct Case {
        std::string line;
        std::string answer;  // after "<end> "; a failure's reason is matched at its start
        std::string logged;
    };
    const Case cases[] = {
        {Image("missing.jpg") + "|T|.|.|.|.|.|.|0|\n", "failed file not found",
         "Skipped " + Image("missing.jpg") + ": cannot find the file"},
        {Image("text.jpg") + "|T|.|.|.|.|.|.|0|\n",
         "failed damaged metadata: ", "Skipped " + Image("text.jpg") + ": damaged metadata"},
        {Image("pipe.jpg") + "|T|.|.|.|.|.|.|0|\n", "failed not a regular file",
         "pipe.jpg: not a regular file"},
        {Image("folder.jpg") + "|T|.|.|.|.|.|.|0|\n", "failed not a regular file",
         "folder.jpg: not a regular file"},
        // An Exif edit needs the Exif read whole (an edit of IPTC and XMP items leaves the
        // Exif segment as it is, and is not refused for it).
        {damaged + "|.|.|.|.|.|.|(c) Ann|0|\n",
         "failed damaged metadata: ", "Skipped " + damaged + ": damaged metadata: "},
        {good + "|T|x|y|K|3|C|S|N|.|0|\n", "failed the line has 11 fields, not 8, 9 or 10",
         "11 fields, not 8, 9 or 10"},
        {"\n", "failed the line does not end with '|'", "does not end with '|'"},
        {good + "|Good|.|.|.|.|.|.|0|\n", "applied", "Tagged " + good + "\n"},
        // What the image holds already is applied too.
        {good + "|Good|.|.|.|.|.|.|0|\n", "applied", "Tagged " + good + " (it held"},
    };
    std::vector<std::string> expected;
    for (const Case& c : cases) {
        Append(c.line);
        expected.push_back(LogEnd() + " " + c.answer);
    }
    ASSERT_EQ(RunTagWriter(), tagwriter::kSomeFailed);
    ASSERT_EQ(answers_.size(), expected.size());
    for (size_t i = 0; i < expected.size(); ++i) {
        EXPECT_EQ(answers_[i].rfind(expected[i], 0), 0u) << answers_[i] << " / " << expected[i];
        EXPECT_EQ(answers_[i].find_first_of("\r\t"), std::string::npos);
    }
    const std::string log = RunLog();
    for (const Case& c : cases) EXPECT_EQ(Count(log, c.logged), 1) << c.logged << "\n" << log;
    EXPECT_EQ(Fields(good)[FieldTitle], "Good");
    EXPECT_EQ(test::ReadFileBytes(Image("text.jpg")), "not an image at all");
    EXPECT_EQ(test::ReadFileBytes(damaged), damagedBytes);
    // Failed lines are not tried again: the next run has nothing to do.
    ASSERT_EQ(RunTagWriter(), tagwriter::kApplied);
    EXPECT_TRUE(answers_.empty());

    // A default position that cannot be read: the line is checked whole before anything is
    // written, so none of it reaches the file; the setting and the image are named in the log.
    WriteConfig("imagefolder images/\ngpslatitude 47 22 31\ngpslongitude 8.5\n");
    const std::vector<std::string> unreadable = {
        AppendLine(good + "|With GPS|.|.|.|.|.|.|1|\n",
                   "failed the configured GPS position cannot be read"),
        AppendLine(good + "|Where none|.|.|.|.|.|.|2|\n",
                   "failed the configured GPS position cannot be read")};
    ASSERT_EQ(RunTagWriter(), tagwriter::kSomeFailed);
    EXPECT_EQ(answers_, unreadable);
    const std::vector<std::string> f = Fields(good);
    EXPECT_EQ(f[FieldTitle], "Good");
    EXPECT_EQ(f[FieldGpsLatitude], "47.37541667");
    EXPECT_EQ(Count(RunLog(), "GPS default not used: gpslatitude \"47 22 31\""), 1) << RunLog();
    EXPECT_EQ(Count(RunLog(), "Skipped " + good + ": the configured GPS position cannot be read"),
              2)
        << RunLog();
}

// Regression: "add the position where there is none" wrote the default over a camera's own
// position when the camera wrote no GPS version entry. The file decides now; "1" (remove and
// add, or folder tagging's GPS box) still writes the default, a camera's file too (once
// refused whole, as a rewritten Exif block would have moved its maker note).
TEST_F(TagWriterTest, TheDefaultPositionGoesOnlyWhereTheFileHoldsNone) {
    const fs::path camera = test::CameraFixture("nikon_coolpix_p6000_gps.jpg");
    if (camera.empty()) GTEST_SKIP() << "the camera files are not here";
    enum class Gps { Kept, Written };
    struct Case {
        std::string name;
        std::string action;
        Gps gps;
    };
    const Case cases[] = {
        {"camera.jpg", "2", Gps::Kept},  // latitude and longitude, no version entry
        {"versioned.jpg", "2", Gps::Kept},
        {"none.jpg", "2", Gps::Written},
        {"replaced.jpg", "1", Gps::Written},
        {"camera-replaced.jpg", "1", Gps::Written},  // its maker note stays where it was
    };
    for (const Case& c : cases) {
        if (c.name.starts_with("camera")) {
            fs::copy_file(camera, Image(c.name));
        } else if (c.name == "none.jpg") {
            ASSERT_TRUE(fixtures::WriteJpeg(Image(c.name), 40, 30, 2));
        } else {
            ASSERT_TRUE(MakeImage(Image(c.name)));
        }
    }
    std::vector<std::string> expected;
    std::map<std::string, ReadTags> before;
    for (const Case& c : cases) {
        before[c.name] = ReadWithExiv2(Image(c.name));
        const char* answer =
            c.gps == Gps::Written ? "applied" : "applied kept the file's own GPS position";
        expected.push_back(
            AppendLine(Image(c.name) + "|Titled|.|.|.|.|.|.|" + c.action + "|\n", answer));
    }
    ASSERT_EQ(RunTagWriter(), tagwriter::kApplied) << RunLog();
    EXPECT_EQ(answers_, expected);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const ReadTags after = ReadWithExiv2(Image(c.name));
        EXPECT_EQ(after.Of("Iptc.Application2.Headline"), std::vector<std::string>{"Titled"});
        for (const char* key : {"Exif.GPSInfo.GPSLatitude", "Exif.GPSInfo.GPSLongitude",
                                "Exif.GPSInfo.GPSLatitudeRef", "Exif.GPSInfo.GPSVersionID"}) {
            if (c.gps == Gps::Kept) {
                EXPECT_EQ(after.Of(key), before[c.name].Of(key)) << key;
            }
        }
        if (c.gps == Gps::Written) {
            EXPECT_NE(after.Of("Exif.GPSInfo.GPSLatitude"), before[c.name].Of("Exif.GPSInfo.GPSLatitude"));
            EXPECT_EQ(after.Of("Exif.GPSInfo.GPSLatitudeRef"), std::vector<std::string>{"S"});
        }
    }
}

// The keys of exiftool's entries ("Group:Name") that start with prefix.
std::set<std::string> KeysStartingWith(const std::map<std::string, std::vector<std::string>>& entries,
                                       const std::string& prefix) {
    std::set<std::string> keys;
    for (const auto& [key, values] : entries)
        if (key.starts_with(prefix)) keys.insert(key);
    return keys;
}

// Regression: "Remove GPS data" left the position a file held in its XMP (as phone apps and
// exiftool write it): answered applied, while every other reader still found the position.
// Removing or replacing the position takes every XMP position property with it and leaves the
// rest of the packet; "where none" counts a position in the XMP as the file's own.
TEST_F(TagWriterTest, RemovingOrReplacingThePositionLeavesNoneInTheXmp) {
    if (ExiftoolPath().empty()) GTEST_SKIP() << "exiftool is not installed";
    const ImageTags exifPosition =
        ImageTags()
            .Exif("Exif.Image.Make", "Testcam")
            .Exif("Exif.GPSInfo.GPSLatitudeRef", "N", "Ascii")
            .Exif("Exif.GPSInfo.GPSLatitude", "48/1 51/1 2988/100", "Rational")
            .Exif("Exif.GPSInfo.GPSLongitudeRef", "E", "Ascii")
            .Exif("Exif.GPSInfo.GPSLongitude", "2/1 17/1 4020/100", "Rational");
    ImageTags both = exifPosition;
    both.Xmp("Xmp.photoshop.Credit", "Ann Lee")
        .Xmp("Xmp.exif.GPSLatitude", "48,51.498N")
        .Xmp("Xmp.exif.GPSLongitude", "2,17.670E")
        .Xmp("Xmp.exif.GPSMapDatum", "WGS-84");
    const ImageTags xmpOnly = ImageTags()
                                  .Xmp("Xmp.photoshop.Credit", "Ann Lee")
                                  .Xmp("Xmp.exif.GPSLatitude", "48,51.498N")
                                  .Xmp("Xmp.exif.GPSLongitude", "2,17.670E");
    // No latitude or longitude: no position, only a part of one.
    const ImageTags xmpAltitude =
        ImageTags().Xmp("Xmp.photoshop.Credit", "Ann Lee").Xmp("Xmp.exif.GPSAltitude", "35/1");
    struct Case {
        std::string name;
        ImageTags tags;
        std::string action;
        bool kept;             // the file's own position stays, XMP and all
        bool defaultPosition;  // the Exif holds the default position afterwards
    };
    const Case cases[] = {
        {"removed.jpg", both, "-1", false, false},
        {"replaced.jpg", both, "1", false, true},
        {"removed-xmp-only.jpg", xmpOnly, "-1", false, false},
        {"where-none-xmp-only.jpg", xmpOnly, "2", true, false},
        {"where-none-altitude.jpg", xmpAltitude, "2", false, true},
        {"removed.tif", both, "-1", false, false},
    };
    std::vector<std::string> expected;
    for (const Case& c : cases) {
        const std::string path = Image(c.name);
        ASSERT_TRUE(c.name.ends_with(".tif") ? fixtures::WriteTiff(path, 40, 30, 3)
                                             : fixtures::WriteJpeg(path, 40, 30, 3));
        ASSERT_TRUE(fixtures::AddTags(path, c.tags));
        ASSERT_FALSE(KeysStartingWith(ExiftoolEntries(path), "XMP-exif:GPS").empty());
        expected.push_back(AppendLine(
            path + "|.|.|.|.|.|.|.|" + c.action + "|\n",
            c.kept ? "applied kept the file's own GPS position" : "applied"));
    }
    ASSERT_EQ(RunTagWriter(), tagwriter::kApplied) << RunLog();
    EXPECT_EQ(answers_, expected);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string path = Image(c.name);
        const auto entries = ExiftoolEntries(path);
        EXPECT_EQ(KeysStartingWith(entries, "XMP-exif:GPS").empty(), !c.kept);
        if (c.kept) {
            EXPECT_EQ(entries.at("XMP-exif:GPSLatitude"), std::vector<std::string>{"48 deg 51' 29.88\" N"});
        }
        // The rest of the packet stays.
        EXPECT_EQ(entries.count("XMP-photoshop:Credit") ? entries.at("XMP-photoshop:Credit")
                                                        : std::vector<std::string>(),
                  std::vector<std::string>{"Ann Lee"});
        if (c.defaultPosition) {
            EXPECT_EQ(entries.count("GPS:GPSLatitudeRef") ? entries.at("GPS:GPSLatitudeRef")
                                                          : std::vector<std::string>(),
                      std::vector<std::string>{"South"});
        } else if (!c.kept) {
            EXPECT_EQ(KeysStartingWith(entries, "GPS:"), std::set<std::string>());
        }
    }
}

// Regression: "add the default copyright" wrote over a copyright the file held in its Exif
// (IFD0 Copyright) or XMP (dc:rights), since only the IPTC one was looked at. With "2" after
// the copyright, a copyright the file holds anywhere stays, and the answer says so; a blank
// one, as cameras fill the entry, is none. "1" still writes in any case.
TEST_F(TagWriterTest, TheDefaultCopyrightGoesOnlyWhereTheFileHoldsNone) {
    if (ExiftoolPath().empty()) GTEST_SKIP() << "exiftool is not installed";
    struct Case {
        std::string name;
        ImageTags tags;
        std::string columns;  // after the path
        const char* answer;
    };
    const std::string whereNone = "|.|.|.|.|.|.|(c) Default|2|0|\n";
    const Case cases[] = {
        {"iptc.jpg", ImageTags().Iptc("Iptc.Application2.Copyright", "(c) Own"), whereNone,
         "applied kept the file's own copyright"},
        {"exif.jpg", ImageTags().Exif("Exif.Image.Copyright", "(c) Own"), whereNone,
         "applied kept the file's own copyright"},
        {"xmp.jpg", ImageTags().Xmp("Xmp.dc.rights", "(c) Own"), whereNone,
         "applied kept the file's own copyright"},
        {"exif.tif", ImageTags().Exif("Exif.Image.Copyright", "(c) Own"), whereNone,
         "applied kept the file's own copyright"},
        {"both-kept.jpg",
         ImageTags()
             .Exif("Exif.Image.Copyright", "(c) Own")
             .Exif("Exif.GPSInfo.GPSLatitudeRef", "N", "Ascii")
             .Exif("Exif.GPSInfo.GPSLatitude", "1/1 0/1 0/1", "Rational"),
         "|.|.|.|.|.|.|(c) Default|2|2|\n",
         "applied kept the file's own GPS position; kept the file's own copyright"},
        {"blank.jpg", ImageTags().Exif("Exif.Image.Copyright", "    "), whereNone, "applied"},
        {"none.jpg", ImageTags().Exif("Exif.Image.Make", "Testcam"), whereNone, "applied"},
        {"replaced.jpg", ImageTags().Exif("Exif.Image.Copyright", "(c) Own"),
         "|.|.|.|.|.|.|(c) Default|1|0|\n", "applied"},
        {"canon_powershot_sx60.jpg", ImageTags(), whereNone, "applied"},
    };
    std::vector<std::string> expected;
    std::map<std::string, std::string> bytesBefore;
    for (const Case& c : cases) {
        const std::string path = Image(c.name);
        if (c.name.starts_with("canon")) {
            const fs::path camera = test::CameraFixture(c.name);
            if (camera.empty()) continue;  // the camera files are not here
            fs::copy_file(camera, path);
        } else {
            ASSERT_TRUE(c.name.ends_with(".tif") ? fixtures::WriteTiff(path, 40, 30, 4)
                                                 : fixtures::WriteJpeg(path, 40, 30, 4));
            ASSERT_TRUE(fixtures::AddTags(path, c.tags));
        }
        bytesBefore[c.name] = test::ReadFileBytes(path);
        expected.push_back(AppendLine(path + c.columns, c.answer));
    }
    ASSERT_EQ(RunTagWriter(), tagwriter::kApplied) << RunLog();
    EXPECT_EQ(answers_, expected);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string path = Image(c.name);
        if (bytesBefore.count(c.name) == 0) continue;
        if (std::string(c.answer) != "applied") {
            EXPECT_TRUE(test::ReadFileBytes(path) == bytesBefore[c.name]) << "the file changed";
            continue;
        }
        const auto entries = ExiftoolEntries(path);
        for (const char* key : {"IFD0:Copyright", "IPTC:CopyrightNotice"}) {
            EXPECT_EQ(entries.count(key) ? entries.at(key) : std::vector<std::string>(),
                      std::vector<std::string>{"(c) Default"})
                << key;
        }
    }
}

// A JPEG whose Exif makes Exiv2 complain: a maker note whose directory claims 4,352 entries,
// as a real Canon file's does ("Directory Canon with 4352 entries considered invalid").
bool WriteJpegWithAnOddMakerNote(const std::string& path) {
    std::string note = "0 17";  // the entry count, little-endian
    for (int i = 0; i < 62; ++i) note += " 0";
    return fixtures::WriteJpeg(path, 40, 30, 5) &&
           fixtures::AddTags(path, ImageTags()
                                       .Exif("Exif.Image.Make", "Canon")
                                       .Exif("Exif.Image.Model", "Canon PowerShot S1")
                                       .Exif("Exif.Photo.MakerNote", note, "Undefined"));
}

// Regression: every edit of a file whose maker note Exiv2 found odd was refused, a title
// included, though an edit of IPTC and XMP items leaves the Exif segment byte for byte. Such
// edits go through now, the Exif as it was; an edit of Exif items still needs Exiv2 to read
// the Exif whole.
TEST_F(TagWriterTest, AMakerNoteExiv2FindsOddStopsNoEditOfIptcOrXmp) {
    if (ExiftoolPath().empty()) GTEST_SKIP() << "exiftool is not installed";
    struct Case {
        const char* name;
        const char* columns;  // after the path
        Meant meant;
        bool applied;
    };
    const Case cases[] = {
        {"title.jpg", "|Harbour|.|.|.|.|.|.|0|\n", {"Harbour", "", "", "", "", {}}, true},
        {"keywords.jpg", "|.|Sea,Sky|.|.|.|.|.|0|\n", {"", "Sea,Sky", "", "", "", {}}, true},
        {"ranking.jpg", "|.|.|4|.|.|.|.|0|\n", {"", "", "", "", "", {}}, true},
        {"place.jpg", "|.|.|.|Porto|Norte|Portugal|.|0|\n",
         {"", "", "Porto", "Norte", "Portugal", {}}, true},
        {"copyright.jpg", "|.|.|.|.|.|.|(c) Ann|0|\n", {}, false},
    };
    std::vector<std::string> expected;
    std::map<std::string, std::optional<std::string>> exifBefore;
    for (const Case& c : cases) {
        const std::string path = Image(c.name);
        ASSERT_TRUE(WriteJpegWithAnOddMakerNote(path));
        exifBefore[c.name] = Exiftool({"-q", "-q", "-b", "-EXIF"}, path);
        expected.push_back(AppendLine(
            path + c.columns,
            c.applied ? "applied"
                      : "failed damaged metadata: Directory Canon with 4352 entries considered "
                        "invalid; not read."));
    }
    EXPECT_EQ(RunTagWriter(), tagwriter::kSomeFailed) << RunLog();
    EXPECT_EQ(answers_, expected);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string path = Image(c.name);
        if (c.applied) ExpectExiftoolReads(path, c.meant);
        EXPECT_EQ(Exiftool({"-q", "-q", "-b", "-EXIF"}, path), exifBefore[c.name]);
    }
    EXPECT_EQ(Exiftool({"-s3", "-IPTC:Urgency"}, Image("ranking.jpg")), std::optional<std::string>("4\n"));
}

// One IPTC dataset as a writer lays it out: marker, record, dataset, two length bytes, value.
std::string Dataset(int record, int number, const std::string& value) {
    return std::string{'\x1c', static_cast<char>(record), static_cast<char>(number),
                       static_cast<char>(value.size() >> 8), static_cast<char>(value.size() & 0xff)} +
           value;
}

// Puts the IPTC datasets iim into a Photoshop segment right after the start of the JPEG at path.
bool AddIptcSegment(const std::string& path, const std::string& iim) {
    std::string resource = "8BIM\x04\x04" + std::string(2, '\0');  // IPTC, no name
    for (int shift : {24, 16, 8, 0}) resource += static_cast<char>((iim.size() >> shift) & 0xff);
    resource += iim;
    if (iim.size() % 2) resource += '\0';
    const std::string payload = std::string("Photoshop 3.0", 14) + resource;
    const size_t length = payload.size() + 2;
    std::string jpeg = test::ReadFileBytes(path);
    if (jpeg.size() < 2) return false;
    jpeg.insert(2, std::string{'\xff', '\xed', static_cast<char>(length >> 8),
                               static_cast<char>(length & 0xff)} +
                       payload);
    return fixtures::WriteFile(path, jpeg);
}

// Regression: a time created without a zone ("143947", as many programs write it) became
// "143947+0000" whenever the IPTC block was rewritten, which readers take for UTC; Exiv2
// re-encodes every dataset it reads. Every dataset an edit does not change keeps its bytes.
TEST_F(TagWriterTest, IptcDatasetsTheEditDoesNotChangeKeepTheirBytes) {
    const std::string untouched[] = {
        Dataset(2, 0, std::string("\0\x04", 2)),  // record version
        Dataset(2, 55, "20240501"),              // date created
        Dataset(2, 60, "143947"),                // time created, no zone
        Dataset(2, 80, "Ann Lee"),               // by-line
        Dataset(2, 62, "20240502"),              // digital creation date
    };
    std::string iim;
    for (const std::string& dataset : untouched) iim += dataset;
    iim += Dataset(2, 105, "Old title") + Dataset(2, 25, "old") + Dataset(2, 116, "(c) Old");
    struct Case {
        const char* name;
        const char* columns;  // after the path
    };
    const Case cases[] = {
        {"title.jpg", "|New title|.|.|.|.|.|.|0|\n"},
        {"keywords.jpg", "|.|Sea,Sky|.|.|.|.|.|0|\n"},
        {"place.jpg", "|.|.|.|Porto|.|Portugal|.|0|\n"},
        {"copyright.jpg", "|.|.|.|.|.|.|(c) New|0|\n"},
        // Declares UTF-8 for the new text: the block gains its declaration.
        {"utf8.jpg", "|Café|.|.|.|.|.|.|0|\n"},
    };
    std::vector<std::string> expected;
    for (const Case& c : cases) {
        const std::string path = Image(c.name);
        ASSERT_TRUE(fixtures::WriteJpeg(path, 40, 30, 6));
        ASSERT_TRUE(AddIptcSegment(path, iim));
        expected.push_back(AppendLine(path + c.columns, "applied"));
    }
    ASSERT_EQ(RunTagWriter(), tagwriter::kApplied) << RunLog();
    EXPECT_EQ(answers_, expected);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string path = Image(c.name);
        const std::string bytes = test::ReadFileBytes(path);
        for (const std::string& dataset : untouched)
            EXPECT_NE(bytes.find(dataset), std::string::npos)
                << "dataset " << static_cast<int>(dataset[2]) << " changed";
        if (ExiftoolPath().empty()) continue;
        EXPECT_EQ(Exiftool({"-s3", "-IPTC:TimeCreated"}, path),
                  std::optional<std::string>("14:39:47\n"));
    }
    EXPECT_EQ(ReadWithExiv2(Image("title.jpg")).Of("Iptc.Application2.Headline"),
              std::vector<std::string>{"New title"});
    EXPECT_EQ(ReadWithExiv2(Image("utf8.jpg")).Of("Iptc.Application2.Headline"),
              std::vector<std::string>{"Café"});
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
    const std::vector<std::string> expected = {
        AppendLine(locked + "|Locked|.|.|.|.|.|.|0|\n", "failed Operation not permitted"),
        AppendLine(good + "|Good|.|.|.|.|.|.|0|\n", "applied")};
    ASSERT_EQ(RunTagWriter(), tagwriter::kSomeFailed);
    EXPECT_EQ(answers_, expected);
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
            if (RunTagWriter(nullptr) != 0) failures[first].push_back("exit code");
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
    std::thread a([&] { codes[0] = RunTagWriter(nullptr); });
    std::thread b([&] { codes[1] = RunTagWriter(nullptr); });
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

    // Without the configuration or its image folder nothing is written, and no line is taken.
    const std::string path = Image("a.jpg");
    ASSERT_TRUE(MakeImage(path));
    Append(path + "|T|.|.|.|.|.|.|0|\n");
    fs::rename(Config(), Config() + ".away");
    EXPECT_EQ(RunTagWriter(nullptr), tagwriter::kCannotRun);
    EXPECT_NE(RunLog().find("Cannot run: cannot read the configuration"), std::string::npos);
    fs::rename(Config() + ".away", Config());
    WriteConfig("imagefolder nowhere/\n");
    EXPECT_EQ(RunTagWriter(nullptr), tagwriter::kCannotRun);
    EXPECT_NE(RunLog().find("Cannot run: the image folder nowhere/"), std::string::npos);
    EXPECT_TRUE(answers_.empty());
    EXPECT_EQ(Fields(path)[FieldTitle], "Old title");

    // A state file that cannot be made (its name is taken by a folder) stops the run.
    WriteConfig(kGpsConfig);
    fs::create_directories(tagwriter::ProgressPath(TxLog()));
    EXPECT_EQ(RunTagWriter(nullptr), tagwriter::kCannotRun);
    EXPECT_NE(RunLog().find("Cannot run: cannot open"), std::string::npos) << RunLog();
}

// Regression: in a TIFF every title after the first was lost (Exiv2 writes a value that fits
// into the bytes it read, so the result looked like the input and was not stored).
TEST_F(TagWriterTest, EveryTitleOfASeriesReachesTheFile) {
    for (const char* name : {"a.jpg", "b.tif", "c.png"}) {
        SCOPED_TRACE(name);
        const std::string path = Image(name);
        ASSERT_TRUE(MakeImage(path));
        // Longer, then as long, then shorter than the title before.
        for (const char* title : {"First title", "Third title", "Fourth"}) {
            SCOPED_TRACE(title);
            const std::string answer =
                AppendLine(path + "|" + title + "|.|.|.|.|.|.|0|\n", "applied");
            ASSERT_EQ(RunTagWriter(), 0);
            EXPECT_EQ(answers_, std::vector<std::string>{answer});
            EXPECT_EQ(Fields(path)[FieldTitle], title);
            EXPECT_EQ(ReadWithExiv2(path).Of("Iptc.Application2.Headline"),
                      std::vector<std::string>{title});
            ExpectExiftoolReads(path, {title, "old,older", "Bern", "BE", "Switzerland", 0});
        }
    }
}

// Regression: only IPTC changed, so programs that prefer XMP kept showing the old values.
TEST_F(TagWriterTest, WritesTheXmpCounterpartsAFileHasAndAddsNoXmp) {
    struct Kind {
        const char* name;
        bool iptc;
        bool xmp;
    };
    const Kind kinds[] = {
        {"xmp-only", false, true}, {"iptc-only", true, false}, {"both", true, true}};
    for (const char* extension : {".jpg", ".tif", ".png"}) {
        for (const Kind& kind : kinds) {
            const std::string path = Image(std::string(kind.name) + extension);
            SCOPED_TRACE(path);
            ASSERT_TRUE(extension == std::string(".tif")   ? fixtures::WriteTiff(path, 40, 30, 1)
                        : extension == std::string(".png") ? fixtures::WritePng(path, 40, 30, 1)
                                                           : fixtures::WriteJpeg(path, 40, 30, 1));
            ImageTags tags;
            tags.Exif("Exif.Image.Make", "Testcam");
            if (kind.iptc)
                tags.Iptc("Iptc.Application2.Headline", "Old title")
                    .Iptc("Iptc.Application2.Keywords", "old")
                    .Iptc("Iptc.Application2.City", "Bern");
            if (kind.xmp)
                tags.Xmp("Xmp.photoshop.Headline", "Old title")
                    .Xmp("Xmp.dc.subject", "old")
                    .Xmp("Xmp.dc.subject", "older")
                    .Xmp("Xmp.photoshop.City", "Bern")
                    .Xmp("Xmp.photoshop.State", "BE")
                    .Xmp("Xmp.photoshop.Country", "Switzerland")
                    .Xmp("Xmp.photoshop.Urgency", "5")
                    .Xmp("Xmp.dc.rights", "(c) Old");
            ASSERT_TRUE(fixtures::AddTags(path, tags));

            Append(path + "|New title|Sea,Sky|2|Zürich|ZH|Schweiz|(c) Ann|0|\n");
            ASSERT_EQ(RunTagWriter(), 0);
            ReadTags read = ReadWithExiv2(path);
            EXPECT_EQ(read.Of("Iptc.Application2.Headline"), std::vector<std::string>{"New title"});
            EXPECT_EQ(read.Of("Iptc.Application2.Keywords"),
                      (std::vector<std::string>{"Sea", "Sky"}));
            EXPECT_EQ(read.hasXmp, kind.xmp);
            if (kind.xmp) {
                EXPECT_EQ(read.Of("Xmp.photoshop.Headline"), std::vector<std::string>{"New title"});
                EXPECT_EQ(read.Of("Xmp.dc.subject"), (std::vector<std::string>{"Sea", "Sky"}));
                EXPECT_EQ(read.Of("Xmp.photoshop.City"), std::vector<std::string>{"Zürich"});
                EXPECT_EQ(read.Of("Xmp.photoshop.State"), std::vector<std::string>{"ZH"});
                EXPECT_EQ(read.Of("Xmp.photoshop.Country"), std::vector<std::string>{"Schweiz"});
                EXPECT_EQ(read.Of("Xmp.photoshop.Urgency"), std::vector<std::string>{"2"});
                EXPECT_EQ(read.Of("Xmp.dc.rights"), std::vector<std::string>{"(c) Ann"});
            }
            ExpectExiftoolReads(path, {"New title", "Sea,Sky", "Zürich", "ZH", "Schweiz", 0});

            // Removed items go from both.
            Append(path + "|.||.|||.||0|\n");
            ASSERT_EQ(RunTagWriter(), 0);
            read = ReadWithExiv2(path);
            EXPECT_TRUE(read.Of("Iptc.Application2.Keywords").empty());
            EXPECT_TRUE(read.Of("Xmp.dc.subject").empty());
            EXPECT_TRUE(read.Of("Xmp.photoshop.City").empty());
            EXPECT_TRUE(read.Of("Xmp.dc.rights").empty());
            EXPECT_EQ(read.Of("Xmp.photoshop.Country"),
                      kind.xmp ? std::vector<std::string>{"Schweiz"} : std::vector<std::string>{});
            ExpectExiftoolReads(path, {"New title", "", "", "", "Schweiz", 0});
        }
    }
}

// Regression: in a file without a character-set declaration the writer declared UTF-8 but
// left the Latin-1 texts another program had written, which then read as garbage; a file
// whose IPTC declared Latin-1 was given UTF-8 texts beside its Latin-1 ones.
TEST_F(TagWriterTest, LatinOneTextsAreConvertedWhenUtf8IsDeclared) {
    const char* exiv2 = "/usr/bin/exiv2";
    if (::access(exiv2, X_OK) != 0) GTEST_SKIP() << "the exiv2 tool is not installed";
    const std::string latin1 = "\x1b.A";
    const std::string utf8 = "\x1b%G";
    struct Case {
        const char* title;
        std::string declared;  // the file's declaration before
        std::string byline;    // as the file then holds it
        std::string declares;  // the file's declaration after
    };
    const Case cases[] = {
        // A title in ASCII needs no declaration: the file's texts stay as they were.
        {"Plain", "", "J\xfcrgen M\xfcller", ""},
        {"Säntis", "", "Jürgen Müller", utf8},
        {"Latin plain", latin1, "J\xfcrgen M\xfcller", latin1},
        {"Café", latin1, "Jürgen Müller", utf8},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.title);
        const std::string path = Image(std::string(c.title) + ".jpg");
        ASSERT_TRUE(fixtures::WriteJpeg(path, 40, 30, 1));
        std::vector<std::string> argv = {
            exiv2, "-M", "set Iptc.Application2.Byline String J\xfcrgen M\xfcller", "-M",
            "set Iptc.Application2.Caption String Gr\xfc\xdf" "e", "-M",
            "set Iptc.Application2.Keywords String Caf\xe9"};
        if (!c.declared.empty())
            argv.insert(argv.end(), {"-M", "set Iptc.Envelope.CharacterSet String " + c.declared});
        argv.push_back(path);
        test::RunningProgram tool;
        ASSERT_EQ(tool.Start({argv, "", {}}), 0);
        ASSERT_TRUE(tool.WaitForExit());
        ASSERT_EQ(tool.ExitCode(), 0) << tool.Output();

        Append(path + "|" + c.title + "|.|.|.|.|.|.|0|\n");
        ASSERT_EQ(RunTagWriter(), 0);
        const ReadTags read = ReadWithExiv2(path);
        EXPECT_EQ(read.Of("Iptc.Application2.Byline"), std::vector<std::string>{c.byline});
        EXPECT_EQ(read.Of("Iptc.Envelope.CharacterSet"),
                  c.declares.empty() ? std::vector<std::string>{}
                                     : std::vector<std::string>{c.declares});
        if (c.declares == utf8) {
            EXPECT_EQ(read.Of("Iptc.Application2.Caption"), std::vector<std::string>{"Grüße"});
            EXPECT_EQ(read.Of("Iptc.Application2.Keywords"), std::vector<std::string>{"Café"});
        }
        // Either way another program reads the names right.
        ExpectExiftoolReads(path, {c.title, "Café", std::nullopt, std::nullopt, std::nullopt, 0});
        const std::string exiftool = ExiftoolPath();
        if (!exiftool.empty()) {
            test::RunningProgram reader;
            ASSERT_EQ(reader.Start({{exiftool, "-s3", "-IPTC:By-line", path}, "", {}}), 0);
            ASSERT_TRUE(reader.WaitForExit());
            EXPECT_EQ(reader.ExitCode(), 0);
            EXPECT_EQ(reader.Output(), "Jürgen Müller\n");
        }
        // And the catalogue stores UTF-8.
        EXPECT_EQ(Fields(path)[FieldTitle], c.title);
    }
}

// Regression: a maker note that an earlier editor had moved lost its entries on a tag write.
// A title now leaves it where it lay, byte for byte; an Exif edit, which needs it read, is refused.
TEST_F(TagWriterTest, AFileWhoseMetadataWouldBeLostIsLeftAlone) {
    const ImageTags canon = ImageTags()
                                .Exif("Exif.Image.Make", "Canon")
                                .Exif("Exif.Canon.OwnerName", "Ann Lee Photographer Studio")
                                .Exif("Exif.Canon.ImageType", "Canon EOS 5D Mark IV camera")
                                .Exif("Exif.Canon.FirmwareVersion", "Firmware Version 1.0.0 xx")
                                .Iptc("Iptc.Application2.Headline", "Old title");
    // As made, the maker note survives a write whole.
    const std::string intact = Image("intact.jpg");
    ASSERT_TRUE(fixtures::WriteJpeg(intact, 40, 30, 1));
    ASSERT_TRUE(fixtures::AddTags(intact, canon));
    const std::string moved = Image("moved.jpg");
    ASSERT_TRUE(fixtures::WriteJpeg(moved, 40, 30, 2));
    ASSERT_TRUE(fixtures::AddTags(moved, canon));
    ASSERT_TRUE(fixtures::MoveMakerNote(moved, 4000));
    const std::string movedExif(tagwriter::ExifTiffBlock(test::ReadFileBytes(moved)));
    ASSERT_FALSE(movedExif.empty());

    // A title leaves the Exif segment byte for byte, so the moved note stays as it lay; an
    // Exif edit needs Exiv2 to read the Exif whole and is refused.
    const std::vector<std::string> expected = {
        AppendLine(intact + "|New|.|.|.|.|.|.|0|\n", "applied"),
        AppendLine(moved + "|New|.|.|.|.|.|.|0|\n", "applied"),
        AppendLine(moved + "|.|.|.|.|.|.|(c) Ann|0|\n", "failed damaged metadata: ")};
    ASSERT_EQ(RunTagWriter(), tagwriter::kSomeFailed);
    ASSERT_EQ(answers_.size(), 3u);
    EXPECT_EQ(answers_[0], expected[0]);
    EXPECT_EQ(answers_[1], expected[1]);
    EXPECT_EQ(answers_[2].rfind(expected[2], 0), 0u) << answers_[2];
    EXPECT_EQ(ReadWithExiv2(intact).Of("Exif.Canon.OwnerName"),
              std::vector<std::string>{"Ann Lee Photographer Studio"});
    ExpectExiftoolReads(intact, {"New", std::nullopt, std::nullopt, std::nullopt, std::nullopt, 3});
    EXPECT_EQ(tagwriter::ExifTiffBlock(test::ReadFileBytes(moved)), movedExif);
    EXPECT_EQ(ReadWithExiv2(moved).Of("Iptc.Application2.Headline"), std::vector<std::string>{"New"});
    EXPECT_EQ(ReadWithExiv2(moved).Of("Iptc.Application2.Copyright"), std::vector<std::string>());
    EXPECT_EQ(Count(RunLog(), "Skipped " + moved + ": damaged metadata: "), 1) << RunLog();
    EXPECT_EQ(Count(RunLog(), "the file is left as it was"), 1) << RunLog();
}

// The warnings of exiftool's check of a file, one a line, without the line that counts them.
std::set<std::string> ValidationWarnings(const std::string& path) {
    std::set<std::string> warnings;
    const std::optional<std::string> output = Exiftool({"-validate", "-warning", "-a"}, path);
    if (!output) return warnings;
    std::istringstream lines(*output);
    for (std::string line; std::getline(lines, line);)
        if (line.starts_with("Warning")) warnings.insert(line);
    return warnings;
}

// The bytes of an Exif entry's value as the file holds them; empty when it has none.
std::string ExifValueBytes(const std::string& path, const char* key) {
    auto image = Exiv2::ImageFactory::open(path);
    image->readMetadata();
    const auto entry = image->exifData().findKey(Exiv2::ExifKey(key));
    if (entry == image->exifData().end()) return std::string();
    std::string bytes(static_cast<size_t>(entry->size()), '\0');
    entry->copy(reinterpret_cast<Exiv2::byte*>(bytes.data()), image->byteOrder());
    return bytes;
}

// How many maker-note entries exiftool reads in a file.
size_t MakerNoteEntries(const std::string& path) {
    const std::optional<std::string> output = Exiftool({"-a", "-s", "-MakerNotes:all"}, path);
    return output ? static_cast<size_t>(std::count(output->begin(), output->end(), '\n')) : 0;
}

// Each file every edit is tried on: made ones, and the real camera files where they are.
class EveryEntryTest : public TagWriterTest, public ::testing::WithParamInterface<std::string> {};

// Regression: a title written into a camera's JPEG garbled its maker note (Exiv2 re-encoded
// the whole Exif block and read the note at the wrong base), while the answer was "applied";
// a copyright or a position written into a camera's JPEG was then refused whole, as Exiv2
// would have moved its maker note. Now every edit is applied and moves no Exif byte.
TEST_P(EveryEntryTest, EveryEntryTheEditDidNotTargetReadsTheSame) {
    if (ExiftoolPath().empty()) GTEST_SKIP() << "exiftool is not installed";
    struct Edit {
        const char* name;
        const char* columns;               // after the path
        std::vector<std::string> targets;  // "Group:*" stands for the whole group
        bool setsExif;
    };
    const Edit edits[] = {
        {"title",
         "|Harbour at dusk|.|.|.|.|.|.|0|\n",
         {"IPTC:Headline", "XMP-photoshop:Headline"},
         false},
        {"keywords",
         "|.|Sea,Sky|.|Bern|.|.|.|0|\n",
         {"IPTC:Keywords", "XMP-dc:Subject", "IPTC:City", "XMP-photoshop:City"},
         false},
        {"copyright",
         "|.|.|.|.|.|.|(c) Ann Lee|0|\n",
         {"IFD0:Copyright", "IPTC:CopyrightNotice", "XMP-dc:Rights"},
         true},
        {"position", "|.|.|.|.|.|.|.|1|\n", {"GPS:*"}, true},
        {"no-position", "|.|.|.|.|.|.|.|-1|\n", {"GPS:*"}, true},
    };
    fs::path file = root_ / GetParam();
    if (GetParam().starts_with("made.")) {
        ASSERT_TRUE(MakeImage(file.string()));
    } else {
        file = test::CameraFixture(GetParam());
        if (file.empty()) GTEST_SKIP() << "the camera files are not here";
    }
    const bool jpeg = file.extension() == ".jpg";
    const auto before = ExiftoolEntries(file.string());
    ASSERT_FALSE(before.empty());
    const std::optional<std::string> exifBefore =
        Exiftool({"-q", "-q", "-b", "-EXIF"}, file.string());
    const size_t makerNotesBefore = MakerNoteEntries(file.string());
    const std::set<std::string> warningsBefore = ValidationWarnings(file.string());
    const std::string oldLatitude = ExifValueBytes(file.string(), "Exif.GPSInfo.GPSLatitude");
    const std::string oldCopyright = ExifValueBytes(file.string(), "Exif.Image.Copyright");
    // Written by the IPTC, XMP or Exif writer itself: the IPTC digest, the XMP writer's
    // name, and where Exiv2's rewritten Exif block (a TIFF's is the file, a PNG's a chunk)
    // puts its parts. A JPEG's Exif edit moves nothing, so its offsets read the same.
    const auto follows = [](const std::string& key, bool exifRewritten) {
        return key == "Photoshop:IPTCDigest" || key == "XMP-x:XMPToolkit" ||
               (exifRewritten && (key.ends_with("Offset") || key.ends_with("Offsets")));
    };
    const auto targeted = [](const Edit& edit, const std::string& key) {
        for (const std::string& target : edit.targets) {
            if (target == key) return true;
            if (target.ends_with(":*") && key.starts_with(target.substr(0, target.size() - 1)))
                return true;
        }
        return false;
    };
    for (const Edit& edit : edits) {
        const std::string path = Image(std::string(edit.name) + "_" + file.filename().string());
        SCOPED_TRACE(path);
        fs::copy_file(file, path);
        fs::permissions(path, fs::perms::owner_read | fs::perms::owner_write);
        const std::string answer = AppendLine(path + edit.columns, "applied");
        RunTagWriter();
        ASSERT_EQ(answers_, std::vector<std::string>{answer});
        const auto after = ExiftoolEntries(path);
        std::set<std::string> keys;
        for (const auto& [key, values] : before) keys.insert(key);
        for (const auto& [key, values] : after) keys.insert(key);
        for (const std::string& key : keys) {
            if (targeted(edit, key) ||
                follows(key, (edit.setsExif && !jpeg) || path.ends_with(".tif")))
                continue;
            const auto was = before.find(key);
            const auto now = after.find(key);
            EXPECT_EQ(was == before.end() ? std::vector<std::string>() : was->second,
                      now == after.end() ? std::vector<std::string>() : now->second)
                << key;
        }
        EXPECT_EQ(MakerNoteEntries(path), makerNotesBefore);
        for (const std::string& warning : ValidationWarnings(path))
            EXPECT_TRUE(warningsBefore.count(warning)) << "new: " << warning;
        if (!jpeg) continue;
        // A JPEG's Exif bytes stay where they were: an edit of IPTC and XMP items leaves
        // the block as it was; an Exif edit appends, points the header's first directory at
        // what it appended and zeroes the old value (position, copyright) where it lay.
        const bool positionEdit = edit.targets.front() == "GPS:*";
        const std::optional<std::string> exifAfter = Exiftool({"-q", "-q", "-b", "-EXIF"}, path);
        ASSERT_TRUE(exifBefore && exifAfter && exifBefore->size() > 8);
        if (!edit.setsExif) {
            EXPECT_TRUE(*exifBefore == *exifAfter) << "the Exif block changed";
        } else if (*exifBefore != *exifAfter) {
            ASSERT_GT(exifAfter->size(), exifBefore->size());
            EXPECT_TRUE(exifAfter->compare(0, 4, *exifBefore, 0, 4) == 0);
            for (size_t at = 8; at < exifBefore->size(); ++at)
                ASSERT_TRUE((*exifAfter)[at] == (*exifBefore)[at] || (*exifAfter)[at] == '\0')
                    << "the Exif block's byte " << at << " moved or changed";
        }
        // A replaced or removed position or copyright is gone from the file, not only from
        // its directory.
        if (positionEdit && !oldLatitude.empty()) {
            EXPECT_EQ(test::ReadFileBytes(path).find(oldLatitude), std::string::npos);
        }
        if (edit.targets.front() == "IFD0:Copyright" && oldCopyright.size() > 4) {
            EXPECT_EQ(test::ReadFileBytes(path).find(oldCopyright), std::string::npos);
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Files, EveryEntryTest,
                         ::testing::Values("made.jpg", "made.tif", "made.png",
                                           "canon_powershot_sx60.jpg", "sanyo_vpc_g250.jpg",
                                           "nikon_coolpix_p6000_gps.jpg"),
                         [](const ::testing::TestParamInfo<std::string>& param) {
                             std::string name = param.param;
                             std::replace(name.begin(), name.end(), '.', '_');
                             return name;
                         });

// A JPEG's Exif edit is appended to its Exif block, which a JPEG segment bounds: a block with
// no room left refuses the Exif edit whole and writes nothing; other edits still go through.
TEST_F(TagWriterTest, AnExifEditThatWouldOutgrowItsSegmentWritesNothing) {
    const std::string path = Image("full.jpg");
    ASSERT_TRUE(fixtures::WriteJpeg(path, 40, 30, 3));
    // A long description, sized so that less room is left than any new directory takes.
    const auto fill = [&](size_t length) {
        EXPECT_TRUE(fixtures::AddTags(
            path, ImageTags().Exif("Exif.Image.ImageDescription", std::string(length, 'd'))));
        return tagwriter::ExifTiffBlock(test::ReadFileBytes(path)).size();
    };
    const size_t first = fill(65000);
    ASSERT_LT(first, tagwriter::kMaxJpegExifBlock);
    const size_t size = fill(65000 + tagwriter::kMaxJpegExifBlock - 20 - first);
    ASSERT_LE(size, tagwriter::kMaxJpegExifBlock);
    ASSERT_GE(size, tagwriter::kMaxJpegExifBlock - 24);
    const std::string exifBefore(tagwriter::ExifTiffBlock(test::ReadFileBytes(path)));

    const std::vector<std::string> expected = {
        AppendLine(path + "|.|.|.|.|.|.|(c) Ann Lee|0|\n",
                   "failed the Exif block would grow past the 65527 bytes a JPEG segment holds"),
        AppendLine(path + "|.|.|.|.|.|.|.|1|\n",
                   "failed the Exif block would grow past the 65527 bytes a JPEG segment holds"),
        AppendLine(path + "|Titled|.|.|.|.|.|.|0|\n", "applied")};
    ASSERT_EQ(RunTagWriter(), tagwriter::kSomeFailed);
    EXPECT_EQ(answers_, expected);
    const ReadTags after = ReadWithExiv2(path);
    EXPECT_EQ(after.Of("Iptc.Application2.Headline"), std::vector<std::string>{"Titled"});
    EXPECT_TRUE(after.Of("Iptc.Application2.Copyright").empty());
    EXPECT_TRUE(after.Of("Exif.GPSInfo.GPSLatitude").empty());
    EXPECT_TRUE(tagwriter::ExifTiffBlock(test::ReadFileBytes(path)) == exifBefore);
}

// Regression: "Add" to an image without keywords gives ",Import Batch", and an empty IPTC
// keyword was written beside "Import Batch".
TEST_F(TagWriterTest, WritesNoEmptyKeyword) {
    struct Case {
        const char* keywords;
        std::vector<std::string> written;
    };
    const Case cases[] = {
        {",Import Batch", {"Import Batch"}},
        {"a,,b,", {"a", "b"}},
        {",", {}},
    };
    int n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.keywords);
        const std::string path = Image("k" + std::to_string(n++) + ".jpg");
        ASSERT_TRUE(MakeImage(path));
        Append(path + "|.|" + c.keywords + "|.|.|.|.|.|0|\n");
        ASSERT_EQ(RunTagWriter(), 0);
        EXPECT_EQ(ReadWithExiv2(path).Of("Iptc.Application2.Keywords"), c.written);
        std::string joined;
        for (const std::string& k : c.written) joined += (joined.empty() ? "" : ",") + k;
        ExpectExiftoolReads(path, {"Old title", joined, "Bern", "BE", "Switzerland", 0});
    }
}

// Regression: a catalogued image replaced by a link to a file outside the image folder had
// the outside file rewritten.
TEST_F(TagWriterTest, ALinkOutOfTheImageFolderIsRefused) {
    fs::create_directories(root_ / "outside");
    const std::string victim = (root_ / "outside/victim.jpg").string();
    ASSERT_TRUE(MakeImage(victim));
    const std::string bytes = test::ReadFileBytes(victim);
    const struct timespec times[2] = {{1500000000, 0}, {1400000000, 0}};
    ASSERT_EQ(::utimensat(AT_FDCWD, victim.c_str(), times, 0), 0);
    const std::string inside = Image("inside.jpg");
    ASSERT_TRUE(MakeImage(inside));
    fs::create_symlink(victim, Image("link.jpg"));
    fs::create_symlink(root_ / "outside", Image("away"));
    fs::create_symlink(inside, Image("inner-link.jpg"));

    const std::vector<std::string> expected = {
        AppendLine(Image("link.jpg") + "|Evil|.|.|.|.|.|.|0|\n", "failed outside the image folder"),
        AppendLine(Image("away/victim.jpg") + "|Evil|.|.|.|.|.|.|0|\n",
                   "failed outside the image folder"),
        AppendLine(Image("../outside/victim.jpg") + "|Evil|.|.|.|.|.|.|0|\n",
                   "failed outside the image folder"),
        // A link that stays inside tags the file it leads to.
        AppendLine(Image("inner-link.jpg") + "|Inner|.|.|.|.|.|.|0|\n", "applied")};
    ASSERT_EQ(RunTagWriter(), tagwriter::kSomeFailed);
    EXPECT_EQ(answers_, expected);
    struct stat after {};
    ASSERT_EQ(::stat(victim.c_str(), &after), 0);
    EXPECT_EQ(after.st_mtim.tv_sec, 1400000000);
    EXPECT_EQ(after.st_atim.tv_sec, 1500000000);  // not even read
    EXPECT_EQ(test::ReadFileBytes(victim), bytes);
    EXPECT_EQ(Count(RunLog(), "outside the image folder"), 3) << RunLog();
    EXPECT_EQ(Fields(inside)[FieldTitle], "Inner");
    EXPECT_TRUE(fs::is_symlink(Image("inner-link.jpg")));
}

using test::SmallMount;

// Regression: with no room for the temp file the line was logged, passed over and answered
// as done; then a pending line stopped every later line of every image. A pending line holds
// back only the later lines of its own image now, until there is room.
TEST_F(TagWriterTest, NoSpaceHoldsBackOnlyThatImageAndAReadOnlyFolderFails) {
    if (::geteuid() != 0) GTEST_SKIP() << "mounting a small file system needs root";
    SmallMount full((root_ / "images/full").string(), "256k");
    SmallMount readOnly((root_ / "images/ro").string(), "256k");
    if (!full.Mounted() || !readOnly.Mounted()) GTEST_SKIP() << "mount(2) is not allowed here";
    const std::string image = Image("full/a.jpg");
    const std::string locked = Image("ro/a.jpg");
    const std::string good = Image("good.jpg");
    for (const std::string& path : {image, locked, good}) ASSERT_TRUE(MakeImage(path));
    ASSERT_TRUE(readOnly.ReadOnly());
    const std::string filler = Image("full/filler");
    ASSERT_TRUE(test::FillDisk(filler));

    const std::string why = "pending not saved yet: no space left on the disk of " +
                            Image("full");
    const std::string readOnlyAnswer =
        AppendLine(locked + "|Locked|.|.|.|.|.|.|0|\n", "failed Read-only file system");
    const std::string first = AppendLine(image + "|Full|.|.|.|.|.|.|0|\n", why);
    const std::string other = AppendLine(good + "|Good|.|.|.|.|.|.|0|\n", "applied");
    const std::string second = AppendLine(image + "|Fuller|.|.|.|.|.|.|0|\n", why);
    ASSERT_EQ(RunTagWriter(), tagwriter::kPending);
    EXPECT_EQ(answers_, (std::vector<std::string>{readOnlyAnswer, first, other, second}));
    const std::string progress = test::ReadFileBytes(tagwriter::ProgressPath(TxLog()));
    EXPECT_EQ(Fields(good)[FieldTitle], "Good");
    EXPECT_EQ(Fields(image)[FieldTitle], "Old title");
    // Still no room: the image's two lines again, nothing else, and the state file does not
    // move. A line appended meanwhile for another image is applied.
    const std::string later = AppendLine(good + "|Later|.|.|.|.|.|.|0|\n", "applied");
    ASSERT_EQ(RunTagWriter(), tagwriter::kPending);
    EXPECT_EQ(answers_, (std::vector<std::string>{first, second, later}));
    EXPECT_EQ(Fields(good)[FieldTitle], "Later");
    ASSERT_EQ(RunTagWriter(), tagwriter::kPending);
    EXPECT_EQ(answers_, (std::vector<std::string>{first, second}));
    const std::string still = test::ReadFileBytes(tagwriter::ProgressPath(TxLog()));
    EXPECT_NE(still, progress);  // moved past the later line only
    ASSERT_EQ(RunTagWriter(), tagwriter::kPending);
    EXPECT_EQ(test::ReadFileBytes(tagwriter::ProgressPath(TxLog())), still);
    // No temp file is left in the full folder.
    int entries = 0;
    for (const auto& entry : fs::directory_iterator(root_ / "images/full"))
        entries += !entry.is_directory();
    EXPECT_EQ(entries, 2);

    // Room again: both lines in their order, once.
    ASSERT_EQ(::unlink(filler.c_str()), 0);
    ASSERT_EQ(RunTagWriter(), tagwriter::kApplied);
    const auto end = [](const std::string& answer) { return answer.substr(0, answer.find(' ')); };
    EXPECT_EQ(answers_,
              (std::vector<std::string>{end(first) + " applied", end(second) + " applied"}));
    EXPECT_EQ(Fields(image)[FieldTitle], "Fuller");
    ExpectExiftoolReads(image, {"Fuller", "old,older", "Bern", "BE", "Switzerland", 0});
    ASSERT_EQ(RunTagWriter(), tagwriter::kApplied);
    EXPECT_TRUE(answers_.empty());
}

// Adds an IPTC digest resource (zeros) to the Photoshop segment of the JPEG at path.
bool AddIptcDigestResource(const std::string& path) {
    std::string bytes = test::ReadFileBytes(path);
    const size_t photoshop = bytes.find(std::string("Photoshop 3.0\0", 14));
    if (photoshop < 4 || photoshop == std::string::npos) return false;
    const size_t segment = photoshop - 4;
    const size_t length = static_cast<unsigned char>(bytes[segment + 2]) << 8 |
                          static_cast<unsigned char>(bytes[segment + 3]);
    const std::string resource =
        std::string("8BIM\x04\x25\0\0\0\0\0\x10", 12) + std::string(16, '\0');
    bytes.insert(segment + 2 + length, resource);
    bytes[segment + 2] = static_cast<char>((length + resource.size()) >> 8);
    bytes[segment + 3] = static_cast<char>((length + resource.size()) & 0xff);
    return fixtures::WriteFile(path, bytes);
}

// Regression: Exiv2 leaves the IPTC digest as it was, so readers that compare it took the new
// IPTC for edits made behind the XMP's back.
TEST_F(TagWriterTest, TheIptcDigestFollowsTheNewIptc) {
    const std::string exiftool = ExiftoolPath();
    if (exiftool.empty()) GTEST_SKIP() << "exiftool is not installed";
    const std::string path = Image("digest.jpg");
    ASSERT_TRUE(MakeImage(path));
    ASSERT_TRUE(fixtures::AddTags(path, ImageTags().Xmp("Xmp.photoshop.Headline", "Old title")));
    ASSERT_TRUE(AddIptcDigestResource(path));
    const auto digests = [&] {
        test::RunningProgram reader;
        EXPECT_EQ(
            reader.Start({{exiftool, "-s3", "-IPTCDigest", "-CurrentIPTCDigest", path}, "", {}}),
            0);
        EXPECT_TRUE(reader.WaitForExit());
        EXPECT_EQ(reader.ExitCode(), 0);
        return reader.Output();
    };
    const std::string before = digests();
    ASSERT_EQ(before.size(), 66u) << before;
    EXPECT_NE(before.substr(0, 32), before.substr(33, 32));

    Append(path + "|New title|Sea|.|.|.|.|.|0|\n");
    ASSERT_EQ(RunTagWriter(), 0);
    const std::string after = digests();
    ASSERT_EQ(after.size(), 66u) << after;
    EXPECT_EQ(after.substr(0, 32), after.substr(33, 32));
    ExpectExiftoolReads(path, {"New title", "Sea", "Bern", "BE", "Switzerland", 0});
}

}  // namespace
}  // namespace lum
