// Runs the web files' stylesheets (www/*.xsl) over real pages with xsltproc: every page kind
// must transform, the server's own transform must give the same bytes, and the pieces the
// scripts rely on (stored state, links, form state) must come out right.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>
#include <vector>

#include "core/datafiles.h"
#include "tests/support/test_util.h"
#include "tests/webapp/page_fixture.h"
#include "webapp/page_transform.h"

extern char** environ;

namespace lum {
namespace {

using test::PageTest;
using test::TaggedRecord;

constexpr const char* kXsltproc = "/usr/bin/xsltproc";

// Runs xsltproc on the page with its stylesheet; the HTML it wrote, or "" when it failed.
std::string Transform(const std::filesystem::path& folder, const std::string& stylesheet,
                      const std::string& xml) {
    const std::filesystem::path input = folder / "page.xml";
    const std::filesystem::path output = folder / "page.html";
    {
        std::ofstream file(input, std::ios::binary | std::ios::trunc);
        file << xml;
    }
    std::filesystem::remove(output);
    const std::string sheet = std::string(LUM_SOURCE_DIR) + "/www/" + stylesheet;
    std::vector<std::string> args = {kXsltproc,       "--nonet", "-o",
                                     output.string(), sheet,     input.string()};
    std::vector<char*> argv;
    for (std::string& arg : args) argv.push_back(arg.data());
    argv.push_back(nullptr);
    pid_t pid = 0;
    if (posix_spawn(&pid, kXsltproc, nullptr, nullptr, argv.data(), environ) != 0) return "";
    int status = 0;
    if (waitpid(pid, &status, 0) != pid || !WIFEXITED(status) || WEXITSTATUS(status) != 0) {
        return "";
    }
    return test::ReadFileBytes(output);
}

class StylesheetTest : public PageTest {
protected:
    void SetUp() override {
        PageTest::SetUp();
        ASSERT_EQ(access(kXsltproc, X_OK), 0) << "xsltproc is needed (scripts/setup.sh)";
        LoadRecords({TaggedRecord("D:/Photos/2010/a&b \"1\".jpg", "Sea <view>", "sun,sea", "3"),
                     TaggedRecord("D:/Photos/2010/c.nef", "Forum", "", ""),
                     TaggedRecord("D:/Photos/2011/d.jpg", "", "", ""),
                     TaggedRecord("D:/Photos/x+y #1/e.jpg", "", "", "")});
        std::lock_guard<std::mutex> lock(HistoryLock);
        TitleHistory = {"Sea <view>"};
        PlaceHistory = {"Paris|IDF|France"};
        KeyphraseHistory = {"sea,sun"};
        TagHistory = {"Sea|Sea,Sun|Paris|IDF|France"};
    }

    // xsltproc's HTML of the page; the server's own transform must give the same bytes.
    std::string Html(const std::string& stylesheet, const std::string& query,
                     const std::string& cookie = "") {
        const std::string answer = Page(query, cookie);
        const std::string xml = answer.substr(answer.find("\r\n\r\n") + 4);
        const std::string html = Transform(scratch_dir_.path(), stylesheet, xml);
        std::string served;
        std::string error;
        EXPECT_EQ(TransformPage(xml, std::string(LUM_SOURCE_DIR) + "/www", stylesheet, served,
                                error),
                  PageTransformResult::kDone)
            << stylesheet << ": " << error;
        EXPECT_EQ(served, html) << stylesheet << " " << query;
        return html;
    }

    test::ScopedTempDir scratch_dir_{"webapp_xsl"};
};

TEST_F(StylesheetTest, EveryPageTransforms) {
    const struct {
        const char* stylesheet;
        const char* query;
        const char* cookie;
        const char* expect;
    } cases[] = {
        // The HTML output escapes blanks and quotes in links, and keeps '%' escapes as they are.
        {"Browse.xsl", "", "", "href=\"/lum?d=x%2By%20%231/\""},
        {"Browse.xsl", "d=2010/", "", "src=\"/thumbs/2010/a&amp;b%20%221%22.jpg.jpg\""},
        {"Search.xsl", "c=s&f1=5&o1=1&q1=sea", "", "<div class=\"caption\">Sea &lt;view&gt;</div>"},
        {"Untagged.xsl", "c=e", "", "href=\"/lum?d=2010/\""},
        {"View.xsl", "c=v&n=1", "LUM=d=2010/", "data-file=\"D:/Photos/2010/c.nef\""},
        {"Tag.xsl", "c=t", "LUM=d=2010/", "name=\"hl\""},
        // The browser itself holds the ranking to what IPTC Urgency can store.
        {"Tag.xsl", "c=t", "LUM=d=2010/", "pattern=\"[0-9]?\""},
        {"Update.xsl", "c=u", "LUM=d=2010/", "Sea &lt;view&gt;"},
        {"Compare.xsl", "c=c", "LUM=d=2010/", "/thumbs/2010/c.nef.jpg"},
    };
    for (const auto& c : cases) {
        const std::string html = Html(c.stylesheet, c.query, c.cookie);
        ASSERT_FALSE(html.empty()) << c.stylesheet << " " << c.query;
        EXPECT_NE(html.find("<script src=\"/common/lum.js\">"), std::string::npos) << c.query;
        EXPECT_NE(html.find(c.expect), std::string::npos) << c.stylesheet << " " << c.query;
    }
    CatalogueBusy = 1;
    const std::string wait = Html("Wait.xsl", "");
    CatalogueBusy = 0;
    EXPECT_NE(wait.find("data-page=\"wait\""), std::string::npos);
}

// Browse and Search pages store their state in the cookie; the record pages must not, or the
// selection a search made would be lost on the first View page.
TEST_F(StylesheetTest, StateIsStoredByBrowseAndSearchOnly) {
    const std::string browse = Html("Browse.xsl", "d=a%2Bb%23/");
    EXPECT_NE(browse.find("data-store-state=\"c=&amp;d=a%2Bb%23/&amp;f1=&amp;"), std::string::npos);
    const std::string search = Html("Search.xsl", "c=s&f1=5&o1=1&q1=sea");
    EXPECT_NE(search.find("data-store-state=\"c=s&amp;d=&amp;f1=5&amp;"), std::string::npos);
    for (const char* sheet : {"View.xsl", "Tag.xsl", "Update.xsl", "Compare.xsl"}) {
        const std::string c = std::string(1, static_cast<char>(std::tolower(sheet[0])));
        const std::string html = Html(sheet, "c=" + c, "LUM=d=2010/");
        ASSERT_FALSE(html.empty()) << sheet;
        EXPECT_EQ(html.find("data-store-state"), std::string::npos) << sheet;
    }
}

TEST_F(StylesheetTest, SearchFormKeepsItsState) {
    const std::string html = Html("Search.xsl", "c=s&f1=10&o1=4&q1=X(&f2=6&r=2");
    EXPECT_NE(html.find("<option value=\"10\" selected>Country</option>"), std::string::npos);
    EXPECT_NE(html.find("<option value=\"4\" selected>Not Equal</option>"), std::string::npos);
    EXPECT_NE(html.find("value=\"x(\""), std::string::npos);
    EXPECT_NE(html.find("class=\"error\""), std::string::npos);
    EXPECT_NE(html.find("<option value=\"7\" selected>Ranking</option>"), std::string::npos);
    EXPECT_NE(html.find("name=\"r\" value=\"2\" checked"), std::string::npos);
}

// The caption of a thumbnail is the image's title, else its file name.
TEST_F(StylesheetTest, CaptionsAreTitlesElseFileNames) {
    const std::string html = Html("Browse.xsl", "d=2010/");
    EXPECT_NE(html.find("<div class=\"caption\">Sea &lt;view&gt;</div>"), std::string::npos)
        << html;
    EXPECT_NE(html.find("<div class=\"caption\">Forum</div>"), std::string::npos) << html;
    const std::string untitled = Html("Browse.xsl", "d=2011/");
    EXPECT_NE(untitled.find("<div class=\"caption\">d.jpg</div>"), std::string::npos) << untitled;
}

// A word typed into a fresh form searches the title; a text without a field says so; a
// rejected pattern is shown once, as typed, with words beside its box.
TEST_F(StylesheetTest, SearchFormGuidesTheUser) {
    const std::string fresh = Html("Search.xsl", "c=s");
    const size_t box1 = fresh.find("name=\"f1\"");
    const size_t box2 = fresh.find("name=\"f2\"");
    ASSERT_NE(box2, std::string::npos);
    EXPECT_NE(fresh.substr(box1, box2 - box1).find("<option value=\"5\" selected>Title</option>"),
              std::string::npos)
        << fresh;
    EXPECT_EQ(fresh.find("box-note"), std::string::npos);

    const std::string unchosen = Html("Search.xsl", "c=s&q1=beach");
    EXPECT_NE(unchosen.find("<option value=\"\">Choose a field</option>"), std::string::npos);
    EXPECT_EQ(
        unchosen.substr(0, unchosen.find("name=\"f2\"")).find("<option value=\"5\" selected>"),
        std::string::npos);
    EXPECT_NE(unchosen.find("Choose a field for this text"), std::string::npos) << unchosen;

    // Searching again with what the form shows keeps one marker, not "** error: ** error:".
    for (const char* query : {"c=s&f1=6&o1=1&q1=(beach", "c=s&f1=6&o1=1&q1=%28beach"}) {
        const std::string bad = Html("Search.xsl", query);
        EXPECT_NE(bad.find("name=\"q1\" value=\"(beach\""), std::string::npos) << bad;
        EXPECT_EQ(bad.find("** error"), std::string::npos) << bad;
        const size_t note = bad.find("not a valid pattern");
        ASSERT_NE(note, std::string::npos);
        EXPECT_EQ(bad.find("not a valid pattern", note + 1), std::string::npos);
    }
}

}  // namespace
}  // namespace lum
