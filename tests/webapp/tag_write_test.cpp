// The tag write (c=ts) and the update (c=us) of one image over a scratch catalogue whose
// records name real JPEG files, with the real tag writer behind a small script (or a script
// alone): the exact transaction line, the slot bytes, the file times, the answers, what each
// refusal leaves untouched, what the tag writer's result decides, that the record is what the
// written file reads, and many writes to one image at once.
#include "webapp/tag_write.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <exiv2/exiv2.hpp>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "core/catalogue.h"
#include "core/catalogue_slot.h"
#include "core/config.h"
#include "core/datafiles.h"
#include "core/image_metadata.h"
#include "core/keywords.h"
#include "core/tag_writer.h"
#include "core/text.h"
#include "tests/support/fixtures.h"
#include "tests/support/program_harness.h"
#include "tests/support/tag_runs.h"
#include "tests/support/test_util.h"
#include "tests/webapp/page_fixture.h"
#include "webapp/write_guard.h"

namespace lum {
namespace {

namespace fs = std::filesystem;
using test::MakeRecord;

constexpr time_t kOldTime = 1600000000;
const std::string kTextHead = "HTTP/1.0 200 OK\r\nContent-Type: text/plain\r\n\r\n";

std::vector<std::string> Lines(const std::string& body) {
    std::vector<std::string> lines;
    size_t at = 0;
    while (at < body.size()) {
        size_t end = body.find("\r\n", at);
        if (end == std::string::npos) end = body.size();
        lines.push_back(body.substr(at, end - at));
        at = end + 2;
    }
    return lines;
}

HistoryList List(std::vector<std::string> items) { return HistoryList(items.begin(), items.end()); }

class TagWriteTest : public test::PageTest {
protected:
    void SetUp() override {
        PageTest::SetUp();
        SetMainDialog(&log_);
        root_ = fs::current_path();
        fs::create_directory(root_ / "img");
        ImageFolder = (root_ / "img").string() + "/";
        // The tag writer notes each run and, while "slow" exists, takes its time; then the
        // real one writes the files.
        const std::string writer = test::BuiltProgram("lumora-tagwriter");
        ASSERT_FALSE(writer.empty());
        std::ofstream(root_ / "tw.cfg")
            << "imagefolder " << ImageFolder << "\ngpslatituderef N\ngpslatitude 48.8584\n"
            << "gpslongituderef E\ngpslongitude 2.2945\ngpsaltituderef 0\ngpsaltitude 35\n"
            << "gpsimgdirectionref T\ngpsimgdirection 90\n";
        std::ofstream(root_ / "tw.sh") << "#!/bin/sh\necho run >> '" << (root_ / "runs").string()
                                       << "'\nif [ -e '" << (root_ / "slow").string()
                                       << "' ]; then sleep 5; fi\nexec '" << writer << "' '"
                                       << (root_ / "logs" / "tx.log").string() << "' '"
                                       << (root_ / "tw.cfg").string() << "'\n";
        fs::permissions(root_ / "tw.sh", fs::perms::owner_all);
        PerlExifCommand = (root_ / "tw.sh").string();
        TimestampMode = 2;
        TagWriterTimeout = 0;
        DefaultCopyright = "(c) Ann";
        DefaultGpsLatitudeRef = "N";
        DefaultGpsLatitude = "48.8584";
        DefaultGpsLongitudeRef = "E";
        DefaultGpsLongitude = "2.2945";
        DefaultGpsAltitudeRef = "0";
        DefaultGpsAltitude = "35";
        DefaultGpsImgDirectionRef = "T";
        DefaultGpsImgDirection = "90";
    }
    void TearDown() override {
        PerlExifCommand.clear();
        TagWriterTimeout = 0;
        TimestampMode = 2;
        DefaultCopyright.clear();
        for (std::string* gps : {&DefaultGpsLatitudeRef, &DefaultGpsLatitude,
                                 &DefaultGpsLongitudeRef, &DefaultGpsLongitude,
                                 &DefaultGpsAltitudeRef, &DefaultGpsAltitude,
                                 &DefaultGpsImgDirectionRef, &DefaultGpsImgDirection}) {
            gps->clear();
        }
        PageTest::TearDown();
    }

    // A 32 x 24 JPEG with a known modification time; its full path.
    std::string Image(const std::string& name) {
        const std::string path = (root_ / "img" / name).string();
        EXPECT_TRUE(fixtures::WriteJpeg(path, 32, 24, 1));
        const timespec times[2] = {{kOldTime - 100, 0}, {kOldTime, 0}};
        EXPECT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
        return path;
    }
    // n images named i0.jpg ... with plain records, loaded as the catalogue.
    std::vector<std::string> Images(int n) {
        std::vector<std::string> paths, records;
        for (int i = 0; i < n; ++i) {
            paths.push_back(Image("i" + std::to_string(i) + ".jpg"));
            records.push_back(MakeRecord(paths.back(), {"1", "100", "640x480", "Old", "Kw"}));
        }
        LoadRecords(records);
        return paths;
    }

    // The body of the text answer; fails the test when the head is not the text head.
    std::string Body(const std::string& query, bool crossSite = false) {
        tagHSCATALOGUE page;
        PageRequest request{"/lum", query, ""};
        request.crossSite = crossSite;
        const std::string answer = DoPage(request, page);
        EXPECT_EQ(answer.substr(0, kTextHead.size()), kTextHead);
        return answer.substr(std::min(answer.size(), kTextHead.size()));
    }
    static std::string AnswerLine(const std::string& body) {
        const std::vector<std::string> lines = Lines(body);
        return lines.empty() ? "" : lines.back() + "\r\n";
    }

    std::string TxLog() const { return test::ReadFileBytes(root_ / "logs" / "tx.log"); }
    int Runs() const {
        const std::string runs = test::ReadFileBytes(root_ / "runs");
        return static_cast<int>(std::count(runs.begin(), runs.end(), '\n'));
    }
    std::string Database() const { return test::ReadFileBytes(root_ / kDatabaseFileName); }
    static struct stat Stat(const std::string& path) {
        struct stat st {};
        ::stat(path.c_str(), &st);
        return st;
    }
    // The record with its file time emptied: the next rescan reads the file again.
    static std::string MarkedForRescan(const std::string& record) {
        CArrayEx<std::string> fields;
        SplitFields(record, fields);
        fields[FieldFileTime].clear();
        return JoinFields(fields);
    }
    // The record a fresh scan stores for the file as it is now.
    static std::string FreshRecord(const std::string& path) {
        struct stat st {};
        EXPECT_EQ(::lstat(path.c_str(), &st), 0);
        CArrayEx<std::string> keys, values;
        FillFieldKeys(keys);
        std::string warning, stored;
        EXPECT_EQ(ReadImageMetadata(path, st, keys, values, warning), 1) << warning;
        EXPECT_TRUE(BuildStoredText(path, values, stored));
        return path + "|" + stored;
    }
    static std::string Record(int n) {
        return static_cast<size_t>(n) < CatalogueRecords.size() ? CatalogueRecords[n] : "";
    }
    // What the whole catalogue file is when written fresh from memory.
    static std::string FreshDatabase() {
        std::string content;
        for (const std::string& record : CatalogueRecords) AppendSlot(content, record);
        return content;
    }
    static std::string Field(const std::string& record, int field) {
        CArrayEx<std::string> fields;
        SplitFields(record, fields);
        return static_cast<size_t>(field) < fields.size() ? fields[field] : "";
    }

    fs::path root_;
    test::LogCapture log_;
};

// Everything a refused request must leave alone.
struct Untouched {
    std::string txLog, database, record;
    int runs;
    time_t mtime;
    size_t titles;
};

TEST_F(TagWriteTest, RefusalsChangeNothing) {
    const std::string a = Image("a.jpg");
    const std::string b = Image("Case.jpg");
    LoadRecords({MakeRecord(a, {"1", "100", "", "Old"}), MakeRecord(b, {"1", "100"})});
    const std::string bUpper = (root_ / "img" / "CASE.jpg").string();
    const struct {
        std::string query;
        bool crossSite;
        std::string answer;
    } cases[] = {
        {"c=ts&hl=T", false, "X204 NO DATA\r\n"},
        {"c=ts&file=&hl=T", false, "X204 NO DATA\r\n"},
        {"c=ts&file=" + bUpper + "&hl=T", false, "X404 NOT FOUND " + bUpper + "\r\n"},
        {"c=ts&file=/nowhere.jpg&hl=T", false, "X404 NOT FOUND /nowhere.jpg\r\n"},
        {"c=ts&file=" + a + "&hl=T", true, kCrossSiteAnswer},
        {"c=us&rad1=3&hl=T", false, "X204 NO DATA\r\n"},
        {"c=us&file=" + bUpper + "&rad1=3&hl=T", false, "X404 NOT FOUND " + bUpper + "\r\n"},
        {"c=us&file=" + a + "&rad1=3&hl=T", true, kCrossSiteAnswer},
        // IPTC Urgency holds one digit.
        {"c=ts&file=" + a + "&hl=T&ur=12", false, kRankingAnswer},
        {"c=ts&file=" + a + "&hl=T&ur=abc", false, kRankingAnswer},
        {"c=ts&file=" + a + "&hl=T&ur=-1", false, kRankingAnswer},
        {"c=ts&file=" + a + "&hl=T&ur=99999999999", false, kRankingAnswer},
        {"c=ts&file=" + a + "&hl=T&ur=%C2%B9", false, kRankingAnswer},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.query);
        const Untouched before{TxLog(), Database(), Record(0), Runs(), Stat(a).st_mtime,
                               TitleHistory.size()};
        const std::string body = Body(c.query, c.crossSite);
        EXPECT_EQ(AnswerLine(body), c.answer);
        // Only a tag write that was not refused as cross-site carries the history lines.
        const bool tagWrite = c.query.rfind("c=ts", 0) == 0 && !c.crossSite;
        EXPECT_EQ(Lines(body).size(), tagWrite ? 81u : 1u);
        EXPECT_EQ(TxLog(), before.txLog);
        EXPECT_EQ(Database(), before.database);
        EXPECT_EQ(Record(0), before.record);
        EXPECT_EQ(Runs(), before.runs);
        EXPECT_EQ(Stat(a).st_mtime, before.mtime);
        EXPECT_EQ(TitleHistory.size(), before.titles);
    }
}

// A save from a page made before the record last changed, and any write while the catalogue
// is rebuilt, are refused before anything is written; a save that names the record as it is
// goes through.
TEST_F(TagWriteTest, StaleOrBusyWritesChangeNothing) {
    const std::string a = Image("a.jpg");
    LoadRecords({MakeRecord(a, {"1", "100", "", "Old", "Kw"})});
    const std::string shown = RecordStamp(Record(0));
    // The stamp follows each field the Tag form shows, and only those.
    EXPECT_NE(RecordStamp(MakeRecord(a, {"1", "100", "", "Old", "Kw2"})), shown);
    EXPECT_NE(RecordStamp(MakeRecord(a, {"1", "100", "", "Old", "", "Kw"})), shown);
    EXPECT_NE(RecordStamp(MakeRecord(a, {"1", "100", "", "Old", "Kw", "", "", "", "Fr"})), shown);
    // Time, size, image size and copyright are not on the form.
    EXPECT_EQ(RecordStamp(MakeRecord(a, {"2", "200", "9x9", "Old", "Kw", "", "", "", "", "(c)"})),
              shown);
    const struct {
        std::string query;
        bool busy;
        std::string answer;
        size_t lines;
    } cases[] = {
        {"c=ts&file=" + a + "&hl=T&kw=Kw&was=0123456789abcdef", false, kChangedSinceAnswer, 81},
        {"c=ts&file=" + a + "&hl=T&was=" + RecordStamp(MakeRecord(a, {"1", "100", "", "T", "Kw"})),
         false, kChangedSinceAnswer, 81},
        {"c=ts&file=" + a + "&hl=T&was=" + shown, true, kCatalogueBusyAnswer, 1},
        {"c=us&file=" + a + "&rad1=3&hl=T", true, kCatalogueBusyAnswer, 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.query);
        const Untouched before{TxLog(), Database(), Record(0), Runs(), Stat(a).st_mtime,
                               TitleHistory.size()};
        CatalogueBusy = c.busy ? 1 : 0;
        const std::string body = Body(c.query);
        CatalogueBusy = 0;
        EXPECT_EQ(AnswerLine(body), c.answer);
        EXPECT_EQ(Lines(body).size(), c.lines);
        EXPECT_EQ(TxLog(), before.txLog);
        EXPECT_EQ(Database(), before.database);
        EXPECT_EQ(Record(0), before.record);
        EXPECT_EQ(Runs(), before.runs);
        EXPECT_EQ(Stat(a).st_mtime, before.mtime);
        EXPECT_EQ(TitleHistory.size(), before.titles);
    }
    // Another site's write is refused as such, busy or not.
    CatalogueBusy = 1;
    EXPECT_EQ(AnswerLine(Body("c=ts&file=" + a + "&hl=T", true)), kCrossSiteAnswer);
    CatalogueBusy = 0;
    EXPECT_EQ(AnswerLine(Body("c=ts&file=" + a + "&hl=T&kw=Kw&was=" + shown)),
              "X200 OK " + a + "\r\n");
    EXPECT_EQ(Field(Record(0), FieldTitle), "T");
    // The page made before that save is now stale.
    EXPECT_EQ(AnswerLine(Body("c=ts&file=" + a + "&hl=U&was=" + shown)), kChangedSinceAnswer);
    EXPECT_EQ(Field(Record(0), FieldTitle), "T");
}

TEST_F(TagWriteTest, TagWriteOfRecordSevenWritesItsLineAndItsSlot) {
    const std::vector<std::string> paths = Images(9);
    // Record 7 has a city, a copyright and GPS fields, which the write must keep or empty.
    std::vector<std::string> fields(47);
    fields[0] = "1";
    fields[1] = "100";
    fields[2] = "640x480";
    fields[3] = "Old";
    fields[6] = "Lyon";
    fields[9] = "(c) Someone";
    fields[39] = "48.1";
    std::vector<std::string> records;
    for (int i = 0; i < 9; ++i) records.push_back(Record(i));
    records[7] = MakeRecord(paths[7], fields);
    LoadRecords(records);
    const std::string before = Database();

    const std::string body =
        Body("c=ts&file=" + paths[7] + "&hl=Sunset&kw=sea,%20Sky&ur=3&ct=&st=Rh%F4ne&cy=France");
    EXPECT_EQ(AnswerLine(body), "X200 OK " + paths[7] + "\r\n");
    EXPECT_EQ(TxLog(), paths[7] + "|Sunset|Sea,Sky|3||Rh\xF4ne|France|.|0|\n");
    EXPECT_EQ(Runs(), 1);

    // Timestamps 2: the file is five seconds younger, and field 1 says so.
    const struct stat st = Stat(paths[7]);
    EXPECT_EQ(st.st_mtime, kOldTime + 5);
    EXPECT_EQ(st.st_atime, kOldTime + 5);
    // The record is what the written file reads: values the old record alone held (a
    // pixel size, a copyright, half a position) give way to the file's.
    std::vector<std::string> expected = fields;
    expected[0] = std::to_string(kOldTime + 5);
    expected[1] = std::to_string(st.st_size);
    expected[2] = "32 x 24";
    expected[9] = "";
    expected[39] = "";
    expected[3] = "Sunset";
    expected[4] = "Sea,Sky";
    expected[5] = "3";
    expected[6] = "";
    expected[7] = "Rh\xF4ne";
    expected[8] = "France";
    const std::string record = MakeRecord(paths[7], expected);
    EXPECT_EQ(Record(7), record);
    EXPECT_EQ(Record(7), FreshRecord(paths[7]));

    // Only bytes 7,168 to 8,191 changed.
    const std::string after = Database();
    ASSERT_EQ(after.size(), before.size());
    std::string slot;
    AppendSlot(slot, record);
    EXPECT_EQ(after.substr(7 * kSlotSize, kSlotSize), slot);
    EXPECT_EQ(after.substr(0, 7 * kSlotSize), before.substr(0, 7 * kSlotSize));
    EXPECT_EQ(after.substr(8 * kSlotSize), before.substr(8 * kSlotSize));

    // The audit entry holds the record before and after.
    bool audited = false;
    for (const auto& [kind, text] : log_.messages) {
        if (kind == LogAudit) {
            EXPECT_EQ(text, "Tag Image\n" + records[7] + "\n" + record);
            audited = true;
        }
    }
    EXPECT_TRUE(audited);
}

TEST_F(TagWriteTest, TimestampModes) {
    const struct {
        int mode;
        time_t mtime;
        time_t atime;
    } cases[] = {
        {1, kOldTime, kOldTime},
        {2, kOldTime + 5, kOldTime + 5},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.mode);
        const std::string path = Image("t.jpg");
        LoadRecords({MakeRecord(path, {"1", "100"})});
        TimestampMode = c.mode;
        EXPECT_EQ(AnswerLine(Body("c=ts&file=" + path + "&hl=T")), "X200 OK " + path + "\r\n");
        const struct stat st = Stat(path);
        EXPECT_EQ(st.st_mtime, c.mtime);
        EXPECT_EQ(st.st_atime, c.atime);
        EXPECT_EQ(Field(Record(0), FieldFileTime), std::to_string(c.mtime));
        EXPECT_EQ(Field(Record(0), FieldFileSize), std::to_string(st.st_size));
    }
}

// Line breaks become blanks, and blanks at either end go, as a rescan of the file reads them.
TEST_F(TagWriteTest, LineBreaksInValuesBecomeBlanks) {
    const std::string path = Image("lf.jpg");
    LoadRecords({MakeRecord(path, {"1", "100"})});
    EXPECT_EQ(AnswerLine(Body("c=ts&file=" + path + "&hl=Two%0Alines%0D%0A&ct=A%0AB&kw=x%0Ay")),
              "X200 OK " + path + "\r\n");
    EXPECT_EQ(TxLog(), path + "|Two lines|X Y||A B|||.|0|\n");
    EXPECT_EQ(Field(Record(0), FieldTitle), "Two lines");
    EXPECT_EQ(TitleHistory, List({"Two lines"}));
}

TEST_F(TagWriteTest, RecordOfExactlyOneSlotIsWrittenOneByteMoreIsRefused) {
    const std::string path = Image("long.jpg");
    const std::string size = std::to_string(Stat(path).st_size);
    const std::string old = MakeRecord(path, {"1", size});
    // The new record with an empty title: path, the new time and size, 45 more fields.
    const std::string base = MakeRecord(path, {std::to_string(kOldTime + 5), size});
    for (size_t length : {kMaxRecordLength, kMaxRecordLength + 1}) {
        SCOPED_TRACE(length);
        const std::string imagePath = Image("long.jpg");
        LoadRecords({old});
        fs::remove(root_ / "logs" / "tx.log");
        const std::string database = Database();
        const int runs = Runs();
        const std::string title(length - base.size(), 't');
        const std::string body = Body("c=ts&file=" + path + "&hl=" + title);
        if (length == kMaxRecordLength) {
            EXPECT_EQ(AnswerLine(body), "X200 OK " + path + "\r\n");
            const std::string slot = Database().substr(0, kSlotSize);
            EXPECT_EQ(slot, Record(0) + "\n");  // no padding left
            EXPECT_EQ(Record(0).size(), kMaxRecordLength);
            EXPECT_EQ(Record(0), FreshRecord(path));
        } else {
            // Refused before anything happens.
            EXPECT_EQ(AnswerLine(body), kOpeningDatabaseAnswer);
            EXPECT_EQ(Database(), database);
            EXPECT_EQ(Record(0), old);
            EXPECT_EQ(TxLog(), "");
            EXPECT_EQ(Runs(), runs);
            EXPECT_EQ(Stat(imagePath).st_mtime, kOldTime);
            EXPECT_TRUE(TitleHistory.empty() || TitleHistory.front() != title);
        }
    }
}

TEST_F(TagWriteTest, HistoryLinesAfterTwoWrites) {
    const std::vector<std::string> paths = Images(2);
    Body("c=ts&file=" + paths[0] + "&hl=Fish%20%26%20chips&kw=sea,%20sky&ct=Nice&cy=France");
    const std::string body = Body("c=ts&file=" + paths[1] + "&hl=dawn&kw=beach,Sea");
    const std::vector<std::string> lines = Lines(body);
    ASSERT_EQ(lines.size(), 81u);
    const struct {
        int line;  // 0-based
        const char* text;
    } cases[] = {
        {0, "Beach,Sea"},       {1, "Sea,Sky"},      {2, ""},         {7, ""},
        {8, "Beach"},           {9, "Sea"},          {10, "Sky"},     {11, ""},
        {31, ""},               {32, "Dawn"},        {33, "Fish &amp; Chips"},
        {34, ""},               {56, "||"},          {57, "Nice||France"},
        {58, ""},               {79, ""},
    };
    for (const auto& c : cases) EXPECT_EQ(lines[c.line], c.text) << "line " << c.line;
    EXPECT_EQ(lines[80], "X200 OK " + paths[1]);
}

TEST_F(TagWriteTest, UnwritableTransactionLogIsNotASuccess) {
    const std::string path = Image("a.jpg");
    const std::string old = MakeRecord(path, {"1", "100", "", "Old"});
    LoadRecords({old});
    // A file where the folder should be: neither the folder nor the log can be made.
    ASSERT_TRUE(fixtures::WriteFile((root_ / "logs").string(), "not a folder"));
    const std::string database = Database();
    for (const std::string& query : {"c=ts&file=" + path + "&hl=New", "c=us&file=" + path + "&rad1=3&hl=New"}) {
        SCOPED_TRACE(query);
        log_.messages.clear();
        EXPECT_EQ(AnswerLine(Body(query)), kTxLogAnswer);
        EXPECT_EQ(Runs(), 0);
        EXPECT_EQ(Record(0), old);
        EXPECT_EQ(Database(), database);
        EXPECT_EQ(Stat(path).st_mtime, kOldTime);
        bool fatal = false;
        for (const auto& [kind, text] : log_.messages)
            fatal = fatal || (kind == LogFatal && text.rfind("Error Opening Tx Log: logs/tx.log", 0) == 0);
        EXPECT_TRUE(fatal);
    }
}

TEST_F(TagWriteTest, TagWriterTimeoutKeepsTheLineAndTheRecord) {
    const std::string path = Image("a.jpg");
    const std::string old = MakeRecord(path, {"1", "100", "", "Old"});
    LoadRecords({old});
    ASSERT_TRUE(fixtures::WriteFile((root_ / "slow").string(), ""));
    TagWriterTimeout = 1;
    EXPECT_EQ(AnswerLine(Body("c=ts&file=" + path + "&hl=New")), kTagWriterTimeoutAnswer);
    EXPECT_EQ(TxLog(), path + "|New||||||.|0|\n");
    EXPECT_EQ(Record(0), MarkedForRescan(old));
    EXPECT_EQ(Stat(path).st_mtime, kOldTime);
}

TEST_F(TagWriteTest, SlotFollowsTheImageInTheFileOnDisk) {
    const std::vector<std::string> paths = Images(3);
    // A scan has rewritten the file meanwhile: the image moved from slot 1 to slot 2.
    std::string moved;
    AppendSlot(moved, Record(0));
    AppendSlot(moved, Record(2));
    AppendSlot(moved, Record(1));
    ASSERT_TRUE(fixtures::WriteFile((root_ / kDatabaseFileName).string(), moved));
    EXPECT_EQ(AnswerLine(Body("c=ts&file=" + paths[1] + "&hl=Moved")), "X200 OK " + paths[1] + "\r\n");
    const std::string after = Database();
    EXPECT_EQ(after.substr(0, 2 * kSlotSize), moved.substr(0, 2 * kSlotSize));
    EXPECT_EQ(Field(after.substr(2 * kSlotSize), FieldTitle), "Moved");
    EXPECT_EQ(Field(Record(1), FieldTitle), "Moved");

    // Gone from the file on disk: not found, and no slot is written.
    std::string without;
    AppendSlot(without, Record(0));
    ASSERT_TRUE(fixtures::WriteFile((root_ / kDatabaseFileName).string(), without));
    EXPECT_EQ(AnswerLine(Body("c=ts&file=" + paths[2] + "&hl=Gone")),
              "X404 NOT FOUND " + paths[2] + "\r\n");
    EXPECT_EQ(Database(), without);

    // No file at all: the record changes in memory only.
    fs::remove(root_ / kDatabaseFileName);
    EXPECT_EQ(AnswerLine(Body("c=ts&file=" + paths[0] + "&hl=Memory")), kOpeningDatabaseAnswer);
    EXPECT_EQ(Field(Record(0), FieldTitle), "Memory");
    EXPECT_FALSE(fs::exists(root_ / kDatabaseFileName));
}

TEST_F(TagWriteTest, UpdateChoices) {
    // The configured position as a scan reads it from the file.
    const std::string gps10 =
        "2.2.0.0|North|48.85840000|East|2.29450000|Above sea level|35.0 m|True direction|"
        "9000/100|WGS-84";
    struct Case {
        const char* name;
        std::vector<std::string> fields;  // fields 1.. of the old record
        std::string query;                // after c=us&file=...
        std::string columns;              // columns 2-9 of the line; empty: no line
        std::vector<std::pair<int, std::string>> changed;  // fields that differ afterwards
        const char* phrase;               // KeyphraseHistory front, or null
    };
    std::vector<std::string> titled = {"1", "100", "", "Title", "Beach,Sea", "", "Lyon"};
    std::vector<std::string> halfGps(47);
    halfGps[39] = "48.1";
    halfGps[0] = "1";
    halfGps[1] = "100";
    std::vector<std::string> withGps(47);
    withGps[0] = "1";
    withGps[1] = "100";
    withGps[37] = "2.2.0.0";
    withGps[38] = "S";
    withGps[39] = "10.5";
    withGps[40] = "W";
    withGps[41] = "20.5";
    withGps[46] = "WGS-84";
    auto gpsFields = [&](const std::string& joined) {
        CArrayEx<std::string> parts;
        SplitFields(joined + "|", parts);
        std::vector<std::pair<int, std::string>> out;
        for (int i = 0; i < 10; ++i) out.push_back({FieldGpsVersion + i, parts[i]});
        return out;
    };
    auto emptyGps = [&] {
        std::vector<std::pair<int, std::string>> out;
        for (int i = FieldGpsVersion; i <= FieldGpsMapDatum; ++i) out.push_back({i, ""});
        return out;
    };
    const Case cases[] = {
        {"keep everything", titled, "&hl=X&kw=y&ct=Z&rad1=0&rad2=1&addcopy=no&delgps=0&addgps=false",
         "", {}, nullptr},
        {"rad2 4 merges", titled, "&rad2=4&kw=sea,%20sunset", ".|Beach,Sea,Sunset|.|.|.|.|.|.",
         {{FieldKeywords, "Beach,Sea,Sunset"}}, "beach,sea,sunset"},
        // The file gets no empty keyword, so neither do the line and the record.
        {"rad2 4 on no keywords", {"1", "100"}, "&rad2=4&kw=Batch%20Four",
         ".|Batch Four|.|.|.|.|.|.", {{FieldKeywords, "Batch Four"}}, ",batch four"},
        {"rad2 2 fills only an empty field", titled, "&rad2=2&kw=new", "", {}, "new"},
        {"rad1 2 on a titled record", titled, "&rad1=2&hl=New&rad3=3&ct=Paris",
         ".|.|.|Paris|.|.|.|.", {{FieldCity, "Paris"}}, nullptr},
        {"rad1 3 replaces", titled, "&rad1=3&hl=New", "New|.|.|.|.|.|.|.", {{FieldTitle, "New"}},
         nullptr},
        {"a choice past the number range is no choice", titled, "&rad1=4294967299&hl=New", "",
         {}, nullptr},
        {"state and country", titled, "&rad4=3&st=IDF&rad5=2&cy=France",
         ".|.|.|.|IDF|France|.|.", {{FieldState, "IDF"}, {FieldCountry, "France"}}, nullptr},
        {"addgps with half a position", halfGps, "&addgps=1&rad1=3&hl=T", "T|.|.|.|.|.|.|.",
         {{FieldTitle, "T"}}, nullptr},
        {"delgps alone", withGps, "&delgps=on", ".|.|.|.|.|.|.|-1", emptyGps(), nullptr},
        {"delgps and addgps", withGps, "&delgps=1&addgps=1", ".|.|.|.|.|.|.|1", gpsFields(gps10),
         nullptr},
        // Alone, it asks the file too ("2"): the record may miss a camera's own position.
        {"addgps on no position", {"1", "100"}, "&addgps=yes", ".|.|.|.|.|.|.|2",
         gpsFields(gps10), nullptr},
        // "2" after the copyright: only where the file holds none.
        {"addcopy", {"1", "100"}, "&addcopy=1", ".|.|.|.|.|.|(c) Ann|2|.",
         {{FieldCopyright, "(c) Ann"}}, nullptr},
        // The record's copyright may be stale: the file, which holds none, decides.
        {"addcopy asks the file, not the record",
         {"1", "100", "", "", "", "", "", "", "", "(c) X"}, "&addcopy=1&rad1=3&hl=Bay",
         "Bay|.|.|.|.|.|(c) Ann|2|.", {{FieldTitle, "Bay"}, {FieldCopyright, "(c) Ann"}},
         nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string path = Image("u.jpg");
        const std::string old = MakeRecord(path, c.fields);
        LoadRecords({old});
        fs::remove(root_ / "logs" / "tx.log");
        {
            std::lock_guard<std::mutex> lock(HistoryLock);
            KeyphraseHistory.clear();
        }
        const int runs = Runs();
        EXPECT_EQ(Body("c=us&file=" + path + c.query), "X200 OK " + path + "\r\n");
        EXPECT_EQ(Runs(), runs + 1);  // the tag writer runs also when nothing changed
        if (c.columns.empty()) {
            EXPECT_EQ(TxLog(), "");
            EXPECT_EQ(Record(0), old);
            EXPECT_EQ(Stat(path).st_mtime, kOldTime);
        } else {
            EXPECT_EQ(TxLog(), path + "|" + c.columns + "|\n");
            // The record is what the written file reads: the values the line wrote, and
            // none the old record alone held (the file never had them).
            EXPECT_EQ(Record(0), FreshRecord(path));
            EXPECT_EQ(Field(Record(0), FieldFileTime), std::to_string(kOldTime + 5));
            for (const auto& [field, value] : c.changed)
                EXPECT_EQ(Field(Record(0), field), value) << field;
            EXPECT_EQ(Database().substr(0, Record(0).size()), Record(0));
        }
        if (c.phrase) {
            ASSERT_FALSE(KeyphraseHistory.empty());
            EXPECT_EQ(KeyphraseHistory.front(), c.phrase);
        }
    }
}

// The copyrights the file holds, as Exiv2 reads them: IPTC, Exif and XMP, in that order.
std::vector<std::string> FileCopyrights(const std::string& path) {
    auto image = Exiv2::ImageFactory::open(path);
    image->readMetadata();
    std::vector<std::string> found;
    const auto iptc = image->iptcData().findKey(Exiv2::IptcKey("Iptc.Application2.Copyright"));
    found.push_back(iptc == image->iptcData().end() ? "" : iptc->toString());
    const auto exif = image->exifData().findKey(Exiv2::ExifKey("Exif.Image.Copyright"));
    found.push_back(exif == image->exifData().end() ? "" : exif->toString());
    const auto xmp = image->xmpData().findKey(Exiv2::XmpKey("Xmp.dc.rights"));
    found.push_back(xmp == image->xmpData().end() ? "" : xmp->value().toString(0));
    return found;
}

// Regression: "Add the default copyright" asked the record, which shows only an IPTC
// copyright, and so wrote the default over one the file held in its Exif or XMP (or in IPTC
// since a rescan). The file decides: its own copyright stays, and the record is what a fresh
// scan of the file reads.
TEST_F(TagWriteTest, AddCopyKeepsACopyrightTheFileHoldsAnywhere) {
    struct Case {
        const char* name;
        fixtures::ImageTags tags;
        std::vector<std::string> copyrights;  // IPTC, Exif, XMP afterwards
    };
    const Case cases[] = {
        {"exif.jpg", fixtures::ImageTags().Exif("Exif.Image.Copyright", "(c) Own"),
         {"", "(c) Own", ""}},
        {"xmp.jpg", fixtures::ImageTags().Xmp("Xmp.dc.rights", "(c) Own"), {"", "", "(c) Own"}},
        {"iptc.jpg", fixtures::ImageTags().Iptc("Iptc.Application2.Copyright", "(c) Own"),
         {"(c) Own", "", ""}},
        {"none.jpg", fixtures::ImageTags().Exif("Exif.Image.Make", "Testcam"),
         {"(c) Ann", "(c) Ann", ""}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string path = Image(c.name);
        ASSERT_TRUE(fixtures::AddTags(path, c.tags));
        // The record as a scan before the file's copyright was written: none.
        LoadRecords({MakeRecord(path, {"1", "100"})});
        EXPECT_EQ(Body("c=us&file=" + path + "&addcopy=1"), "X200 OK " + path + "\r\n");
        EXPECT_EQ(FileCopyrights(path), c.copyrights);
        EXPECT_EQ(Record(0), FreshRecord(path));
        EXPECT_EQ(Field(Record(0), FieldCopyright), c.copyrights[0]);
        if (test::ExiftoolPath().empty()) continue;
        const std::optional<std::string> read = test::Exiftool(
            {"-s3", "-IPTC:CopyrightNotice", "-IFD0:Copyright", "-XMP-dc:Rights"}, path);
        if (read) {
            std::string expected;
            for (const std::string& copyright : c.copyrights)
                if (!copyright.empty()) expected += copyright + "\n";
            EXPECT_EQ(*read, expected);
        }
    }
}

TEST_F(TagWriteTest, UpdateEdgeAnswers) {
    // An empty default copyright still counts as a change and writes an empty column 8.
    DefaultCopyright.clear();
    const std::string path = Image("a&b.jpg");
    LoadRecords({MakeRecord(path, {"1", "100"})});
    const std::string escaped = (root_ / "img" / "a&amp;b.jpg").string();
    EXPECT_EQ(Body("c=us&file=" + (root_ / "img" / "a%26b.jpg").string() + "&addcopy=1"),
              "X200 OK " + escaped + "\r\n");
    EXPECT_EQ(TxLog(), path + "|.|.|.|.|.|.||2|.|\n");
    EXPECT_EQ(Field(Record(0), FieldFileTime), std::to_string(kOldTime + 5));

    // A record that would not fit is refused before anything happens.
    fs::remove(root_ / "logs" / "tx.log");
    const std::string old = Record(0);
    const int runs = Runs();
    EXPECT_EQ(Body("c=us&file=" + (root_ / "img" / "a%26b.jpg").string() + "&rad1=3&hl=" +
                   std::string(kSlotSize, 'x')),
              kOpeningDatabaseAnswer);
    EXPECT_EQ(TxLog(), "");
    EXPECT_EQ(Runs(), runs);
    EXPECT_EQ(Record(0), old);
}

TEST_F(TagWriteTest, SixteenWritesToSixteenImagesInParallel) {
    const std::vector<std::string> paths = Images(16);
    std::vector<std::thread> threads;
    std::vector<std::string> answers(16);
    for (int i = 0; i < 16; ++i) {
        threads.emplace_back([&, i] {
            const std::string query = i % 2 == 0
                ? "c=ts&file=" + paths[i] + "&hl=T" + std::to_string(i) + "&kw=k" + std::to_string(i)
                : "c=us&file=" + paths[i] + "&rad1=3&hl=T" + std::to_string(i);
            answers[i] = AnswerLine(Body(query));
        });
    }
    for (std::thread& thread : threads) thread.join();
    for (int i = 0; i < 16; ++i) {
        EXPECT_NE(answers[i].find("X200 OK "), std::string::npos) << answers[i];
        EXPECT_EQ(Field(Record(i), FieldTitle), "T" + std::to_string(i));
        EXPECT_EQ(RecordPath(Record(i)), paths[i]);
    }
    EXPECT_EQ(Database(), FreshDatabase());
    const std::string log = TxLog();
    EXPECT_EQ(std::count(log.begin(), log.end(), '\n'), 16);
}

TEST_F(TagWriteTest, SixteenWritesToOneImageLeaveOneWhole) {
    const std::vector<std::string> paths = Images(2);
    std::vector<std::thread> threads;
    for (int i = 0; i < 16; ++i) {
        threads.emplace_back([&, i] {
            Body("c=ts&file=" + paths[1] + "&hl=Title" + std::to_string(i) + "&kw=" +
                 std::string(40, static_cast<char>('a' + i)) + "&ct=City" + std::to_string(i));
        });
    }
    for (std::thread& thread : threads) thread.join();
    const std::string record = Record(1);
    const std::string title = Field(record, FieldTitle);
    ASSERT_EQ(title.rfind("Title", 0), 0u);
    const int i = std::stoi(title.substr(5));
    EXPECT_EQ(Field(record, FieldCity), "City" + std::to_string(i));
    std::string keywords(40, static_cast<char>('a' + i));
    TitleCase(keywords);
    EXPECT_EQ(Field(record, FieldKeywords), keywords);
    EXPECT_EQ(Database(), FreshDatabase());
    const std::string log = TxLog();
    EXPECT_EQ(std::count(log.begin(), log.end(), '\n'), 16);
}

// A write needs proof that our own page's script sent it. Images, forms, navigations and
// no-cors fetches of another page carry no such proof, with or without a Referer, whatever
// Sec-Fetch-Site they bring (Chromium sends none at all to a plain-HTTP host name).
TEST(WriteProof, HeadersTable) {
    ServerConfig.aliases = {"photos", "https://public.example.org"};
    const std::string host = "Host: photos:8080\n";
    const std::string proof = "X-Lumora-Write: 1\n";
    const std::string ownReferer = "Referer: http://photos:8080/lum?c=t\n";
    const struct {
        std::string head;
        bool proven;
    } cases[] = {
        {"", false},
        {host, false},
        {host + ownReferer, false},
        {host + "Origin: http://photos:8080\n", false},
        // Sec-Fetch-Site: only our own origin, with or without a Referer.
        {host + "Sec-Fetch-Site: same-origin\n", true},
        {host + "Sec-Fetch-Site: same-origin\n" + ownReferer, true},
        {host + "sec-fetch-site:  Same-Origin\n", true},
        {host + "Sec-Fetch-Site: same-site\n", false},
        {host + "Sec-Fetch-Site: same-site\n" + ownReferer, false},
        {host + "Sec-Fetch-Site: cross-site\n", false},
        {host + "Sec-Fetch-Site: cross-site\nReferer: http://evil.test/\n", false},
        {host + "Sec-Fetch-Site: none\n", false},
        {host + "Sec-Fetch-Site: none\n" + ownReferer, false},
        // Where a browser says where it comes from, our script's header proves nothing more.
        {host + "Sec-Fetch-Site: cross-site\n" + proof, false},
        {host + "Sec-Fetch-Site: same-site\n" + proof, false},
        // Our script's header, where the browser sends no Sec-Fetch-Site.
        {host + proof, true},
        {host + proof + ownReferer, true},
        {host + "x-lumora-write: 1\n", true},
        {host + "X-Lumora-Write: 0\n", false},
        {host + "X-Lumora-Write: yes\n", false},
        {"Host: photos\n" + proof + "Origin: http://photos\n", true},
        {"Host: photos:80\n" + proof + "Origin: http://photos\n", true},
        {"Host: Photos:8080\n" + proof + "Origin: http://photos:8080\n", true},
        {"Host: [::1]:8080\n" + proof + "Origin: http://[::1]:8080\n", true},
        // Browsers never send user information; a host read after it may not be the one a
        // browser reads.
        {host + proof + "Referer: http://user@photos:8080/lum\n", false},
        // An Origin or Referer must be one of our own origins, whatever Host came (a proxy in
        // front passes its own, or drops the port): our names on any port, or an origin
        // written as an alias.
        {host + proof + "Origin: http://photos:8081\n", true},
        {host + proof + "Origin: https://photos:8080\n", true},
        {"Host: photos\n" + proof + "Origin: https://photos\n", true},
        {"Host: 127.0.0.1:5000\n" + proof + "Origin: https://public.example.org\n", true},
        {host + proof + "Referer: https://public.example.org/lum?c=t\n", true},
        {host + proof + "Origin: http://public.example.org\n", false},
        {host + proof + "Origin: https://public.example.org:444\n", false},
        {host + proof + "Origin: http://evil.example\n", false},
        {host + proof + "Origin: http://photos.evil.example:8080\n", false},
        {host + proof + "Origin: ws://photos:8080\n", false},
        {host + proof + "Origin: http://:8080\n", false},
        {host + proof + "Origin: http://photos:80x\n", false},
        {host + proof + "Origin: null\n", false},
        {host + "Sec-Fetch-Site: same-origin\nOrigin: null\n", false},
        {host + proof + "Referer: http://evil.example/page\n", false},
        {host + proof + "Origin: http://photos:8080\nReferer: http://evil/\n", false},
        {host + proof + "Referer: http://photos:8080@evil/\n", false},
        {proof + "Origin: http://photos:8080\n", true},  // HTTP/1.0 without Host
    };
    for (const auto& c : cases) EXPECT_EQ(IsWriteProven(c.head), c.proven) << c.head;
    ServerConfig.aliases.clear();
}

// A LUM cookie planted by another page (cookies ignore ports) restores page state only: its c
// never turns the app's own "Lumora" link into a write, and a write's keys are dropped.
TEST_F(TagWriteTest, PlantedStateCookieNeverWrites) {
    const std::vector<std::string> paths = Images(1);
    for (const std::string c : {"ts", "us", "r", "x"}) {
        SCOPED_TRACE(c);
        const std::string before = Database();
        tagHSCATALOGUE page;
        const std::string cookie =
            "LUM=c=" + c + "&file=" + paths[0] + "&hl=PLANTED&rad1=3&d=&q1=";
        const std::string answer = DoPage(PageRequest{"/lum", "c=r", cookie}, page);
        EXPECT_NE(answer.find("<Browse>"), std::string::npos) << answer;
        EXPECT_EQ(answer.find("PLANTED"), std::string::npos) << answer;
        EXPECT_EQ(TxLog(), "");
        EXPECT_EQ(Runs(), 0);
        EXPECT_EQ(Database(), before);
        EXPECT_EQ(Field(Record(0), FieldTitle), "Old");
    }
    // A page kind is restored as before.
    tagHSCATALOGUE page;
    const std::string answer =
        DoPage(PageRequest{"/lum", "c=r", "LUM=c=e&d=&file=x&hl=PLANTED"}, page);
    EXPECT_NE(answer.find("<Untagged>\r\n<Cookie>c=e&amp;d=</Cookie>"), std::string::npos)
        << answer;
}

// A catalogued image replaced by a link (or anything else that is not a plain file of the
// image folder) is refused before anything is written: no line, no tag writer, no times set.
TEST_F(TagWriteTest, ImageReplacedByALinkOutsideIsRefused) {
    const std::vector<std::string> paths = Images(1);
    fs::create_directory(root_ / "outside");
    const std::string victim = (root_ / "outside" / "victim.jpg").string();
    ASSERT_TRUE(fixtures::WriteFile(victim, "victim bytes"));
    const timespec times[2] = {{kOldTime - 50, 0}, {kOldTime - 50, 0}};
    ASSERT_EQ(::utimensat(AT_FDCWD, victim.c_str(), times, 0), 0);
    fs::create_directory(root_ / "img" / "folder.jpg");
    LoadRecords({MakeRecord(paths[0], {"1", "100", "640x480", "Old"}),
                 MakeRecord((root_ / "img" / "folder.jpg").string(), {"1", "100"}),
                 MakeRecord((root_ / "img" / "inner" / "v.jpg").string(), {"1", "100"})});
    // A folder of the image folder that became a link out of it.
    fs::create_directory_symlink(root_ / "outside", root_ / "img" / "inner");
    ASSERT_TRUE(fixtures::WriteFile((root_ / "outside" / "v.jpg").string(), "v"));
    fs::remove(paths[0]);
    fs::create_symlink(victim, paths[0]);
    const std::string targets[] = {paths[0], (root_ / "img" / "folder.jpg").string(),
                                   (root_ / "img" / "inner" / "v.jpg").string()};
    for (const std::string& file : targets) {
        for (const std::string& query :
             {"c=ts&file=" + file + "&hl=Evil", "c=us&file=" + file + "&rad1=3&hl=Evil"}) {
            SCOPED_TRACE(query);
            log_.messages.clear();
            const std::string before = Database();
            EXPECT_EQ(AnswerLine(Body(query)), kImageFileRefusedAnswer);
            EXPECT_EQ(TxLog(), "");
            EXPECT_EQ(Runs(), 0);
            EXPECT_EQ(Database(), before);
            bool logged = false;
            for (const auto& [kind, text] : log_.messages)
                logged = logged || text.find("Refused, not a regular file inside the image "
                                             "folder: " + file) != std::string::npos;
            EXPECT_TRUE(logged);
        }
    }
    // The times first: reading the bytes moves the access time.
    EXPECT_EQ(Stat(victim).st_mtime, kOldTime - 50);
    EXPECT_EQ(Stat(victim).st_atime, kOldTime - 50);
    EXPECT_EQ(test::ReadFileBytes(victim), "victim bytes");
}

// A file value that carries a line break and a whole log line gives one escaped line in the
// event log, and the answer line stays one line.
TEST_F(TagWriteTest, ForgedFileValueGivesOneEscapedLogLine) {
    Images(1);
    const std::string forged = "%2Fx.jpg%0D%0A2026-12-14 10:00:00 Audit Tag Image%0Aforged";
    for (const std::string c : {"ts", "us"}) {
        SCOPED_TRACE(c);
        log_.messages.clear();
        const std::string body = Body("c=" + c + "&file=" + forged + "&hl=T&rad1=3");
        EXPECT_EQ(AnswerLine(body),
                  "X404 NOT FOUND /x.jpg\\x0D\\x0A2026-12-14 10:00:00 Audit Tag Image\\x0Aforged"
                  "\r\n");
        EXPECT_EQ(Lines(body).back().find('\n'), std::string::npos);
        ASSERT_EQ(log_.messages.size(), 1u);
        EXPECT_EQ(log_.messages[0].second,
                  "Do" + std::string(c == "ts" ? "WriteTags" : "Update") +
                      " File Not Found: /x.jpg\\x0D\\x0A2026-12-14 10:00:00 Audit Tag "
                      "Image\\x0Aforged");
    }
}

// Control bytes and '|' in the typed texts are cleaned as the scan cleans what it reads, and
// trimmed as it trims, before the history, the line, the record or the file get them.
TEST_F(TagWriteTest, TypedTextsAreCleanedAsTheScanCleans) {
    const std::vector<std::string> paths = Images(1);
    const std::string raw = "%00A%01b%1Bc%7Fd%0Be%0Cf|g%09";
    const std::string body = Body("c=ts&file=" + paths[0] + "&hl=" + raw + "&kw=" + raw +
                                  "&ur=%013&ct=" + raw + "&st=" + raw + "&cy=" + raw);
    EXPECT_EQ(AnswerLine(body), "X200 OK " + paths[0] + "\r\n");
    const std::string clean = "A b c d e f$g";
    for (int field : {FieldTitle, FieldCity, FieldState, FieldCountry})
        EXPECT_EQ(Field(Record(0), field), clean) << field;
    EXPECT_EQ(Field(Record(0), FieldRanking), "3");
    const std::string keywords = Field(Record(0), FieldKeywords);
    EXPECT_EQ(keywords.find_first_of(std::string("\x01\x1b\x7f\x0b\x0c\t|", 8)),
              std::string::npos)
        << keywords;
    EXPECT_EQ(TxLog(), paths[0] + "|" + clean + "|" + keywords + "|3|" + clean + "|" + clean +
                           "|" + clean + "|.|0|\n");
    for (const std::string& title : TitleHistory) EXPECT_EQ(title.find('\x1b'), std::string::npos);
    EXPECT_EQ(Database(), FreshDatabase());

    // The update too, and the configured copyright with it.
    DefaultCopyright = "(c)\x01" "Ann|Bo";
    const std::string update = Body("c=us&file=" + paths[0] + "&rad1=3&hl=%07Bay%0D%0A&addcopy=1");
    EXPECT_EQ(AnswerLine(update), "X200 OK " + paths[0] + "\r\n");
    EXPECT_NE(TxLog().find("\n" + paths[0] + "|Bay|.|.|.|.|.|(c) Ann$Bo|2|.|\n"), std::string::npos)
        << TxLog();
    EXPECT_EQ(Field(Record(0), FieldTitle), "Bay");
    EXPECT_EQ(Field(Record(0), FieldCopyright), "(c) Ann$Bo");
}

// The tag writer's word on the request's line decides the answer and the record: only a
// line it applied changes the record and the file's times.
TEST_F(TagWriteTest, AnswerAndRecordFollowTheTagWritersResult) {
    const struct {
        const char* name;
        std::string script;  // after "#!/bin/sh\n"; $end is the offset after the last line
        std::string answer;  // empty: X200 OK
    } cases[] = {
        {"applied", "echo \"$end applied\"\n", ""},
        {"failed", "echo \"$end failed cannot write: No space left on device\"; exit 3\n",
         "X500 Tag writer failed: cannot write: No space left on device\r\n"},
        {"pending", "echo \"$end pending not saved yet: no space left on the disk of /x\"; "
                    "exit 75\n",
         "X500 Not saved yet: no space left on the disk of /x\r\n"},
        {"silent, exit 75", "exit 75\n", "X500 Not saved yet: exit status 75\r\n"},
        {"silent, exit 0", "exit 0\n", ""},
        {"silent, exit 1", "exit 1\n", "X500 Tag writer failed: exit status 1\r\n"},
        {"timeout", "sleep 30\n", kTagWriterTimeoutAnswer},
    };
    int n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const fs::path script = root_ / ("result" + std::to_string(n++) + ".sh");
        std::ofstream(script) << "#!/bin/sh\nend=$(wc -c < logs/tx.log)\n" << c.script;
        fs::permissions(script, fs::perms::owner_all);
        PerlExifCommand = script.string();
        TagWriterTimeout = c.name == std::string("timeout") ? 1 : 0;
        for (const char* kind : {"ts", "us"}) {
            SCOPED_TRACE(kind);
            const std::string path = Image("r.jpg");
            const std::string old = MakeRecord(path, {std::to_string(kOldTime), "100", "", "Old"});
            LoadRecords({old});
            const std::string database = Database();
            const std::string query = std::string("c=") + kind + "&file=" + path +
                                      (kind == std::string("ts") ? "&hl=New" : "&rad1=3&hl=New");
            const std::string answer = AnswerLine(Body(query));
            if (c.answer.empty()) {
                // The script wrote nothing, so the record keeps the file's title: it is what
                // the file reads, not what the request asked for.
                EXPECT_EQ(answer, "X200 OK " + path + "\r\n");
                EXPECT_EQ(Record(0), FreshRecord(path));
                EXPECT_EQ(Field(Record(0), FieldTitle), "");
                EXPECT_EQ(Stat(path).st_mtime, kOldTime + 5);
                EXPECT_EQ(Field(Record(0), FieldFileTime), std::to_string(kOldTime + 5));
            } else if (c.answer.find("Not saved yet") != std::string::npos ||
                       c.answer == kTagWriterTimeoutAnswer) {
                // Left for a later run, which may be any run: the record keeps its values
                // without its file time, so the next rescan reads what the file then holds.
                EXPECT_EQ(answer, c.answer);
                EXPECT_EQ(Record(0), MarkedForRescan(old));
                EXPECT_EQ(Database().substr(0, Record(0).size()), Record(0));
                EXPECT_EQ(Stat(path).st_mtime, kOldTime);
            } else {
                EXPECT_EQ(answer, c.answer);
                // The file's times and the record stay as the file is, so a rescan reads it.
                EXPECT_EQ(Record(0), old);
                EXPECT_EQ(Database(), database);
                EXPECT_EQ(Stat(path).st_mtime, kOldTime);
            }
        }
    }
}

// A written file the reader cannot read (here a script "applies" the line to bytes that are
// no image) is still answered as written, and its record, holding none of the request's
// values, is left for the next rescan.
TEST_F(TagWriteTest, AWrittenFileNoReaderReadsIsLeftForTheNextRescan) {
    const fs::path script = root_ / "unreadable.sh";
    std::ofstream(script) << "#!/bin/sh\nend=$(wc -c < logs/tx.log)\necho \"$end applied\"\n";
    fs::permissions(script, fs::perms::owner_all);
    PerlExifCommand = script.string();
    const std::string path = (root_ / "img" / "damaged.jpg").string();
    ASSERT_TRUE(fixtures::WriteFile(path, std::string(100, 'x')));
    const std::string old = MakeRecord(path, {std::to_string(kOldTime), "100", "", "Old"});
    LoadRecords({old});
    EXPECT_EQ(AnswerLine(Body("c=ts&file=" + path + "&hl=New")), "X200 OK " + path + "\r\n");
    EXPECT_EQ(Record(0), MarkedForRescan(old));
    EXPECT_EQ(Database().substr(0, Record(0).size()), Record(0));
    const std::string warning = "DoWriteTags Written file not read, left for the next rescan: ";
    bool logged = false;
    for (const auto& [kind, text] : log_.messages) logged = logged || text == warning + path;
    EXPECT_TRUE(logged);
}

// A file name and the tag writer's reason are outside texts: their control bytes reach the
// event and audit logs escaped, whether the write failed or was applied.
TEST_F(TagWriteTest, NamesAndReasonsReachTheLogsEscaped) {
    const struct {
        const char* name;
        std::string script;
        const char* logged;  // a message that must be among them
    } cases[] = {
        {"failed", "printf '%s failed bad\\033[0m disk\\n' \"$end\"; exit 3\n",
         "Tag writer failed: "},
        {"applied", "echo \"$end applied\"\n", "Tag Image\n"},
    };
    int n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const fs::path script = root_ / ("escaped" + std::to_string(n++) + ".sh");
        std::ofstream(script) << "#!/bin/sh\nend=$(wc -c < logs/tx.log)\n" << c.script;
        fs::permissions(script, fs::perms::owner_all);
        PerlExifCommand = script.string();
        const std::string path = Image("e\x1b[31mred.jpg");
        LoadRecords({MakeRecord(path, {std::to_string(kOldTime), "100", "", "Old"})});
        std::string query = "c=ts&hl=New&file=" + path;
        query.replace(query.find('\x1b'), 1, "%1B");
        log_.messages.clear();
        (void)AnswerLine(Body(query));
        bool found = false;
        for (const auto& [kind, text] : log_.messages) {
            found = found || text.find(c.logged) != std::string::npos;
            // An audit entry's own line feeds part its title and records; nothing else may.
            const std::string allowed = kind == LogAudit ? "\n" : "";
            EXPECT_FALSE(HasControlBytes(text, allowed)) << EscapeControls(text);
            EXPECT_NE(text.find("e\\x1B[31mred.jpg"), std::string::npos) << EscapeControls(text);
        }
        EXPECT_TRUE(found);
    }
}

// "Add the position" alone, on a file whose camera wrote a position without a version entry
// (the record shows none): the tag writer keeps the file's own, and the record, read from the
// file, still shows none; the rest of the update lands.
TEST_F(TagWriteTest, APositionTheTagWriterKeptStaysOutOfTheRecord) {
    const std::string path = Image("camera.jpg");
    ASSERT_TRUE(fixtures::AddTags(path, fixtures::ImageTags()
                                            .Exif("Exif.GPSInfo.GPSLatitudeRef", "S", "Ascii")
                                            .Exif("Exif.GPSInfo.GPSLatitude", "1/1 0/1 0/1",
                                                  "Rational")
                                            .Exif("Exif.GPSInfo.GPSLongitudeRef", "W", "Ascii")
                                            .Exif("Exif.GPSInfo.GPSLongitude", "2/1 0/1 0/1",
                                                  "Rational")));
    const timespec times[2] = {{kOldTime, 0}, {kOldTime, 0}};
    ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
    const std::string old = MakeRecord(path, {std::to_string(kOldTime), "100", "", "Old"});
    LoadRecords({old});
    EXPECT_EQ(Body("c=us&file=" + path + "&addgps=1&rad1=3&hl=New"), "X200 OK " + path + "\r\n");
    EXPECT_EQ(TxLog(), path + "|New|.|.|.|.|.|.|2|\n");
    {
        auto image = Exiv2::ImageFactory::open(path);
        image->readMetadata();
        const auto kept = image->exifData().findKey(Exiv2::ExifKey("Exif.GPSInfo.GPSLatitudeRef"));
        ASSERT_NE(kept, image->exifData().end());
        EXPECT_EQ(kept->toString(), "S");
    }
    EXPECT_EQ(Record(0), FreshRecord(path));
    EXPECT_EQ(Field(Record(0), FieldTitle), "New");
    for (int field = FieldGpsVersion; field <= FieldGpsMapDatum; ++field)
        EXPECT_EQ(Field(Record(0), field), "") << field;
}

// A '|' in the configured copyright or GPS position would split the line and the record.
TEST_F(TagWriteTest, ConfiguredValuesWithABarKeepLineAndRecordWhole) {
    const Settings loaded = ParseConfiguration(
        "copyright Ann | annphoto.example\ngpslatituderef N|S\ngpslatitude 48|8\n"
        "gpslongituderef E\ngpslongitude 2.29\n",
        ProcessSettings);
    DefaultCopyright = loaded.defaultCopyright;
    DefaultGpsLatitudeRef = loaded.gpsLatitudeRef;
    DefaultGpsLatitude = loaded.gpsLatitude;
    const std::string path = Image("bar.jpg");
    LoadRecords({MakeRecord(path, {"1", "100"})});
    EXPECT_EQ(Body("c=us&file=" + path + "&addcopy=1&addgps=1"), "X200 OK " + path + "\r\n");
    const std::string line = TxLog();
    EXPECT_EQ(line, path + "|.|.|.|.|.|.|Ann $ annphoto.example|2|2|\n");
    EXPECT_EQ(std::count(line.begin(), line.end(), '|'), 10);
    const std::string record = Record(0);
    EXPECT_EQ(std::count(record.begin(), record.end(), '|'), kFieldCount);
    EXPECT_EQ(Field(record, FieldCopyright), "Ann $ annphoto.example");
    // The position is the tag writer's, as the file holds it.
    EXPECT_EQ(record, FreshRecord(path));
}

// The real tag writer applies the waiting lines of each run; the record follows the file.
TEST_F(TagWriteTest, ConcurrentWritesToOneImageLeaveRecordFileAndLogAgreeing) {
    const std::vector<std::string> paths = Images(1);
    const std::string& path = paths[0];

    // 48 tag writes and 16 "Add keywords" updates at once.
    std::vector<std::thread> threads;
    std::vector<std::string> answers(64);
    for (int i = 0; i < 64; ++i) {
        threads.emplace_back([&, i] {
            const std::string n = std::to_string(i);
            const std::string query =
                i % 4 == 3 ? "c=us&file=" + path + "&rad2=4&kw=add" + n
                           : "c=ts&file=" + path + "&hl=T" + n + "&kw=base,k" + n + "&ct=C" + n;
            answers[i] = AnswerLine(Body(query));
        });
    }
    for (std::thread& thread : threads) thread.join();
    for (const std::string& answer : answers) EXPECT_EQ(answer.rfind("X200 OK ", 0), 0u) << answer;

    // Replay the log: each update's keywords are the ones before it plus its own.
    std::vector<std::string> state = {"Old", "Kw", "", "", "", ""};  // as Images() made it
    const std::string log = TxLog();
    size_t at = 0;
    int lines = 0;
    while (at < log.size()) {
        const size_t nl = log.find('\n', at);
        ASSERT_NE(nl, std::string::npos);
        CArrayEx<std::string> cols;
        SplitFields(log.substr(at, nl - at), cols);
        ASSERT_GE(cols.size(), 7u);
        // An update never changes the ranking column; a tag write always names it.
        if (cols[3] == ".") {
            // Its keywords are those before it plus the one it added.
            const std::vector<std::string> before = KeywordItems(state[1]);
            const std::vector<std::string> after = KeywordItems(cols[2]);
            std::vector<std::string> extra;
            std::set_difference(after.begin(), after.end(), before.begin(), before.end(),
                                std::back_inserter(extra));
            EXPECT_TRUE(std::includes(after.begin(), after.end(), before.begin(), before.end()))
                << "an update lost a keyword: " << cols[2];
            ASSERT_EQ(extra.size(), 1u) << cols[2];
            EXPECT_EQ(extra[0].rfind("add", 0), 0u);
        }
        for (int i = 0; i < 6; ++i)
            if (cols[1 + i] != ".") state[i] = cols[1 + i];
        at = nl + 1;
        ++lines;
    }
    EXPECT_EQ(lines, 64);
    const std::string record = Record(0);
    EXPECT_EQ(Field(record, FieldTitle), state[0]);
    EXPECT_EQ(Field(record, FieldKeywords), state[1]);
    EXPECT_EQ(Field(record, FieldCity), state[3]);
    // What the file holds agrees with both.
    EXPECT_EQ(record, FreshRecord(path));
    EXPECT_EQ(Database(), FreshDatabase());
}

}  // namespace
}  // namespace lum
