// Tests of the page dispatcher and frame: page kinds, the Wait page, text answers, the
// restore with c=r, the error page of the selection step, XML text and the catalogue lock.
#include "webapp/page.h"

#include <gtest/gtest.h>

#include <atomic>
#include <shared_mutex>
#include <thread>
#include <vector>

#include "core/catalogue.h"
#include "core/config.h"
#include "tests/webapp/page_fixture.h"

namespace lum {
namespace {

using test::MakeRecord;
using test::PageTest;
using test::TaggedRecord;

class DispatcherTest : public PageTest {
protected:
    void SetUp() override {
        PageTest::SetUp();
        LoadRecords({TaggedRecord("D:/Photos/a.jpg", "Beach", "sun"),
                     TaggedRecord("D:/Photos/2010/b.jpg", "Sea", "")});
    }
};

const char kRootBrowseBody[] =
    "<Owner>Ann</Owner>\r\n"
    "<Listing>Root/</Listing>\r\n"
    "<Folders>\r\n"
    "<Folder Name=\"2010/\"  Link=\"/lum?d=2010/\"  Thumb=\"/common/folder.gif\" Count=\"1\"/>\r\n"
    "</Folders>\r\n"
    "<Files>\r\n"
    "<File Name=\"a.jpg\" Thumb=\"/thumbs/a.jpg.jpg\" Link=\"/lum?c=v&amp;n=0&amp;d=&amp;p=a.jpg\" "
    "Title=\"Beach\"/>\r\n"
    "</Files>\r\n"
    "<Hits>1</Hits>\r\n"
    "<Shown>1</Shown>\r\n"
    "</Browse>\r\n";

TEST_F(DispatcherTest, BrowseForEveryOtherPageKind) {
    EXPECT_EQ(Page(""), Head("Browse", State("")) + kRootBrowseBody);
    for (const std::string c : {"S", "x", "V", "ts2", "r"}) {
        EXPECT_EQ(Page("c=" + c), Head("Browse", State(c)) + kRootBrowseBody) << c;
    }
}

TEST_F(DispatcherTest, WaitPageWhileBusy) {
    OwnerName = "A&B";
    CatalogueBusy = 1;
    EXPECT_EQ(Page("c=s&q1=x", "LUM=c=v"),
              "HTTP/1.0 200 OK\r\nContent-Type: text/xml\r\nCache-Control: no-store\r\n\r\n"
              "<?xml version=\"1.0\" encoding=\"utf-8\"?>\r\n"
              "<?xml-stylesheet type=\"text/xsl\" href=\"Wait.xsl\"?>\r\n"
              "<Wait>\r\n<Owner>A&amp;B</Owner>\r\n</Wait>\r\n");
    CatalogueBusy = 0;
}

TEST_F(DispatcherTest, TextAnswersHaveTheTwoLineHead) {
    const std::string head = "HTTP/1.0 200 OK\r\nContent-Type: text/plain\r\n\r\n";
    for (const std::string c : {"ts", "us"}) {
        const std::string answer = Page("c=" + c + "&file=D:/Photos/none.jpg");
        EXPECT_EQ(answer.substr(0, head.size()), head) << c;
        const std::string last = "X404 NOT FOUND D:/Photos/none.jpg\r\n";
        EXPECT_EQ(answer.substr(answer.size() - last.size()), last) << c;
    }
}

TEST_F(DispatcherTest, RestoreChoosesThePageOfTheCookie) {
    const std::string page = Page("c=r", "theme=dark; LUM=c=s&q1=beach&f1=5&o1=1");
    const std::string head = Head("Search", "c=s&amp;q1=beach&amp;f1=5&amp;o1=1");
    EXPECT_EQ(page.substr(0, head.size()), head);
    EXPECT_NE(page.find("<Query>beach</Query>"), std::string::npos);
    EXPECT_NE(page.find("<File Name=\"a.jpg\""), std::string::npos);
    EXPECT_NE(page.find("<Hits>1</Hits>"), std::string::npos);
    EXPECT_EQ(page.find("Error"), std::string::npos);
}

TEST_F(DispatcherTest, RestoreWithoutCookieBrowsesTheRequestsFolder) {
    const std::string page = Page("c=r&d=2010/", "other=1");
    EXPECT_EQ(page, Head("Browse", State("r", "2010/")) +
                        "<Owner>Ann</Owner>\r\n"
                        "<Listing>2010/</Listing>\r\n"
                        "<Folders>\r\n"
                        "<Folder Name=\"../\" Link=\"/lum?d=\"  Thumb=\"/common/folderup.gif\" "
                        "Count=\"\"/>\r\n"
                        "</Folders>\r\n"
                        "<Files>\r\n"
                        "<File Name=\"2010/b.jpg\" Thumb=\"/thumbs/2010/b.jpg.jpg\" "
                        "Link=\"/lum?c=v&amp;n=0&amp;d=2010/&amp;p=2010/b.jpg\" Title=\"Sea\"/>\r\n"
                        "</Files>\r\n"
                        "<Hits>1</Hits>\r\n"
                        "<Shown>1</Shown>\r\n"
                        "</Browse>\r\n");
}

TEST_F(DispatcherTest, RestoredStateIsTheStoredCookieValue) {
    // Storing the Cookie element back into LUM must keep the state, whatever else the
    // browser sends.
    const std::string page = Page("c=r", "a=1; LUM=c=e&d=x<y/; b=2");
    const std::string head = Head("Untagged", "c=e&amp;d=x&lt;y/");
    EXPECT_EQ(page.substr(0, head.size()), head);
}

// A record page without a stored state (bookmark, cookies off) cannot know its images: it
// says so in words and links to the request's folder, or to Browse.
TEST_F(DispatcherTest, RecordPageWithoutCookieExplainsAndLinksBack) {
    for (const std::string c : {"v", "t", "u", "c"}) {
        for (const std::string cookie : {"", "x=<1>", "LUM="}) {
            SCOPED_TRACE("c=" + c + " cookie " + cookie);
            const std::string page = Page("c=" + c + "&d=2010/a%26b/", cookie);
            EXPECT_EQ(page.rfind("HTTP/1.0 200 OK\r\nContent-Type: text/html; charset=utf-8\r\n\r\n"
                                 "<!DOCTYPE html>",
                                 0),
                      0u)
                << page;
            EXPECT_NE(page.find("cookies may be off"), std::string::npos);
            EXPECT_NE(page.find("href=\"/lum?d=2010/a%26b/\">Open the folder 2010/a&amp;b/</a>"),
                      std::string::npos)
                << page;
            EXPECT_NE(page.find("href=\"/lum\">Browse the catalogue</a>"), std::string::npos);
            // No developer's page, no half XML page, no records.
            EXPECT_EQ(page.find("Error"), std::string::npos);
            EXPECT_EQ(page.find("<?xml"), std::string::npos);
            EXPECT_EQ(page.find("D:/Photos"), std::string::npos);
            EXPECT_EQ(page.rfind("</html>\r\n"), page.size() - 9);
        }
    }
    const std::string root = Page("c=v");
    EXPECT_EQ(root.find("Open the folder"), std::string::npos);
    EXPECT_NE(root.find("class=\"button primary\" href=\"/lum\">Browse"), std::string::npos);
}

// The View and Tag addresses name their photo (p, its path below the image folder): it is
// shown at its place in the stored selection, alone when the selection lacks it (another tab's
// search, a bookmark without a stored state), and a photo no longer catalogued leaves the page
// as n says.
TEST_F(DispatcherTest, TheAddressedPhotoDecidesWhereTheRecordPageOpens) {
    LoadRecords({MakeRecord("D:/Photos/a.jpg"), MakeRecord("D:/Photos/c.jpg"),
                 MakeRecord("D:/Photos/2010/b.jpg"), MakeRecord("D:/Photos/A&B/x y+z.jpg")});
    struct Case {
        const char* query;
        const char* cookie;
        std::vector<std::string> recs;  // the Rec elements' Short, in order
        const char* first;
        bool alone;
    };
    const Case cases[] = {
        {"c=v&n=0&p=c.jpg", "LUM=d=", {"a.jpg", "c.jpg"}, "1", false},
        {"c=t&n=0&p=c.jpg", "LUM=d=", {"a.jpg", "c.jpg"}, "1", false},
        {"c=v&n=1&p=2010/b.jpg", "LUM=d=", {"2010/b.jpg"}, "0", true},
        {"c=t&n=4&p=a.jpg", "LUM=c=s&f1=5&o1=1&q1=nothing", {"a.jpg"}, "0", true},
        {"c=v&n=0&p=c.jpg", "", {"c.jpg"}, "0", true},
        {"c=t&p=A%26B/x%20y%2Bz.jpg", "", {"A&amp;B/x y+z.jpg"}, "0", true},
        // A photo no longer catalogued: no other photo stands in for it.
        {"c=v&n=1&p=gone.jpg", "LUM=d=", {}, "1", false},
        {"c=t&n=0&p=2010/gone.jpg", "LUM=d=2010/", {}, "0", false},
        {"c=v&n=1", "LUM=d=", {"a.jpg", "c.jpg"}, "1", false},
        {"c=t&n=1", "LUM=d=", {"a.jpg", "c.jpg"}, "1", false},
    };
    for (const Case& test : cases) {
        SCOPED_TRACE(std::string(test.query) + " cookie " + test.cookie);
        const std::string page = Page(test.query, test.cookie);
        std::vector<std::string> recs;
        for (size_t at = page.find("<Rec "); at != std::string::npos;
             at = page.find("<Rec ", at + 1)) {
            const size_t from = page.find(" Short=\"", at) + 8;
            recs.push_back(page.substr(from, page.find('"', from) - from));
        }
        EXPECT_EQ(recs, test.recs) << page;
        EXPECT_NE(page.find(std::string("<First>") + test.first + "</First>"), std::string::npos);
        EXPECT_EQ(page.find("<Alone/>") != std::string::npos, test.alone);
    }
    // The page names the photo that is gone and its folder, with a stored state or none.
    for (const char* cookie : {"LUM=d=", ""}) {
        for (const std::string c : {"v", "t"}) {
            const std::string gone = Page("c=" + c + "&n=0&p=A%26B/%3Cgone%3E%20x.jpg", cookie);
            EXPECT_NE(gone.find("<Missing Name=\"A&amp;B/&lt;gone&gt; x.jpg\" Folder=\"A&amp;B/\" "
                                "FolderLink=\"A%26B/\"/>"),
                      std::string::npos)
                << gone;
            EXPECT_EQ(gone.find("<Rec "), std::string::npos) << gone;
        }
    }
    EXPECT_EQ(Page("c=v&p=c.jpg", "LUM=d=").find("<Missing"), std::string::npos);
    // Every photo link names its photo, escaped so that it comes back unchanged.
    EXPECT_NE(Page("d=A%26B/").find("Link=\"/lum?c=v&amp;n=0&amp;d=A%26B/&amp;p=A%26B/x y%2Bz.jpg\""),
              std::string::npos);
    const std::string view = Page("c=v", "LUM=d=A%26B/");
    EXPECT_NE(view.find(" Ref=\"A%26B/x y%2Bz.jpg\""), std::string::npos) << view;
    EXPECT_NE(Page("c=c", "LUM=d=A%26B/").find(" Ref=\"A%26B/x y%2Bz.jpg\""), std::string::npos);
}

// Catalogue pages change with every save: the browser asks again rather than show its copy.
TEST_F(DispatcherTest, PagesAreNotKeptInTheBrowsersCache) {
    for (const std::string c : {"", "e", "s", "v", "t", "u", "c"}) {
        EXPECT_EQ(Page("c=" + c, "LUM=d=").rfind(
                      "HTTP/1.0 200 OK\r\nContent-Type: text/xml\r\nCache-Control: no-store\r\n\r\n", 0),
                  0u)
            << c;
    }
}

// The error page reads at a phone's width; its lines stay as they were.
TEST_F(DispatcherTest, ErrorPageCarriesTheViewport) {
    tagHSCATALOGUE page;
    page.response = "planned";
    const PageRequest request{"/lum", "c=v", "x=1"};
    DoErrorPage(request, page, "No Valid Cookie found at MapCookie");
    EXPECT_EQ(page.response,
              "HTTP/1.0 200 OK\r\nContent-Type: text/html\r\n\r\n"
              "<html><head><meta name=\"viewport\" content=\"width=device-width, "
              "initial-scale=1\"><title>Error</title></head><body>\r\n"
              "<h4>Error: No Valid Cookie found at MapCookie</h4>\r\n"
              "<h4>Software: Lumora Server Version: 0.9</h4>\r\n"
              "<h4>Query: c=v</h4>\r\n"
              "<h4>Cookie: x=1</h4>\r\n"
              "<h4>Planned Response:\r\n"
              "<p><pre>\r\nplanned</pre></p></body></html>\r\n");
}

TEST_F(DispatcherTest, OwnerIsEscapedOnEveryPage) {
    OwnerName = "A&B";
    for (const std::string c : {"", "e", "s", "v", "t", "u", "c"}) {
        const std::string page = Page("c=" + c, "LUM=d=");
        EXPECT_NE(page.find("<Owner>A&amp;B</Owner>\r\n"), std::string::npos) << c;
        EXPECT_EQ(page.find("A&B"), std::string::npos) << c;
    }
}

// Every page is well-formed UTF-8 XML even when a stored text is not: Latin-1 bytes become
// their characters, control characters other than TAB are dropped.
TEST_F(DispatcherTest, TextsBecomeWellFormedUtf8) {
    LoadRecords({TaggedRecord("D:/Photos/caf\xE9/x\x01y.jpg", "na\xC3\xAFve\tt\x1B", "k"),
                 TaggedRecord("D:/Photos/bad\xC3(\xED\xA0\x80.jpg", "", "")});
    OwnerName = "Ren\xE9\x7F";
    const std::string browse = Page("d=caf%E9/");
    EXPECT_NE(browse.find("<Listing>caf\xC3\xA9/</Listing>"), std::string::npos);
    EXPECT_NE(browse.find("<Owner>Ren\xC3\xA9</Owner>"), std::string::npos);
    EXPECT_NE(
        browse.find("<File Name=\"caf\xC3\xA9/xy.jpg\" Thumb=\"/thumbs/caf%E9/x%01y.jpg.jpg\" "
                    "Link=\"/lum?c=v&amp;n=0&amp;d=caf%E9/&amp;p=caf%E9/x%01y.jpg\" Title=\"na\xC3\xAFve\tt\"/>"),
        std::string::npos);
    const std::string view = Page("c=v", "LUM=d=caf%E9/");
    EXPECT_NE(view.find("Exif=\"1000|2000|640x480|na\xC3\xAFve\tt|k|"), std::string::npos);
    const std::string root = Page("");
    EXPECT_NE(root.find("Name=\"bad\xC3\x83(\xC3\xAD\xC2\xA0\xC2\x80.jpg\""), std::string::npos);
    EXPECT_NE(root.find("Name=\"caf\xC3\xA9/\""), std::string::npos);
}

TEST_F(DispatcherTest, PagesShareTheCatalogueLock) {
    // Another reader holds the lock: a page is still built (an exclusive lock would wait
    // here for ever).
    std::shared_lock<std::shared_mutex> reader(CatalogueLock);
    std::string page;
    std::thread client([&] { page = Page("c=s&f1=5&o1=1&q1=sea"); });
    client.join();
    EXPECT_NE(page.find("<Hits>1</Hits>"), std::string::npos);
}

// Pages are built on many client threads while the catalogue is reloaded: every page sees
// either the old or the new catalogue whole.
TEST_F(DispatcherTest, PagesWhileTheCatalogueReloads) {
    std::vector<std::thread> clients;
    std::atomic<int> torn{0};
    for (int t = 0; t < 4; ++t) {
        clients.emplace_back([&] {
            for (int i = 0; i < 50; ++i) {
                const std::string page = Page("c=s&f1=5&o1=1&q1=.");
                const bool whole =
                    page.find("<Hits>2</Hits>\r\n<Shown>2</Shown>\r\n</Search>\r\n") !=
                    std::string::npos;
                if (!whole) ++torn;
            }
        });
    }
    for (int i = 0; i < 20; ++i) ASSERT_EQ(LoadDatabase(), 0);
    for (std::thread& client : clients) client.join();
    EXPECT_EQ(torn.load(), 0);
}

}  // namespace
}  // namespace lum
