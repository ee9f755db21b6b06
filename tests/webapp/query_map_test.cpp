// Tests of the query map and the state cookie: pairs, decoding, the state text, the cookie
// restore, and values that must come back unchanged through links and the cookie.
#include "webapp/query_map.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <map>

#include "core/web.h"
#include "tests/webapp/page_fixture.h"
#include "webapp/page_text.h"

namespace lum {
namespace {

using test::PageTest;

class QueryMapTest : public PageTest {};

TEST_F(QueryMapTest, PairsOfTheQuery) {
    const struct {
        std::string query;
        std::map<std::string, std::string> params;  // besides the state keys, which are ""
    } cases[] = {
        {"c=s&f1=6&o1=1&q1=Beach|Sea", {{"c", "s"}, {"f1", "6"}, {"o1", "1"}, {"q1", "Beach|Sea"}}},
        {"D=2010%2FMay%2F&x=a|b", {{"d", "2010/May/"}, {"x", "a$b"}}},
        {"q2=a+b%2Bc", {{"q2", "a b+c"}}},
        {"file=x=y", {{"file", "x=y"}}},          // split at the first '='
        {"lonely", {{"", "lonely"}}},             // no '=': empty name
        {"&c=v", {{"", ""}, {"c", "v"}}},         // a leading '&' gives one empty pair
        {"c=v&&&n=3", {{"c", "v"}, {"n", "3"}}},  // a run of '&' separates like one
        {"c=v&c=s", {{"c", "s"}}},                // the later pair wins
        {"Q1=A|B&hl=x|y", {{"q1", "A|B"}, {"hl", "x$y"}}},
        {"d=%41%4", {{"d", "A%4"}}},
    };
    for (const auto& c : cases) {
        tagHSCATALOGUE page;
        MapQuery(page, c.query);
        std::map<std::string, std::string> got(page.params.begin(), page.params.end());
        std::map<std::string, std::string> want = c.params;
        for (const char* key : {"c", "d", "f1", "f2", "f3", "f4", "o1", "o2", "o3", "o4", "q1",
                                "q2", "q3", "q4", "r"}) {
            want.try_emplace(key, "");
        }
        EXPECT_EQ(got, want) << c.query;
        EXPECT_EQ(page.folder, want["d"]) << c.query;
        EXPECT_EQ(page.folderPath, "D:/Photos/" + want["d"]) << c.query;
    }
}

TEST_F(QueryMapTest, StateText) {
    const struct {
        std::string query;
        std::string state;
    } cases[] = {
        {"c=s&f1=6&o1=1&q1=Beach|Sea",
         "c=s&amp;d=&amp;f1=6&amp;f2=&amp;f3=&amp;f4=&amp;o1=1&amp;o2=&amp;o3=&amp;o4=&amp;"
         "q1=Beach|Sea&amp;q2=&amp;q3=&amp;q4=&amp;r="},
        {"", State("", "")},
        {"n=5&file=x", State("", "")},  // only the 15 state keys
        {"d=a%3Cb%26c/", State("", "a%3Cb%26c/")},
        // Escaped beyond the five XML characters, so they come back unchanged.
        {"d=a%2Bb/", State("", "a%2Bb/")},
        {"d=50%25+off/", State("", "50%25 off/")},
        {"d=%23x%3By%5C/", State("", "%23x%3By%5C/")},
        {"d=tab%09cr%0D/", State("", "tab%09cr%0D/")},
        {"d=%C3%A9t%C3%A9/", State("", "\xC3\xA9t\xC3\xA9/")},  // valid UTF-8 stays
        {"d=%E9t%E9/", State("", "%E9t%E9/")},                  // Latin-1 bytes are escaped
    };
    for (const auto& c : cases) {
        tagHSCATALOGUE page;
        EXPECT_EQ(MapQuery(page, c.query), c.state) << c.query;
    }
}

// A value must survive both roads back to the server: a link the browser follows (where '+'
// reads as a blank and %XX is decoded) and the cookie (the state read back from the page).
TEST_F(QueryMapTest, ValuesComeBackUnchanged) {
    const std::string values[] = {
        "a+b/",
        "50% off/",
        "x#y/",
        "a;b/",
        "a&b<c>\"'\\/",
        "tab\there/",
        "\xC3\xA9t\xC3\xA9/",
        "\xE9t\xE9/",
        "%41/",
        "plain/",
        "",
        "x=y/",
        "q|r/",
    };
    for (const std::string& value : values) {
        const std::string expected = [&] {
            std::string v = value;
            std::replace(v.begin(), v.end(), '|', '$');
            return v;
        }();
        tagHSCATALOGUE viaLink;
        MapQuery(viaLink, "d=" + LinkEscape(value));
        EXPECT_EQ(viaLink.Param("d"), expected) << value;

        tagHSCATALOGUE first;
        std::string state = MapQuery(first, "c=v&d=" + LinkEscape(value));
        // Read back from the XML: "&amp;" is '&'.
        for (size_t at; (at = state.find("&amp;")) != std::string::npos;) state.replace(at, 5, "&");
        tagHSCATALOGUE second;
        MapQuery(second, "c=t");
        const std::string cookie = "LUM=" + state;
        MapCookie(second, {"/lum", "c=t", cookie});
        EXPECT_EQ(second.Param("d"), expected) << value;
        EXPECT_EQ(second.folder, expected) << value;
        EXPECT_EQ(second.Param("c"), "t");
    }
}

TEST_F(QueryMapTest, CookieRestore) {
    const struct {
        std::string query;
        std::string cookie;
        bool result;
        std::map<std::string, std::string> expect;
        bool errorPage;
    } cases[] = {
        {"c=v&n=3",
         "theme=dark; LUM=c=s&d=2010/&q1=beach",
         true,
         {{"c", "v"}, {"n", "3"}, {"d", "2010/"}, {"q1", "beach"}},
         false},
        {"c=v", "LUM=d=a/; x=1; LUM=d=b/&q2=x", true, {{"d", "b/"}, {"q2", "x"}}, false},
        {"c=v&d=mine/", "lum=d=a/&q1=x", false, {{"d", "mine/"}, {"q1", ""}}, true},
        {"c=v&d=mine/", "", false, {{"d", "mine/"}}, true},
        {"c=v", "LUM=", false, {{"c", "v"}}, true},
        {"c=r", "LUM=c=e&d=", false, {{"c", "e"}}, false},
        {"c=r", "LUM=d=2010/", false, {{"c", "r"}, {"d", "2010/"}}, false},
        {"c=v", "  LUM=d=x/&q4=+&r=0 ;other=2", true, {{"d", "x/"}, {"q4", " "}}, false},
        {"c=v", "LUM=d=a|b/&q1=a|b", true, {{"d", "a$b/"}, {"q1", "a|b"}}, false},
    };
    for (const auto& c : cases) {
        tagHSCATALOGUE page;
        MapQuery(page, c.query);
        const PageRequest request{"/lum", c.query, c.cookie};
        EXPECT_EQ(MapCookie(page, request), c.result) << c.cookie;
        for (const auto& [key, value] : c.expect) {
            EXPECT_EQ(page.Param(key), value) << c.cookie << " key " << key;
        }
        EXPECT_EQ(page.folder, page.Param("d"));
        EXPECT_EQ(page.response.find("No Valid Cookie found at MapCookie") != std::string::npos,
                  c.errorPage)
            << c.cookie;
        // The cookie text is only read: a second restore gives the same state.
        tagHSCATALOGUE again = page;
        MapCookie(again, request);
        EXPECT_EQ(again.params, page.params) << c.cookie;
    }
}

TEST(StateCookieValueTest, Cases) {
    const struct {
        std::string cookie;
        std::string value;
    } cases[] = {
        {"LUM=c=s&d=x/", "c=s&d=x/"},
        {"a=1;LUM=v1 ; LUM=v2", "v2"},
        {"lum=x", ""},
        {"LUMX=x", ""},
        {"LUM", ""},
        {"", ""},
        {" \tLUM=a=b=c\t", "a=b=c"},
    };
    for (const auto& c : cases) EXPECT_EQ(StateCookieValue(c.cookie), c.value) << c.cookie;
}

}  // namespace
}  // namespace lum
