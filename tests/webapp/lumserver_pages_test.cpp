// The catalogue pages served by the real LumServer over a catalogue that `Lumora scan` wrote
// for a generated collection, and the rebuild status leading the server to the new catalogue.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "core/catalogue.h"
#include "core/status_file.h"
#include "platform/file.h"
#include "tests/support/fixtures.h"
#include "tests/support/program_harness.h"

namespace lum {
namespace {

// The head lines every catalogue page ends with: no other page may frame it.
constexpr const char* kFrameLines =
    "\r\nX-Frame-Options: DENY\r\nContent-Security-Policy: frame-ancestors 'none'";

namespace fs = std::filesystem;
using test::GetReply;
using test::HttpGet;
using test::RunningProgram;
using test::TempAppFolder;

const char kKeywordSearch[] = "/lum?c=s&f1=6&o1=1&q1=";

class LumServerPagesTest : public ::testing::Test {
protected:
    void SetUp() override {
        if (test::BuiltProgram("LumServer").empty() || test::BuiltProgram("Lumora").empty())
            GTEST_SKIP() << "this build has no LumServer or Lumora";
        app_.WriteConfig("extensions    jpg, jpeg, png, tif, tiff\nowner         Test Owner\n");
        ASSERT_EQ(fixtures::MakeDemoCollection(app_.Path("images").string(), 24, 5), 24);
        ASSERT_NO_FATAL_FAILURE(test::ScanAppFolder(app_));
    }

    void TearDown() override {
        if (server_.Running()) {
            server_.Signal(SIGTERM);
            EXPECT_TRUE(server_.WaitForExit()) << server_.Output();
        }
    }

    // The scan left "rebuilt": until the server has taken the new catalogue (the status back
    // to idle), pages may be the Wait page.
    void StartServer() { ASSERT_NO_FATAL_FAILURE(StartServing(app_, server_)); }

    GetReply Get(const std::string& target) { return HttpGet(app_.Port(), target); }
    // With further head lines, each ending in "\r\n".
    GetReply Get(const std::string& target, const std::string& headLines) {
        return HttpGet(app_.Port(), target, std::chrono::milliseconds(30000), headLines);
    }

    // The records of database.dat, each split into its fields.
    std::vector<std::vector<std::string>> Records() {
        std::vector<std::vector<std::string>> out;
        const std::string content = app_.ReadFile(kDatabaseFileName);
        VisitCatalogueSlots(content, [&](std::string_view slot) {
            std::vector<std::string> fields(1);
            for (char c : slot) {
                if (c == '|')
                    fields.emplace_back();
                else
                    fields.back() += c;
            }
            out.push_back(fields);
        });
        return out;
    }

    int KeywordCount(const std::string& word) {
        int count = 0;
        for (const auto& fields : Records())
            if (fields.size() > 5 && fields[5].find(word) != std::string::npos) ++count;
        return count;
    }

    static std::string HitsElement(int hits) { return "<Hits>" + std::to_string(hits) + "</Hits>"; }

    TempAppFolder app_{"lum-pages"};
    RunningProgram server_;
};

TEST_F(LumServerPagesTest, PagesOfTheScannedCatalogue) {
    StartServer();
    const GetReply root = Get("/lum");
    EXPECT_EQ(root.head, std::string("HTTP/1.0 200 OK\r\nContent-Type: text/xml\r\nCache-Control: no-store") + kFrameLines);
    EXPECT_NE(root.body.find("href=\"Browse.xsl\""), std::string::npos);
    EXPECT_EQ(Get("/").body, root.body);
    // Every year folder of the collection, with its link.
    int years = 0;
    for (const auto& entry : fs::directory_iterator(app_.Path("images"))) {
        const std::string name = entry.path().filename().string() + "/";
        EXPECT_NE(root.body.find("<Folder Name=\"" + name + "\"  Link=\"/lum?d=" + name + "\""),
                  std::string::npos)
            << name << "\n"
            << root.body;
        ++years;
    }
    EXPECT_GT(years, 0);

    // A search from the form's keys counts what the catalogue holds.
    for (const std::string word : {"beach", "snow", "sunset"}) {
        const GetReply search = Get(kKeywordSearch + word);
        EXPECT_NE(search.body.find(HitsElement(KeywordCount(word))), std::string::npos)
            << word << "\n"
            << search.body;
    }

    // The pages' own files.
    for (const std::string file : {"/Browse.xsl", "/Search.xsl", "/View.xsl", "/common/lum.js",
                                   "/common/lum.css", "/common/folder.gif"}) {
        EXPECT_EQ(Get(file).status, 200) << file;
    }
}

TEST_F(LumServerPagesTest, RebuildStatusLeadsToTheNewCatalogue) {
    StartServer();
    const std::string status = app_.Path(kStatusFileName).string();
    EXPECT_NE(Get(std::string(kKeywordSearch) + "zebra").body.find(HitsElement(0)),
              std::string::npos);

    // A rebuild under way: catalogue requests get the Wait page, until the status says idle.
    // The cataloguer that rebuilds holds its guard.
    FileLock cataloguer(app_.Path(kCataloguerGuardFileName).string(), FileLock::Wait::DontBlock);
    ASSERT_TRUE(cataloguer.Held());
    ASSERT_TRUE(WriteStatus(StatusRebuilding, status));
    EXPECT_TRUE(server_.WaitFor(
        [&] { return Get("/lum").body.find("href=\"Wait.xsl\"") != std::string::npos; }));
    EXPECT_NE(Get("/lum?c=s&q1=x").body.find("<Wait>"), std::string::npos);
    ASSERT_TRUE(WriteStatus(StatusIdle, status));
    cataloguer.Release();
    EXPECT_TRUE(server_.WaitFor(
        [&] { return Get("/lum").body.find("href=\"Browse.xsl\"") != std::string::npos; }));

    // New photos and a rescan: the scan reports the rebuilt catalogue, the server sets the
    // status back to idle and serves the new records.
    const std::string zoo = app_.Path("images/2031/2031-01/Zoo Day").string();
    ASSERT_TRUE(fixtures::MakeFolders(zoo));
    for (int i = 0; i < 3; ++i) {
        const std::string photo = zoo + "/ZOO_" + std::to_string(i) + ".jpg";
        ASSERT_TRUE(fixtures::WriteJpeg(photo, 32, 24, static_cast<uint32_t>(100 + i)));
        ASSERT_TRUE(fixtures::AddTags(
            photo, fixtures::ImageTags()
                       .Iptc("Iptc.Application2.Headline", "Zoo " + std::to_string(i))
                       .Iptc("Iptc.Application2.Keywords", "zebra")));
    }
    ASSERT_NO_FATAL_FAILURE(test::ScanAppFolder(app_));
    ASSERT_EQ(KeywordCount("zebra"), 3);
    EXPECT_TRUE(server_.WaitFor([&] {
        return Get(std::string(kKeywordSearch) + "zebra").body.find(HitsElement(3)) !=
               std::string::npos;
    })) << server_.Output();
    int value = -1;
    EXPECT_TRUE(ReadStatus(value, status));
    EXPECT_EQ(value, StatusIdle);
    const GetReply root = Get("/lum");
    EXPECT_NE(root.body.find("<Folder Name=\"2031/\""), std::string::npos) << root.body;
    const GetReply folder = Get("/lum?d=2031/2031-01/Zoo%20Day/");
    EXPECT_NE(folder.body.find(HitsElement(3)), std::string::npos) << folder.body;
    EXPECT_TRUE(server_.Running());
}

// Chromium's Accept on a page navigation.
const char kNavigation[] =
    "Accept: text/html,application/xhtml+xml,application/xml;q=0.9,image/avif,image/webp,"
    "image/apng,*/*;q=0.8,application/signed-exchange;v=b3;q=0.7\r\n";
const char kSearchCookie[] =
    "Cookie: LUM=c=s&d=&f1=6&f2=&f3=&f4=&o1=1&o2=&o3=&o4=&q1=beach&q2=&q3=&q4=&r=0\r\n";

TEST_F(LumServerPagesTest, BrowsersGetHtmlOtherClientsTheXmlPage) {
    StartServer();
    struct Case {
        std::string target;
        const char* page;  // the data-page of the HTML
    };
    const std::vector<Case> cases = {
        {"/lum", "browse"},
        {"/", "browse"},
        {"/lum?d=2031/", "browse"},
        {std::string(kKeywordSearch) + "beach", "search"},
        {"/lum?c=s&f1=6&o1=1&q1=(beach", "search"},
        {"/lum?c=e", "untagged"},
        {"/lum?c=v&n=1", "view"},
        {"/lum?c=t", "tag"},
        {"/lum?c=u", "update"},
        {"/lum?c=c", "compare"},
        {"/lum?c=r", "search"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.target);
        const GetReply plain = Get(c.target, kSearchCookie);
        ASSERT_EQ(plain.head, std::string("HTTP/1.0 200 OK\r\nContent-Type: text/xml\r\nCache-Control: no-store") + kFrameLines);
        // Anything but a text/html listing gets the XML page, byte for byte.
        for (const char* accept : {"Accept: */*\r\n", "Accept: application/xml\r\n",
                                   "Accept: text/xml, text/*\r\n", "Accept: text/html;q=0\r\n"}) {
            const GetReply xml = Get(c.target, std::string(kSearchCookie) + accept);
            EXPECT_EQ(xml.head, plain.head) << accept;
            EXPECT_EQ(xml.body, plain.body) << accept;
        }
        const GetReply html = Get(c.target, std::string(kSearchCookie) + kNavigation);
        EXPECT_EQ(html.head,
                  std::string("HTTP/1.0 200 OK\r\nContent-Type: text/html; charset=utf-8\r\nVary: Accept\r\n"
                              "Cache-Control: no-store") +
                      kFrameLines);
        EXPECT_EQ(html.body.rfind("<!DOCTYPE html>", 0), 0u) << html.body.substr(0, 200);
        EXPECT_NE(html.body.find(std::string("<body data-page=\"") + c.page + "\""),
                  std::string::npos)
            << html.body;
        EXPECT_NE(html.body.find("<script src=\"/common/lum.js\"></script>"), std::string::npos);
        EXPECT_NE(html.body.find("</html>"), std::string::npos);
        EXPECT_EQ(html.body.find("<?xml"), std::string::npos);
    }
    // The search's hits are listed in the HTML as in the XML.
    const GetReply search = Get(std::string(kKeywordSearch) + "beach", kNavigation);
    size_t tiles = 0;
    for (size_t at = search.body.find("class=\"tile\""); at != std::string::npos;
         at = search.body.find("class=\"tile\"", at + 1)) {
        ++tiles;
    }
    EXPECT_EQ(static_cast<int>(tiles), KeywordCount("beach"));

    // The Wait page while the catalogue is rebuilt: a cataloguer holds its guard meanwhile.
    FileLock cataloguer(app_.Path(kCataloguerGuardFileName).string(), FileLock::Wait::DontBlock);
    ASSERT_TRUE(cataloguer.Held());
    ASSERT_TRUE(WriteStatus(StatusRebuilding, app_.Path(kStatusFileName).string()));
    EXPECT_TRUE(server_.WaitFor([&] {
        return Get("/lum", kNavigation).body.find("data-page=\"wait\"") != std::string::npos;
    }));
}

TEST_F(LumServerPagesTest, ChangedAndBrokenStylesheetsAndTheBrowserSetting) {
    StartServer();
    const std::string original = app_.ReadFile("www/Untagged.xsl");
    const std::string xml = Get("/lum?c=e").body;
    EXPECT_NE(Get("/lum?c=e", kNavigation).body.find("Folders with untagged images"),
              std::string::npos);

    // An edited stylesheet is used from the next page on.
    std::string edited = original;
    const std::string heading = "Folders with untagged images";
    edited.replace(edited.find(heading), heading.size(), "Still to tag");
    app_.WriteFile("www/Untagged.xsl", edited);
    EXPECT_NE(Get("/lum?c=e", kNavigation).body.find("Still to tag"), std::string::npos);

    // A broken one answers 500, never half a page, and is logged once; XML pages go on.
    app_.WriteFile("www/Untagged.xsl", original.substr(0, original.size() / 2));
    for (int i = 0; i < 3; ++i) {
        const GetReply broken = Get("/lum?c=e", kNavigation);
        EXPECT_EQ(broken.status, 500);
        EXPECT_EQ(broken.body.find("Untagged"), std::string::npos) << broken.body;
    }
    EXPECT_EQ(Get("/lum?c=e").body, xml);
    EXPECT_EQ(Get("/lum", kNavigation).status, 200);
    // The log's lines are written by a thread of their own: wait for the report.
    EXPECT_TRUE(server_.WaitFor([this] {
        return app_.ReadFile("logs/server.log").find("Untagged.xsl does not parse") !=
               std::string::npos;
    }));
    const std::string log = app_.ReadFile("logs/server.log");
    size_t reports = 0;
    for (size_t at = log.find("Untagged.xsl does not parse"); at != std::string::npos;
         at = log.find("Untagged.xsl does not parse", at + 1)) {
        ++reports;
    }
    EXPECT_EQ(reports, 1u) << log;

    app_.WriteFile("www/Untagged.xsl", original);
    EXPECT_EQ(Get("/lum?c=e", kNavigation).status, 200);

    // pagetransform browser: the XML page for everyone, as the browser applies the stylesheet.
    server_.Signal(SIGTERM);
    ASSERT_TRUE(server_.WaitForExit()) << server_.Output();
    app_.WriteConfig(
        "extensions    jpg, jpeg, png, tif, tiff\nowner         Test Owner\n"
        "pagetransform Browser\n");
    StartServer();
    const GetReply navigation = Get("/lum?c=e", kNavigation);
    EXPECT_EQ(navigation.head, std::string("HTTP/1.0 200 OK\r\nContent-Type: text/xml\r\nCache-Control: no-store") + kFrameLines);
    EXPECT_EQ(navigation.body, xml);
}

}  // namespace
}  // namespace lum
