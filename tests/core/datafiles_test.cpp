// The MIME table "mimes.dat" and the history lists in "keywords.dat", read and written in a
// temporary folder.
#include "core/datafiles.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <iterator>
#include <map>
#include <utility>
#include <vector>

#include "core/config.h"
#include "core/log.h"
#include "tests/support/fixtures.h"
#include "tests/support/test_util.h"

namespace lum {
namespace {

namespace fs = std::filesystem;

// The 120 lines of a keywords file, each ended by CR LF; lines not given are empty.
std::string KeywordsFile(const std::map<int, std::string>& linesByNumber) {
    std::string text;
    for (int line = 1; line <= 5 * kHistoryMax; ++line) {
        auto it = linesByNumber.find(line);
        if (it != linesByNumber.end()) text += it->second;
        text += "\r\n";
    }
    return text;
}

// Empties the five global lists in the same order their groups sit in the keywords file: title,
// place, keyword, keyphrase, tag.
void ClearHistory() {
    for (HistoryList* list :
         {&TitleHistory, &PlaceHistory, &KeywordHistory, &KeyphraseHistory, &TagHistory}) {
        list->clear();
    }
}

// These lists and the MIME table are globals, so each test starts and ends with them empty. Log
// messages go to log_ so the tests can check them.
class DataFilesTest : public ::testing::Test {
protected:
    void SetUp() override {
        ClearHistory();
        ServerConfig.mimes.clear();
        // TearDown sets this back to nullptr before log_ is destroyed, so no pointer to a dead
        // capture remains.
        SetMainDialog(&log_);
    }
    void TearDown() override {
        SetMainDialog(nullptr);
        ClearHistory();
        ServerConfig.mimes.clear();
    }
    void ExpectOnlyMessage(int kind, const std::string& text) {
        ASSERT_EQ(log_.messages.size(), 1u);
        EXPECT_EQ(log_.messages[0].first, kind);
        EXPECT_EQ(log_.messages[0].second, text);
    }

    // In this order so the tests leave the folder before it is removed.
    test::ScopedTempDir folder_{"lum-datafiles-"};
    // The data files are opened by bare name, so the working directory must be the temporary
    // folder while a test runs.
    test::ScopedChdir inFolder_{folder_.path()};
    test::LogCapture log_;
};

// The stale entry checks that loading replaces the table rather than adding to it. Traced: JPG
// becomes jpg. The interpreter's backslashes turn into slashes and its trailing slash goes. A tab
// separates like a space. gif and the # line give nothing. The Htm entry is overridden by the htm
// line, which loses its trailing comment and spaces.
TEST_F(DataFilesTest, MimesTableLowerCasesExtensionsAndKeepsInterpreterSlashes) {
    ServerConfig.mimes["stale"] = "text/plain";
    ASSERT_TRUE(fixtures::WriteFile(kMimesFileName,
                                    "# extension to type\r\n"
                                    "JPG image/jpeg\r\n"
                                    "pl !D:\\Perl\\bin\\perl.exe/\r\n"
                                    "cgi\t!/bin/sh\n"
                                    "* application/octet-stream\n"
                                    "gif\n"  // no type: ignored
                                    "Htm text/html\n"
                                    "htm text/x-html   # a later line wins\n"
                                    "shtml server-parsed"));
    EXPECT_EQ(LoadMimes(), 0);
    EXPECT_TRUE(log_.messages.empty());
    // Both sides become std::map, so the check ignores the order in which the table's own type
    // iterates.
    EXPECT_EQ(
        (std::map<std::string, std::string>(ServerConfig.mimes.begin(), ServerConfig.mimes.end())),
        (std::map<std::string, std::string>{{"jpg", "image/jpeg"},
                                            {"pl", "!D:/Perl/bin/perl.exe"},
                                            {"cgi", "!/bin/sh"},
                                            {"*", "application/octet-stream"},
                                            {"htm", "text/x-html"},
                                            {"shtml", "server-parsed"}}));
}

// A missing MIME file returns 3 and still empties the table, with one fatal message.
TEST_F(DataFilesTest, MissingMimesFileLeavesAnEmptyTable) {
    ServerConfig.mimes["stale"] = "text/plain";
    EXPECT_EQ(LoadMimes(), 3);
    EXPECT_TRUE(ServerConfig.mimes.empty());
    ExpectOnlyMessage(LogFatal, "Cannot find Configuration File: mimes.dat");
}

TEST_F(DataFilesTest, SaveWritesFiveGroupsOf24LinesAndLoadsThemBack) {
    TitleHistory = {"Sunset", "Harbour"};
    PlaceHistory = {"london|england|uk"};  // stored as held
    KeywordHistory = {"new york"};
    KeyphraseHistory = {"golden gate bridge"};
    TagHistory = {"Sunset|sea\r\n|Brest||France"};  // a line break would shift later lines
    ASSERT_EQ(SaveKeywords(), 0);
    EXPECT_TRUE(log_.messages.empty());
    EXPECT_EQ(test::ReadFileBytes(kKeywordsFileName),
              KeywordsFile({{1, "Sunset"},
                            {2, "Harbour"},
                            {25, "london|england|uk"},
                            {49, "New York"},
                            {73, "Golden Gate Bridge"},
                            {97, "Sunset|sea|Brest||France"}}));

    ClearHistory();
    ASSERT_EQ(LoadKeywords(), 0);
    EXPECT_EQ(TitleHistory, (HistoryList{"Sunset", "Harbour"}));
    EXPECT_EQ(PlaceHistory, (HistoryList{"london|england|uk"}));
    EXPECT_EQ(KeywordHistory, (HistoryList{"new york"}));
    EXPECT_EQ(KeyphraseHistory, (HistoryList{"golden gate bridge"}));
    EXPECT_EQ(TagHistory, (HistoryList{"Sunset|sea|Brest||France"}));
}

// More than 24 entries in one list must not push the later groups off their lines.
TEST_F(DataFilesTest, SaveWritesAtMost24EntriesPerGroup) {
    for (int i = 0; i < 30; ++i) TitleHistory.push_back("t" + std::to_string(i));
    PlaceHistory = {"p"};
    ASSERT_EQ(SaveKeywords(), 0);
    std::map<int, std::string> lines{{25, "p"}};
    for (int i = 0; i < kHistoryMax; ++i) lines[i + 1] = "t" + std::to_string(i);
    EXPECT_EQ(test::ReadFileBytes(kKeywordsFileName), KeywordsFile(lines));
}

TEST_F(DataFilesTest, LoadLowerCasesKeywordGroupsOnly) {
    ASSERT_TRUE(fixtures::WriteFile(kKeywordsFileName, KeywordsFile({{1, "Sunset"},
                                                                     {3, "Dawn"},
                                                                     {25, "Paris||France"},
                                                                     {49, "New YORK"},
                                                                     {73, "Eiffel Tower"},
                                                                     {97, "T|K|C|S|X"}})));
    ASSERT_EQ(LoadKeywords(), 0);
    EXPECT_TRUE(log_.messages.empty());
    EXPECT_EQ(TitleHistory, (HistoryList{"Sunset", "Dawn"}));  // empty lines are skipped
    EXPECT_EQ(PlaceHistory, (HistoryList{"Paris||France"}));
    EXPECT_EQ(KeywordHistory, (HistoryList{"new york"}));
    EXPECT_EQ(KeyphraseHistory, (HistoryList{"eiffel tower"}));
    EXPECT_EQ(TagHistory, (HistoryList{"T|K|C|S|X"}));
}

// Thirty LF-only lines: 24 fill the title group and 6 the place group. The pre-filled keyword and
// tag lists end empty, so loading replaces every list.
TEST_F(DataFilesTest, ShortKeywordsFileFillsTheFirstGroupsAndEmptiesTheRest) {
    KeywordHistory = {"stale"};
    TagHistory = {"stale"};
    std::string text;
    for (int line = 1; line <= 30; ++line) text += "line" + std::to_string(line) + "\n";
    ASSERT_TRUE(fixtures::WriteFile(kKeywordsFileName, text));
    ASSERT_EQ(LoadKeywords(), 0);
    ASSERT_EQ(TitleHistory.size(), 24u);
    EXPECT_EQ(TitleHistory.front(), "line1");
    EXPECT_EQ(TitleHistory.back(), "line24");
    EXPECT_EQ(PlaceHistory,
              (HistoryList{"line25", "line26", "line27", "line28", "line29", "line30"}));
    EXPECT_TRUE(KeywordHistory.empty());
    EXPECT_TRUE(KeyphraseHistory.empty());
    EXPECT_TRUE(TagHistory.empty());
}

// Unlike a missing MIME file, this returns 0 and logs only a status message.
TEST_F(DataFilesTest, MissingKeywordsFileIsNoFaultAndKeepsTheLists) {
    TitleHistory = {"kept"};
    EXPECT_EQ(LoadKeywords(), 0);
    EXPECT_EQ(TitleHistory, (HistoryList{"kept"}));
    ExpectOnlyMessage(LogStatus, "No history file yet: keywords.dat");
}

TEST(DataFilesParseTest, KeywordGroupsAreLowerCasedLetterByLetter) {
    std::string text(2 * kHistoryMax, '\n');
    text += "\xC3\x89T\xC3\x89\n";  // ÉTÉ, the first keyword
    const HistoryGroups groups = ParseKeywords(text);
    EXPECT_EQ(groups[2], HistoryList{"\xC3\xA9t\xC3\xA9"});
}

// The count of 1 shows the directory is the folder's only entry: nothing written before the failed
// rename is left behind.
TEST_F(DataFilesTest, UnwritableKeywordsFileIsReported) {
    fs::create_directory(kKeywordsFileName);  // the rename onto it fails
    TitleHistory = {"Sunset"};
    EXPECT_EQ(SaveKeywords(), 3);
    ExpectOnlyMessage(LogFatal, "Cannot find Configuration File: keywords.dat");
    EXPECT_TRUE(fs::is_directory(kKeywordsFileName));
    EXPECT_EQ(std::distance(fs::directory_iterator("."), fs::directory_iterator()), 1);
}

// A folder named like a data file is the missing-file case, not an empty file.
TEST_F(DataFilesTest, FolderNamedLikeADataFileIsTheMissingFileCase) {
    fs::create_directory(kMimesFileName);
    fs::create_directory(kKeywordsFileName);
    ServerConfig.mimes["stale"] = "x/y";
    TitleHistory.push_back("kept");
    EXPECT_EQ(LoadMimes(), 3);
    EXPECT_TRUE(ServerConfig.mimes.empty());
    // For keywords a directory gives 3 and a fatal message, not the 0 of an absent file, and the
    // titles stay.
    EXPECT_EQ(LoadKeywords(), 3);
    EXPECT_EQ(TitleHistory, HistoryList{"kept"});
    ASSERT_EQ(log_.messages.size(), 2u);
    EXPECT_EQ(log_.messages[0].second, "Cannot find Configuration File: mimes.dat");
    EXPECT_EQ(log_.messages[1].second, "Cannot find Configuration File: keywords.dat");
}

// Both parsers work on text alone, with no file, log or global. Only JPG and pl give entries, and
// Find returns null for an absent key.
TEST(DataFilesParseTest, ParseGivesValuesWithoutFiles) {
    const auto mimes = ParseMimes("JPG image/jpeg\r\n# note\npl !/usr/bin/perl/\nbare\n");
    EXPECT_EQ(mimes.size(), 2u);
    ASSERT_NE(mimes.Find("jpg"), nullptr);
    EXPECT_EQ(*mimes.Find("jpg"), "image/jpeg");
    EXPECT_EQ(*mimes.Find("pl"), "!/usr/bin/perl");

    const HistoryGroups groups = ParseKeywords(KeywordsFile({{1, "Sunset"}, {49, "Sea"}, {120, "Last"}}));
    EXPECT_EQ(groups[0], HistoryList{"Sunset"});
    EXPECT_EQ(groups[2], HistoryList{"sea"});
    EXPECT_EQ(groups[4], HistoryList{"Last"});
    EXPECT_TRUE(ParseKeywords("")[0].empty());
}

}  // namespace
}  // namespace lum
