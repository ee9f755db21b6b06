// Tests of the catalogue search: the six operators, the whole-number rule, rejected
// patterns, the raw filter, the 1,000-record cap, pattern limits and the search form.
#include "webapp/search.h"

#include <gtest/gtest.h>

#include <chrono>
#include <vector>

#include "core/config.h"
#include "tests/webapp/page_fixture.h"
#include "webapp/limits.h"
#include "webapp/query_map.h"

namespace lum {
namespace {

using test::MakeRecord;
using test::PageTest;
using test::TaggedRecord;

class SearchTest : public PageTest {
protected:
    // Record numbers found by the query.
    std::vector<int> Found(const std::string& query, int* hits = nullptr) {
        tagHSCATALOGUE page;
        MapQuery(page, query);
        DoSearch(page);
        if (hits != nullptr) *hits = page.hits;
        return std::vector<int>(page.shownRecords.begin(), page.shownRecords.begin() + page.shown);
    }
};

TEST_F(SearchTest, OperatorsAndBoxes) {
    LoadRecords({
        /* 0 */ TaggedRecord("D:/Photos/a.jpg", "Beach party", "sun", "3"),
        /* 1 */ TaggedRecord("D:/Photos/b.JPG", "BEACH", "sun,sea", "5"),
        /* 2 */ TaggedRecord("D:/Photos/c.nef", "Sea view", "", ""),
        /* 3 */ TaggedRecord("D:/Photos/d.CR2", "sea and sand", "Sun", "1"),
        /* 4 */ MakeRecord("D:/Photos/e.jpg", {"1", "2", "3", "Sea", "", "2", "", "", "France"}),
        /* 5 */ MakeRecord("D:/Photos/f.jpg", {"1", "2", "3", "Sea", "", "", "", "", "Spain"}),
        /* 6 */ MakeRecord("D:/Photos/g.jpg", {"1", "2", "3", "x", "", " -7x"}),
    });
    const struct {
        std::string query;
        std::vector<int> found;
    } cases[] = {
        {"f1=5&o1=1&q1=Beach", {0, 1}},                  // Matches, any case of A-Z
        {"f1=5&o1=2&q1=beach", {2, 3, 4, 5, 6}},         // Does Not Match
        {"f1=6&o1=3&q1=sun", {0, 3}},                    // Equals: whole field, lowered
        {"f1=6&o1=4&q1=sun", {1, 2, 4, 5, 6}},           // Not Equal, the empty field included
        {"f1=7&o1=6&q1=2", {0, 1}},                      // Greater Than
        {"f1=7&o1=5&q1=1", {2, 5, 6}},                   // Less Than: empty reads as 0
        {"f1=7&o1=5&q1=0", {6}},                         // " -7x" reads as -7
        {"f1=7&o1=6&q1=2abc", {0, 1}},                   // the query's whole number too
        {"f1=5&o1=1&q1=sea&f2=10&o2=3&q2=france", {4}},  // every set box must hold
        {"f1=5&o1=1&q1=^(beach|sea)$", {1, 4, 5}},       // '|' kept in query texts
        {"f1=5&o1=1&q1=sea&r=1", {2, 3}},                // raw only (lowered extension)
        {"f1=5&o1=1&q1=sea&r=2", {4, 5}},                // others only
        {"f1=1&o1=1&q1=\\.(nef|cr2)$&r=0", {2, 3}},
        {"q1=&q2=x", {}},                            // f2 missing: field 0 fails
        {"f1=5&o1=7&q1=sea", {}},                    // operator out of range
        {"f1=48&o1=4&q1=x", {0, 1, 2, 3, 4, 5, 6}},  // field 47, the last one
        {"f1=49&o1=4&q1=x", {}},                     // beyond the record's fields
        {"f1=5&o1=1&q1=sea&f2=5&o2=9&q2=x", {}},     // any box no record can pass
        {"f1=5&o1=1&q1=sea&f2=49&o2=4&q2=x", {}},    // a later box beyond the fields
        {"f1=49&o1=1&q1=x&f2=10&o2=4&q2=spain", {}},
        {"f2=10&o2=4&q2=spain&f4=5&o4=1&q4=sea", {2, 3, 4}},  // comparisons and patterns
        {"f1=5&o1=1&q1=", {}},                                // no query text: nothing
        {"r=1", {}},                                          // a filter alone finds nothing
    };
    for (const auto& c : cases) {
        EXPECT_EQ(Found(c.query), c.found) << c.query;
    }
    // The pattern is lowered whole, escapes included: \W is searched as \w.
    EXPECT_EQ(Found("f1=5&o1=1&q1=%5CW").size(), 7u);
}

// Every letter is compared without regard to case on both sides, for patterns and for
// Equals; a text that is not valid UTF-8 is compared as its bytes, ASCII letters folded.
TEST_F(SearchTest, CaseFoldingCoversEveryLetter) {
    LoadRecords({
        // Zürichsee, ZÜRICHSEE, ΑΘΗΝΑ, Zürichsee in Latin-1
        /* 0 */ TaggedRecord("D:/Photos/a.jpg", "Z\xC3\xBCrichsee", ""),
        /* 1 */ TaggedRecord("D:/Photos/b.jpg", "Z\xC3\x9CRICHSEE", ""),
        /* 2 */ TaggedRecord("D:/Photos/c.jpg", "\xCE\x91\xCE\x98\xCE\x97\xCE\x9D\xCE\x91", ""),
        /* 3 */ TaggedRecord("D:/Photos/d.jpg", "Z\xFCrichsee", ""),
        /* 4 */ TaggedRecord("D:/Photos/e.jpg", "Zurichsee", ""),
    });
    const struct {
        std::string query;
        std::vector<int> found;
    } cases[] = {
        {"f1=5&o1=1&q1=z%C3%BCrichsee", {0, 1}},               // Matches
        {"f1=5&o1=1&q1=Z%C3%9Crichsee", {0, 1}},               // upper case in the query
        {"f1=5&o1=2&q1=z%C3%BCrichsee", {2, 3, 4}},            // Does Not Match
        {"f1=5&o1=3&q1=z%C3%BCrichsee", {0, 1}},               // Equals
        {"f1=5&o1=4&q1=z%C3%BCrichsee", {2, 3, 4}},            // Not Equal
        {"f1=5&o1=3&q1=%CE%B1%CE%B8%CE%B7%CE%BD%CE%B1", {2}},  // αθηνα
        {"f1=5&o1=1&q1=^z%5Cwrichsee$", {0, 1, 4}},            // \w takes any letter
        {"f1=5&o1=1&q1=z%FCrich", {3}},                        // bytes against bytes
        {"f1=5&o1=3&q1=z%FCrichsee", {3}},
        {"f1=5&o1=1&q1=z%DCrich", {}},        // no folding outside ASCII in bytes
        {"f1=5&o1=1&q1=rich", {0, 1, 3, 4}},  // a UTF-8 pattern on bytes
        {"f1=5&o1=3&q1=zurichsee", {4}},
        {"f1=5&o1=1&q1=%C5%BF", {0, 1, 4}},  // the long s folds with s, in ASCII texts too
    };
    for (const auto& c : cases) {
        EXPECT_EQ(Found(c.query), c.found) << c.query;
    }
}

TEST_F(SearchTest, RejectedPatternDropsItsBox) {
    LoadRecords({TaggedRecord("D:/Photos/a.jpg", "Sea", "")});
    tagHSCATALOGUE page;
    const std::string state = MapQuery(page, "c=s&f1=5&o1=1&q1=Sea(&f2=5&o2=1&q2=sea");
    DoSearch(page);
    EXPECT_EQ(page.Param("q1"), "** Error: Sea(");
    EXPECT_EQ(page.hits, 1);                                   // box 2 alone
    EXPECT_NE(state.find("q1=Sea(&amp;"), std::string::npos);  // the state keeps the request's
    WriteSearchForm(page);
    EXPECT_NE(page.response.find("<Query>** error: sea(</Query>\r\n"), std::string::npos);

    tagHSCATALOGUE alone;
    MapQuery(alone, "c=s&f1=5&o1=3&q1=(");
    DoSearch(alone);
    EXPECT_EQ(alone.hits, 0);
    EXPECT_EQ(alone.Param("q1"), "** Error: (");
}

TEST_F(SearchTest, HitsCountBeyondTheThousandShown) {
    std::vector<std::string> records;
    for (int i = 0; i < 2600; ++i) {
        records.push_back(TaggedRecord("D:/Photos/" + std::to_string(10000 + i) + ".jpg",
                                       i % 26 == 25 ? "other" : "beach", ""));
    }
    LoadRecords(records);
    int hits = 0;
    const std::vector<int> found = Found("f1=5&o1=3&q1=beach", &hits);
    EXPECT_EQ(hits, 2500);
    ASSERT_EQ(found.size(), 1000u);
    EXPECT_EQ(found[0], 0);
    EXPECT_EQ(found[999], 1038);  // catalogue order, skipping every 26th record
}

TEST_F(SearchTest, PatternLimitCountsAsNoMatch) {
    LoadRecords({TaggedRecord("D:/Photos/a.jpg", std::string(40, 'a') + "!", ""),
                 TaggedRecord("D:/Photos/b.jpg", "aaa", "")});
    const PatternLimits saved = SearchPatternLimits;
    SearchPatternLimits.match = 10'000;
    SearchPatternLimits.depth = 1'000;
    // Catastrophic backtracking on record 0 hits the limit: neither Matches nor Does Not Match
    // holds there; record 1 is decided normally.
    EXPECT_EQ(Found("f1=5&o1=1&q1=^(a|aa)*$"), std::vector<int>({1}));
    EXPECT_EQ(Found("f1=5&o1=2&q1=^(a|aa)*$"), std::vector<int>({}));
    SearchPatternLimits = saved;
    EXPECT_EQ(Found("f1=5&o1=1&q1=^(a|a)*!"), std::vector<int>({0}));
}

// A pattern that backtracks for the whole match limit on every record: the search ends at its
// time limit with the records found until then, and the form says it was cut short.
TEST_F(SearchTest, CostlyPatternOverALargeCatalogueIsCutShort) {
    const std::string title(60, 'a');  // long enough to start the backtracking, no digit
    std::vector<std::string> records;
    records.push_back(TaggedRecord("D:/Photos/0.jpg", std::string(40, '7'), ""));
    for (int i = 1; i < 100'000; ++i) {
        records.push_back(TaggedRecord("D:/Photos/" + std::to_string(i) + ".jpg", title, ""));
    }
    LoadRecords(records);
    // The limit is 2 s; the bound leaves room for a loaded machine.
    for (const char* query :
         {"c=s&f1=5&o1=1&q1=(.%2B)%2B%5Cd{40}", "c=s&f1=5&o1=1&q1=^%5Cd{40}|(.%2B)%2B%5Cd{40}"}) {
        const auto started = std::chrono::steady_clock::now();
        const std::string page = Page(query);
        EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(15)) << query;
        EXPECT_NE(page.find("<CutShort>"), std::string::npos) << query;
    }
    // What was found before the limit is listed.
    const std::string page = Page("c=s&f1=5&o1=1&q1=^%5Cd{40}|(.%2B)%2B%5Cd{40}");
    EXPECT_NE(page.find("<Hits>1</Hits>"), std::string::npos);
    EXPECT_NE(page.find("<File Name=\"0.jpg\""), std::string::npos);

    // A search that ends in time says nothing of the kind.
    const std::string quick = Page("c=s&f1=5&o1=1&q1=^a%2B$");
    EXPECT_EQ(quick.find("<CutShort>"), std::string::npos);
    EXPECT_NE(quick.find("<Hits>99999</Hits>"), std::string::npos);
}

// A search that stops because its client has gone says so like one that ran out of time.
TEST_F(SearchTest, SearchStoppedForAGoneClientIsCutShort) {
    std::vector<std::string> records;
    for (int i = 0; i < 100'000; ++i)
        records.push_back(
            TaggedRecord("D:/Photos/" + std::to_string(i) + ".jpg", std::string(60, 'a'), ""));
    LoadRecords(records);
    tagHSCATALOGUE page;
    MapQuery(page, "c=s&f1=5&o1=1&q1=(.%2B)%2B%5Cd{40}");
    page.clientGone = [] { return true; };
    DoSearch(page);
    EXPECT_TRUE(page.cutShort);
}

TEST_F(SearchTest, SearchForm) {
    tagHSCATALOGUE page;
    MapQuery(page, "c=s&f1=&o1=2&q1=A<B&q3=X&r=");
    WriteSearchForm(page);
    std::string lists;
    for (size_t k = 1; k < SearchFields.size(); ++k) {
        lists += "<Field Key=\"" + std::to_string(k) + "\" Value=\"" + SearchFields[k] + "\"/>\r\n";
    }
    lists +=
        "<Operator Key=\"1\" Value=\"Matches\"/>\r\n"
        "<Operator Key=\"2\" Value=\"Does Not Match\"/>\r\n"
        "<Operator Key=\"3\" Value=\"Equals\"/>\r\n"
        "<Operator Key=\"4\" Value=\"Not Equal\"/>\r\n"
        "<Operator Key=\"5\" Value=\"Less Than\"/>\r\n"
        "<Operator Key=\"6\" Value=\"Greater Than\"/>\r\n";
    ASSERT_EQ(SearchFields.size(), 39u);
    EXPECT_EQ(SearchFields[5], "Title");
    const auto box = [&](int i, const std::string& field, const std::string& op,
                         const std::string& query) {
        const std::string name = "Box" + std::to_string(i);
        return "<" + name + ">\r\n" + lists + "<FieldSelected>" + field + "</FieldSelected>\r\n" +
               "<OperatorSelected>" + op + "</OperatorSelected>\r\n<Query>" + query +
               "</Query>\r\n</" + name + ">\r\n";
    };
    EXPECT_EQ(page.response, "<Owner>Ann</Owner>\r\n" + box(1, "", "2", "a&lt;b") +
                                 box(2, "5", "", "") + box(3, "6", "", "x") + box(4, "7", "", "") +
                                 "<Box5>\r\n<RAWJPG>0</RAWJPG>\r\n</Box5>\r\n");
}

}  // namespace
}  // namespace lum
