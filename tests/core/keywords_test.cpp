// Keyword clean-up and the history lists: the canonical keyword text, what each list records,
// the move to the front and the cap.
#include "core/keywords.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace lum {
namespace {

// The five history lists are globals shared by every test, so each test and each table row empties
// them first; otherwise entries left by earlier code would shift the expected order and size.
void ClearHistory() {
    for (HistoryList* list :
         {&TitleHistory, &PlaceHistory, &KeywordHistory, &KeyphraseHistory, &TagHistory}) {
        list->clear();
    }
}

// Builds an expected HistoryList from a vector, listed front first, so that EXPECT_EQ can compare
// it with a global list.
HistoryList List(std::vector<std::string> items) { return HistoryList(items.begin(), items.end()); }

class KeywordsTest : public ::testing::Test {
protected:
    void SetUp() override { ClearHistory(); }
    void TearDown() override { ClearHistory(); }
};

TEST_F(KeywordsTest, NormaliseKeywordsTable) {
    // KeywordHistory comes out in reverse sorted order because the keywords are recorded in their
    // sorted order and each one goes to the front. For "Sea,  sunset , sea,Beach", beach, sea and
    // sunset are recorded in that order, so sunset is at the front. Empty items, shown as a
    // leading comma in the text, are never recorded.
    struct Case {
        const char* input;
        const char* text;
        std::vector<std::string> keywords;  // KeywordHistory afterwards
        std::vector<std::string> phrases;   // KeyphraseHistory afterwards
    };
    const Case cases[] = {
        {"", "", {}, {}},
        {",", "", {}, {}},
        {",,,", "", {}, {}},
        {"   ", "", {}, {}},
        {"sky, sea, ", ",Sea,Sky", {"sky", "sea"}, {",sea,sky"}},
        {"Sky,sky,SKY", "Sky", {"sky"}, {"sky"}},
        {"Sea,  sunset , sea,Beach", "Beach,Sea,Sunset", {"sunset", "sea", "beach"},
         {"beach,sea,sunset"}},
        {"  Sunset,beach , BEACH,  palm   trees", "Beach,Palm Trees,Sunset",
         {"sunset", "palm trees", "beach"}, {"beach,palm trees,sunset"}},
        {",b,a", ",A,B", {"b", "a"}, {",a,b"}},
        {"b,,,a", "A,B", {"b", "a"}, {"a,b"}},
        {"tab\there", "Tab\there", {"tab\there"}, {"tab\there"}},
        {"x.y|z", "X.Y|Z", {"x.y|z"}, {"x.y|z"}},
        // Every letter is lower-cased, not only ASCII; non-ASCII sorts after ASCII.
        {"\xC3\x89t\xC3\xA9,abc", "Abc,\xC3\xA9t\xC3\xA9", {"\xC3\xA9t\xC3\xA9", "abc"},
         {"abc,\xC3\xA9t\xC3\xA9"}},
        // "Élan, élan, ÉTÉ, été": two keywords.
        {"\xC3\x89lan, \xC3\xA9lan, \xC3\x89T\xC3\x89, \xC3\xA9t\xC3\xA9",
         "\xC3\xA9lan,\xC3\xA9t\xC3\xA9", {"\xC3\xA9t\xC3\xA9", "\xC3\xA9lan"},
         {"\xC3\xA9lan,\xC3\xA9t\xC3\xA9"}},
    };
    for (const Case& c : cases) {
        ClearHistory();
        std::string text = c.input;
        // NormaliseKeywords rewrites the text in place and also records the lower-cased keywords
        // and the whole lower-cased phrase.
        NormaliseKeywords(text);
        EXPECT_EQ(text, c.text) << "input '" << c.input << "'";
        EXPECT_EQ(KeywordHistory, List(c.keywords)) << "input '" << c.input << "'";
        EXPECT_EQ(KeyphraseHistory, List(c.phrases)) << "input '" << c.input << "'";

        // CleanKeywordList must give the same text as NormaliseKeywords for every row, but it
        // records nothing (see the next test).
        std::string clean = c.input;
        CleanKeywordList(clean);
        EXPECT_EQ(clean, c.text) << "input '" << c.input << "'";
    }
}

TEST(LowerCaseUtf8Test, EveryLetterWhateverTheLocale) {
    const struct {
        const char* text;
        const char* lower;
    } cases[] = {
        {"ABC xyz 09", "abc xyz 09"},
        {"\xC3\x89T\xC3\x89", "\xC3\xA9t\xC3\xA9"},                           // ÉTÉ
        {"\xD0\x9C\xD0\x9E\xD0\xA1\xD0\x9A\xD0\x92\xD0\x90",
         "\xD0\xBC\xD0\xBE\xD1\x81\xD0\xBA\xD0\xB2\xD0\xB0"},                 // МОСКВА
        {"\xCE\xA3\xCE\x9F\xCE\xA6", "\xCF\x83\xCE\xBF\xCF\x86"},             // ΣΟΦ
        {"\xEF\xBC\xA1", "\xEF\xBD\x81"},                                       // full-width A
        {"\xF0\x90\x90\x80", "\xF0\x90\x90\xA8"},                              // Deseret
        {"\xE6\x9D\xB1\xE4\xBA\xAC", "\xE6\x9D\xB1\xE4\xBA\xAC"},             // no case
        // Bytes that are not UTF-8 stay as they are.
        {"\xC9t\xC9", "\xC9t\xC9"},
        {"A\xC0\x81Z", "a\xC0\x81z"},
        {"\xED\xA0\x80" "B", "\xED\xA0\x80" "b"},
        {"\xC3", "\xC3"},
    };
    // No locale is set here, so LowerCaseUtf8 has to lower-case by code point on its own. An
    // invalid sequence is copied byte for byte, while the ASCII letters around it are still
    // lowered.
    for (const auto& c : cases) EXPECT_EQ(LowerCaseUtf8(c.text), c.lower) << c.text;
}

TEST_F(KeywordsTest, CleanKeywordListRecordsNothing) {
    std::string text = "sea, sky";
    CleanKeywordList(text);
    EXPECT_EQ(text, "Sea,Sky");
    EXPECT_TRUE(KeywordHistory.empty());
    EXPECT_TRUE(KeyphraseHistory.empty());
}

TEST_F(KeywordsTest, KeywordsMoveToFrontAndTheListIsCapped) {
    std::string first = "a,b,c";
    NormaliseKeywords(first);
    std::string second = "b,d";
    NormaliseKeywords(second);
    // Trace: "a,b,c" gives c,b,a. Then "b" from "b,d" moves to the front (b,c,a), and "d" goes
    // before it (d,b,c,a).
    EXPECT_EQ(KeywordHistory, List({"d", "b", "c", "a"}));
    EXPECT_EQ(KeyphraseHistory, List({"b,d", "a,b,c"}));

    std::string many;
    // The offset 100 keeps every number at three digits, so the sorted string order matches the
    // numeric order. The trailing comma adds an empty item, which is not recorded.
    for (int i = 0; i < 30; ++i) many += "k" + std::to_string(100 + i) + ",";
    NormaliseKeywords(many);
    // There are 30 new keywords plus the four old ones, but only kHistoryMax stay. k129 was
    // recorded last, and with the cap at 24 the list keeps k106 to k129, so a to d and k100 to
    // k105 are pushed out.
    ASSERT_EQ(KeywordHistory.size(), static_cast<size_t>(kHistoryMax));
    EXPECT_EQ(KeywordHistory.front(), "k129");
    EXPECT_EQ(KeywordHistory.back(), "k106");
}

TEST_F(KeywordsTest, UpdateHistoryRecordsTitlePlaceAndTagSet) {
    struct Case {
        const char* hl;
        const char* kw;
        const char* ct;
        const char* st;
        const char* cy;
        const char* keywordsAfter;
        std::vector<std::string> titles;
        const char* place;
        const char* tagSet;
    };
    const Case cases[] = {
        {"Sunset", "sea, Sky", "Nice", "PACA", "France", "Sea,Sky", {"Sunset"}, "Nice|PACA|France",
         "Sunset|Sea,Sky|Nice|PACA|France"},
        {"", "", "", "", "", "", {}, "||", "||||"},
        // The title keeps its blanks in its own list; the tag set has them collapsed.
        {"Old  town", "", "A  B", "", "", "", {"Old  town"}, "A  B||", "Old town||A B||"},
        {"  lead", "x", "", "", "", "X", {"  lead"}, "||", " lead|X|||"},
    };
    for (const Case& c : cases) {
        ClearHistory();
        std::string keywords = c.kw;
        // The keywords are passed by reference and normalised in place, for example "sea, Sky"
        // becomes "Sea,Sky". The place entry joins the last three arguments with '|', and the tag
        // set joins all five.
        UpdateHistory(c.hl, keywords, c.ct, c.st, c.cy);
        EXPECT_EQ(keywords, c.keywordsAfter) << c.hl;
        EXPECT_EQ(TitleHistory, List(c.titles)) << c.hl;
        // A place and a tag set are recorded even when every part is empty, giving "||" and
        // "||||". An empty title is not recorded.
        EXPECT_EQ(PlaceHistory, List({c.place})) << c.hl;
        EXPECT_EQ(TagHistory, List({c.tagSet})) << c.hl;
    }
}

TEST_F(KeywordsTest, TitlesAreCaseSensitiveMoveToFrontAndAreCapped) {
    std::string kw;
    // Unlike keywords, titles are not lower-cased, so "Sunset" and "sunset" stay as two entries,
    // with the newer one in front.
    UpdateHistory("Sunset", kw, "", "", "");
    UpdateHistory("sunset", kw, "", "", "");
    EXPECT_EQ(TitleHistory, List({"sunset", "Sunset"}));

    ClearHistory();
    for (int i = 1; i <= 5; ++i) PushHistory(TitleHistory, "t" + std::to_string(i));
    // "t1" is now the fifth entry; recording it again moves it to the front.
    PushHistory(TitleHistory, "t1");
    EXPECT_EQ(TitleHistory, List({"t1", "t5", "t4", "t3", "t2"}));

    ClearHistory();
    // PushHistory does no sorting, so the front is simply the last one pushed, t25.
    for (int i = 1; i <= kHistoryMax + 1; ++i) PushHistory(TitleHistory, "t" + std::to_string(i));
    ASSERT_EQ(TitleHistory.size(), static_cast<size_t>(kHistoryMax));
    EXPECT_EQ(TitleHistory.front(), "t25");
    EXPECT_EQ(TitleHistory.back(), "t2");  // the oldest, "t1", went
}

}  // namespace
}  // namespace lum
