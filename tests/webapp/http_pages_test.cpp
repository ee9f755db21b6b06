// The catalogue pages through the web server over 127.0.0.1: the exact bytes on the wire, the
// Cookie headers joined, the files the pages load, the Wait page, access control and the log.
#include <gtest/gtest.h>

#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "core/config.h"
#include "core/datafiles.h"
#include "server/dispatch.h"
#include "server/engine.h"
#include "server/limits.h"
#include "server/response.h"
#include "tests/support/fixtures.h"
#include "tests/support/http_client.h"
#include "tests/support/server_fixture.h"
#include "tests/support/test_util.h"
#include "tests/webapp/page_fixture.h"
#include "webapp/handlers.h"
#include "webapp/limits.h"
#include "webapp/page.h"

namespace lum {
namespace {

namespace fs = std::filesystem;
using test::Exchange;
using test::HttpReply;
using test::TaggedRecord;

// The head lines that keep every catalogue page out of other pages' frames.
constexpr std::string_view kFrameLines[] = {"X-Frame-Options: DENY",
                                            "Content-Security-Policy: frame-ancestors 'none'"};

class HttpPagesTest : public test::ServerFixture<test::PageTest> {
protected:
    void SetUp() override {
        ServerFixture::SetUp();
        LoadRecords({TaggedRecord("D:/Photos/a.jpg", "Beach", "sun"),
                     TaggedRecord("D:/Photos/2010/b.jpg", "Sea", ""),
                     TaggedRecord("D:/Photos/2010/c.jpg", "Beach party", "night")});
        fs::copy_file(fs::path(LUM_SOURCE_DIR) / "scripts/app/mimes.dat", kMimesFileName);
        ASSERT_EQ(LoadMimes(), 0);
        thumbs_ = fs::current_path() / "thumbs";
        fixtures::MakeFolders(thumbs_.string());
        ThumbFolder = thumbs_.string() + "/";
        fixtures::WriteTinyJpeg((thumbs_ / "a.jpg.jpg").string());

        ServeLocally((fs::current_path() / "access.log").string());
        ServerConfig.host = "testhost";
        AddDir("/", (fs::path(LUM_SOURCE_DIR) / "www").string());
        AddDir("/thumbs/", thumbs_.string());
        ServerLimits limits;
        limits.closeStepMs = 10;
        limits.closeSteps = 50;
        limits.stopStepMs = 50;
        SetServerLimits(limits);
        RegisterWebAppHandlers();
        savedSearchLimit_ = SearchTimeLimit;
    }

    void TearDown() override {
        ServerFixture::TearDown();
        SearchTimeLimit = savedSearchLimit_;
    }

    // Starts the server over n records whose titles are 60 'a's, with a search time limit no
    // test reaches: a search runs as long as its pattern makes it.
    void StartOverLongSearches(int n) {
        std::vector<std::string> records;
        for (int i = 0; i < n; ++i) {
            records.push_back(
                TaggedRecord("D:/Photos/" + std::to_string(i) + ".jpg", std::string(60, 'a'), ""));
        }
        LoadRecords(records);
        SearchTimeLimit = std::chrono::minutes(10);
        Start();
    }

    fs::path thumbs_;
    std::chrono::milliseconds savedSearchLimit_{};
};

TEST_F(HttpPagesTest, TheWireCarriesExactlyTheDispatcherAnswer) {
    Start();
    const struct {
        std::string target;
        std::string headers;
        std::string query;   // what the page code must be given
        std::string cookie;  // likewise
    } cases[] = {
        {"/lum", "", "", ""},
        {"/", "", "", ""},
        {"/lum?d=2010%2F", "", "d=2010%2F", ""},  // the query stays undecoded
        {"/lum?c=s&f1=5&o1=1&q1=beach#top", "", "c=s&f1=5&o1=1&q1=beach", ""},
        {"/lum??c=e", "", "c=e", ""},
        {"/lum?c=r", "Cookie: LUM=c=s&f1=5&o1=1&q1=sea\r\n", "c=r", "LUM=c=s&f1=5&o1=1&q1=sea"},
        // Two Cookie headers: joined so that the second cookie still stands on its own.
        {"/lum?c=v&n=1", "Cookie: theme=dark\r\nCookie: LUM=c=s&f1=5&o1=1&q1=beach\r\n", "c=v&n=1",
         "theme=dark; LUM=c=s&f1=5&o1=1&q1=beach"},
        {"/lum?c=v", "", "c=v", ""},  // no state cookie: the error page, sent as it stands
        {"/lum?c=ts&file=a.jpg", "X-Lumora-Write: 1\r\n", "c=ts&file=a.jpg", ""},
    };
    for (const auto& c : cases) {
        const HttpReply reply = Get(c.target, c.headers);
        tagHSCATALOGUE page;
        const std::string expected =
            WithHeadLines(DoPage(PageRequest{"/lum", c.query, c.cookie}, page), kFrameLines);
        EXPECT_EQ(reply.raw, expected) << c.target;
    }
    // The two-cookie request lists the search's records, not the folder's.
    const HttpReply view =
        Get("/lum?c=v", "Cookie: theme=dark\r\nCookie: LUM=c=s&f1=5&o1=1&q1=beach\r\n");
    EXPECT_NE(view.body.find("<Number>2</Number>"), std::string::npos) << view.body;
    EXPECT_NE(view.body.find("File=\"D:/Photos/2010/c.jpg\""), std::string::npos) << view.body;
}

TEST_F(HttpPagesTest, HeadGetsThePageHeadWithItsLength) {
    Start();
    for (const std::string target : {"/lum", "/lum?c=s&f1=5&o1=1&q1=beach", "/lum?c=v"}) {
        const HttpReply head = Exchange(port_, "HEAD " + target + " HTTP/1.0\r\n\r\n");
        const HttpReply get = Get(target);
        EXPECT_EQ(head.statusLine, "HTTP/1.0 200 OK") << target;
        EXPECT_EQ(head.body, "") << target;
        EXPECT_EQ(head.Header("Content-Type"), get.Header("Content-Type")) << target;
        EXPECT_EQ(head.Header("Content-length"), std::to_string(get.body.size())) << target;
    }
}

TEST_F(HttpPagesTest, ThePagesFilesComeFromTheDocumentFolder) {
    Start();
    const struct {
        std::string target;
        std::string type;
    } cases[] = {
        {"/Browse.xsl", "text/xsl"},
        {"/View.xsl", "text/xsl"},
        {"/common/frame.xsl", "text/xsl"},
        {"/common/lum.css", "text/css"},
        {"/common/lum.js", "application/javascript"},
        {"/common/folder.gif", "image/gif"},
        {"/common/folderup.gif", "image/gif"},
        {"/thumbs/a.jpg.jpg", "image/jpeg"},
    };
    for (const auto& c : cases) {
        const HttpReply reply = Get(c.target);
        EXPECT_EQ(reply.statusLine, "HTTP/1.0 200 OK") << c.target;
        EXPECT_EQ(reply.Header("Content-Type"), c.type) << c.target;
        EXPECT_FALSE(reply.body.empty()) << c.target;
    }
    // Every stylesheet a page names is there.
    const HttpReply browse = Get("/lum");
    const std::string instruction = "href=\"";
    const size_t at = browse.body.find(instruction);
    ASSERT_NE(at, std::string::npos);
    const std::string sheet =
        browse.body.substr(at + instruction.size(), browse.body.find('"', at + instruction.size()) -
                                                        at - instruction.size());
    EXPECT_EQ(Get("/" + sheet).statusLine, "HTTP/1.0 200 OK") << sheet;
}

TEST_F(HttpPagesTest, WaitPageWhileTheCatalogueIsBusy) {
    Start();
    CatalogueBusy = 1;
    const HttpReply reply = Get("/lum?c=s&f1=5&o1=1&q1=beach");
    CatalogueBusy = 0;
    EXPECT_NE(reply.body.find("<?xml-stylesheet type=\"text/xsl\" href=\"Wait.xsl\"?>"),
              std::string::npos);
    EXPECT_EQ(reply.body.find("<Hits>"), std::string::npos);
    EXPECT_NE(Get("/lum?c=s&f1=5&o1=1&q1=beach").body.find("<Hits>2</Hits>"), std::string::npos);
}

TEST_F(HttpPagesTest, PagesAreBehindTheDocumentFoldersPassword) {
    RulesByDir["/"].userPass["ann"] = "Secret1";
    Start();
    for (const char* target : {"/lum", "/", "/lum?c=s&f1=5&o1=1&q1=beach"}) {
        const HttpReply refused = Get(target);
        EXPECT_EQ(refused.statusLine, "HTTP/1.0 401 Unauthorized") << target;
        EXPECT_EQ(refused.body.find("beach"), std::string::npos) << target;
        EXPECT_EQ(refused.body.find("a.jpg"), std::string::npos) << target;
        // "ann:Secret1"
        const HttpReply admitted = Get(target, "Authorization: Basic YW5uOlNlY3JldDE=\r\n");
        EXPECT_EQ(admitted.statusLine, "HTTP/1.0 200 OK") << target;
        EXPECT_EQ(admitted.Header("Content-Type"), "text/xml") << target;
    }
}

// The server answers only its own names: a name another site's DNS points at this machine
// (DNS rebinding) gets 421, whatever Origin comes with it. A write needs proof that our own
// page's script sent it; without it nothing is written.
TEST_F(HttpPagesTest, WritesNeedProofAndOurOwnHostName) {
    ServerConfig.aliases = {"photos.example", "Foto.Lan", "https://public.example.org",
                            "http://proxy.example:8080"};
    Start();
    const std::string port = std::to_string(port_);
    const std::string self = "Host: 127.0.0.1:" + port + "\r\n";
    const std::string proof = "X-Lumora-Write: 1\r\n";
    const std::string ownReferer = "Referer: http://127.0.0.1:" + port + "/lum?c=t\r\n";
    const std::string otherReferer = "Referer: http://evil.test/page\r\n";
    const std::string refused = "X403 Cross-site request refused\r\n";
    const std::string notFound = "X404 NOT FOUND nowhere.jpg\r\n";  // got past the checks
    const std::string misdirected = "HTTP/1.0 421 Misdirected Request";
    const struct {
        std::string headers;
        std::string status;  // the status line, or the 200 answer's last line
    } cases[] = {
        {"", refused},
        {self, refused},
        {self + ownReferer, refused},
        {self + "Sec-Fetch-Site: same-origin\r\n", notFound},
        {self + "Sec-Fetch-Site: same-origin\r\n" + ownReferer, notFound},
        {self + "Sec-Fetch-Site: same-site\r\n", refused},
        {self + "Sec-Fetch-Site: same-site\r\n" + ownReferer, refused},
        {self + "Sec-Fetch-Site: cross-site\r\n", refused},
        {self + "Sec-Fetch-Site: cross-site\r\n" + otherReferer, refused},
        {self + "Sec-Fetch-Site: none\r\n", refused},
        {self + "Sec-Fetch-Site: none\r\n" + ownReferer, refused},
        {self + proof, notFound},
        {proof, notFound},  // HTTP/1.0 without Host, as before
        {self + proof + "Origin: http://127.0.0.1:" + port + "\r\n", notFound},
        // Any of our own names is our origin on any port and either scheme: a proxy in front
        // (another port, TLS) passes a Host of its own or none with a port.
        {self + proof + "Origin: http://127.0.0.1:1\r\n", notFound},
        {self + proof + "Origin: https://127.0.0.1:" + port + "\r\n", notFound},
        {self + proof + "Origin: http://foto.lan:8080\r\n", notFound},
        {"Host: 127.0.0.1\r\n" + proof + "Origin: http://localhost:8080\r\n", notFound},
        {self + proof + "Referer: https://photos.example/lum?c=t\r\n", notFound},
        // An alias written as an origin names that origin only.
        {self + proof + "Origin: https://public.example.org\r\n", notFound},
        {self + proof + "Origin: https://public.example.org:443\r\n", notFound},
        {"Host: public.example.org\r\n" + proof + "Origin: https://public.example.org\r\n",
         notFound},
        {"Host: public.example.org\r\nSec-Fetch-Site: same-origin\r\n"
         "Referer: https://public.example.org/lum?c=t\r\n",
         notFound},
        {self + proof + "Origin: http://public.example.org\r\n", refused},
        {self + proof + "Origin: https://public.example.org:8443\r\n", refused},
        {self + proof + "Origin: http://proxy.example:8080\r\n", notFound},
        {self + proof + "Origin: http://proxy.example\r\n", refused},
        {"Host: public.example.org\r\n" + proof + "Origin: https://evil.example\r\n", refused},
        {self + proof + "Origin: https://127.0.0.1.evil.example\r\n", refused},
        {self + proof + "Origin: ftp://127.0.0.1\r\n", refused},
        {self + proof + "Origin: null\r\n", refused},
        {self + proof + otherReferer, refused},
        {"Host: localhost:" + port + "\r\n" + proof, notFound},
        {"Host: [::1]:" + port + "\r\n" + proof, notFound},
        {"Host: testhost\r\n" + proof, notFound},
        {"Host: foto.lan:" + port + "\r\n" + proof, notFound},
        {"Host: PHOTOS.example.\r\n" + proof, notFound},
        {"Host: evil.example:" + port + "\r\n" + proof + "Origin: http://evil.example:" + port +
             "\r\n",
         misdirected},
        {"Host: evil.example\r\n", misdirected},
        {"Host: 127.0.0.1.evil.example\r\n" + proof, misdirected},
        {"Host: 203.0.113.9\r\n" + proof, misdirected},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.headers);
        const HttpReply reply = Get("/lum?c=ts&file=nowhere.jpg&hl=X", c.headers);
        if (c.status.starts_with("HTTP/")) {
            EXPECT_EQ(reply.statusLine, c.status);
        } else {
            EXPECT_EQ(reply.statusLine, "HTTP/1.0 200 OK");
            EXPECT_TRUE(reply.body.ends_with(c.status)) << reply.body;
        }
    }
    // A foreign name gets no page at all, not only no write.
    EXPECT_EQ(Get("/lum", "Host: evil.example:" + port + "\r\n").statusLine, misdirected);
    EXPECT_EQ(Get("/thumbs/a.jpg.jpg", "Host: evil.example\r\n").statusLine, misdirected);
}

// A block's users guard everything below it, the thumbnails included, and one rule governs
// the catalogue (its pages, its writes, its images and its thumbnails, folder listings
// included) wherever it is reached: /lum, / or /image. The rule's own folder answers with
// credentials as without a block.
TEST_F(HttpPagesTest, BasicAuthCoversTheFolderBelowAndTheWholeCatalogue) {
    const std::string www = (fs::path(LUM_SOURCE_DIR) / "www").string();
    const char* credentials = "Authorization: Basic YW5uOlNlY3JldDE=\r\n";  // "ann:Secret1"
    const char* targets[] = {"/", "/lum", "/thumbs/", "/thumbs/a.jpg.jpg",
                             "/image?path=D:/Photos/a.jpg", "/?c=ts&file=nowhere.jpg&hl=X"};
    const struct {
        std::string block;
        std::vector<bool> guarded;  // per target, without credentials
    } placements[] = {
        {"/", {true, true, true, true, true, true}},
        {"/lum/", {true, true, true, true, true, true}},
        {"/image/", {true, true, true, true, true, true}},
    };
    for (const auto& placement : placements) {
        SCOPED_TRACE(placement.block);
        AddDir(placement.block, placement.block == "/" ? www : thumbs_.string());
        RulesByDir[placement.block].userPass["ann"] = "Secret1";
        RulesByDir["/thumbs/"].indexOptions = 1;
        Start();
        for (size_t i = 0; i < std::size(targets); ++i) {
            SCOPED_TRACE(targets[i]);
            const std::string proof = "X-Lumora-Write: 1\r\n";
            const HttpReply bare = Get(targets[i], proof);
            const HttpReply admitted = Get(targets[i], proof + credentials);
            EXPECT_EQ(bare.statusLine == "HTTP/1.0 401 Unauthorized", placement.guarded[i]);
            EXPECT_NE(admitted.statusLine, "HTTP/1.0 401 Unauthorized");
            EXPECT_NE(admitted.statusLine, "HTTP/1.0 301 Moved Permanently");
            if (placement.guarded[i]) {
                EXPECT_EQ(bare.body.find("a.jpg"), std::string::npos) << bare.body;
            }
        }
        // Through every road the write reaches the page code only with credentials.
        EXPECT_TRUE(Get("/?c=ts&file=nowhere.jpg&hl=X", std::string("X-Lumora-Write: 1\r\n") +
                                                             credentials)
                        .body.ends_with("X404 NOT FOUND nowhere.jpg\r\n"));
        StopWebServer();
        if (placement.block != "/") RulesByDir.erase(placement.block);
        RulesByDir["/"].userPass.clear();
    }
}

// A name the server does not answer to gets a page that tells its owner which setting admits
// a name, and shows the name only escaped.
TEST_F(HttpPagesTest, MisdirectedNamesGetThePageThatNamesTheSetting) {
    Start();
    const struct {
        std::string host;
        std::string shown;
    } cases[] = {
        {"evil.example", "evil.example"},
        {"<script>x</script>.example:80", "&lt;script&gt;x&lt;/script&gt;.example:80"},
        {"a\"b'c&d", "a&quot;b&apos;c&amp;d"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.host);
        for (const char* target : {"/lum", "/thumbs/a.jpg.jpg", "/Browse.xsl"}) {
            const HttpReply reply = Get(target, "Host: " + c.host + "\r\n");
            EXPECT_EQ(reply.statusLine, "HTTP/1.0 421 Misdirected Request");
            EXPECT_EQ(reply.Header("Content-type"), "text/html");
            EXPECT_NE(reply.body.find("<code>serveraliases</code>"), std::string::npos)
                << reply.body;
            EXPECT_NE(reply.body.find("the name " + c.shown + "."), std::string::npos)
                << reply.body;
            if (c.shown != c.host) {
                EXPECT_EQ(reply.body.find(c.host), std::string::npos);
            }
        }
    }
}

// Every catalogue answer refuses to be shown in another page's frame: the XML and HTML
// pages, the page without a state, the Wait page, the text answers of the writes and the
// error answers, for GET and HEAD.
TEST_F(HttpPagesTest, CataloguePagesRefuseToBeFramed) {
    Start();
    const std::string html = "Accept: text/html\r\n";
    const struct {
        std::string target;
        std::string headers;
        bool busy;
    } cases[] = {
        {"/lum", "", false},
        {"/", html, false},
        {"/lum?c=t", "Cookie: LUM=c=s&f1=5&o1=1&q1=beach\r\n" + html, false},
        {"/lum?c=v", html, false},  // no state: the page that says so
        {"/lum?c=s&f1=5&o1=1&q1=beach", "", true},
        {"/lum?c=ts&file=nowhere.jpg&hl=X", "X-Lumora-Write: 1\r\n", false},
        {"/lum?c=us&file=nowhere.jpg&hl=X", "", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.target + " " + c.headers);
        CatalogueBusy = c.busy ? 1 : 0;
        for (const char* method : {"GET", "HEAD"}) {
            const HttpReply reply = Exchange(
                port_, std::string(method) + " " + c.target + " HTTP/1.0\r\n" + c.headers + "\r\n");
            EXPECT_EQ(reply.statusLine, "HTTP/1.0 200 OK") << method;
            EXPECT_EQ(reply.Header("X-Frame-Options"), "DENY") << method;
            EXPECT_EQ(reply.Header("Content-Security-Policy"), "frame-ancestors 'none'") << method;
        }
        CatalogueBusy = 0;
    }
    // The files the pages load are not pages.
    EXPECT_EQ(Get("/Browse.xsl").Header("X-Frame-Options"), "");
}

// Files of the image and thumbnail folders may come from anywhere (a synced folder, an
// archive): whatever virtual directory maps them, none is sent as something that could act as
// the catalogue's page. Other folders' files are sent as they are.
TEST_F(HttpPagesTest, FilesOfThePhotoFoldersCannotActAsPages) {
    const fs::path home = fs::current_path() / "home";
    const fs::path photos = home / "Photos";
    fixtures::MakeFolders((photos / "2024").string());
    fixtures::MakeFolders((home / "docs").string());
    ImageFolder = photos.string() + "/";
    const std::string page = "<html><script>document.title='ran'</script></html>";
    for (const fs::path& file : {photos / "evil.html", photos / "2024" / "evil.svg",
                                 thumbs_ / "evil.html", home / "docs" / "page.html"})
        ASSERT_TRUE(fixtures::WriteFile(file.string(), page));
    fs::create_symlink(photos, home / "docs" / "linked");
    AddDir("/photos/", photos.string());
    AddDir("/home/", home.string());
    AddDir("/docs/", (home / "docs").string());
    AddDir("/t/", (thumbs_).string() + "/../thumbs");
    Start();
    const struct {
        std::string target;
        bool guarded;
    } cases[] = {
        {"/photos/evil.html", true},
        {"/photos/2024/evil.svg", true},
        {"/home/Photos/evil.html", true},
        {"/home/Photos/2024/evil.svg", true},
        {"/docs/linked/evil.html", true},
        {"/thumbs/evil.html", true},
        {"/thumbs/a.jpg.jpg", true},
        {"/t/evil.html", true},
        {"/docs/page.html", false},
        {"/home/docs/page.html", false},
        {"/common/lum.js", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.target);
        for (const char* method : {"GET", "HEAD"}) {
            const HttpReply reply =
                Exchange(port_, std::string(method) + " " + c.target + " HTTP/1.0\r\n\r\n");
            EXPECT_EQ(reply.statusLine, "HTTP/1.0 200 OK") << method;
            EXPECT_EQ(reply.Header("X-Content-Type-Options"), c.guarded ? "nosniff" : "")
                << method;
            EXPECT_EQ(reply.Header("Content-Security-Policy"), c.guarded ? "sandbox" : "")
                << method;
        }
    }
}

// A page's line holds the bytes of the page the client got: XML, the server's HTML, or none
// for a HEAD.
TEST_F(HttpPagesTest, AccessLogRecordsPagesWithTheBytesSent) {
    Start();
    const struct {
        std::string method;
        std::string query;
        std::string headers;
    } cases[] = {
        {"GET", "d=2010/", "Referer: http://x/\r\nUser-Agent: tester\r\n"},
        {"GET", "d=2010/&html", "Accept: text/html\r\n"},
        {"HEAD", "d=2010/&head", ""},
    };
    std::vector<size_t> received;
    for (const auto& c : cases) {
        const HttpReply r = Exchange(
            port_, c.method + " /lum?" + c.query + " HTTP/1.0\r\n" + c.headers + "\r\n");
        EXPECT_EQ(r.statusLine, "HTTP/1.0 200 OK") << c.query;
        received.push_back(r.body.size());
    }
    EXPECT_GT(received[0], 0u);
    EXPECT_GT(received[1], 0u);
    EXPECT_EQ(received[2], 0u);
    StopWebServer();
    const std::string log = test::ReadFileBytes(fs::current_path() / "access.log");
    EXPECT_NE(log.find("\"GET /lum?d=2010/ HTTP/1.0\" 200 " + std::to_string(received[0]) +
                       " \"http://x/\" \"tester\"\n"),
              std::string::npos)
        << log;
    for (size_t i = 1; i < std::size(cases); ++i) {
        EXPECT_NE(log.find(cases[i].method + " /lum?" + cases[i].query + " HTTP/1.0\" 200 " +
                           std::to_string(received[i]) + " "),
                  std::string::npos)
            << cases[i].query << "\n" << log;
    }
}

TEST_F(HttpPagesTest, SearchStopsWhenItsClientHasGone) {
    StartOverLongSearches(100'000);
    const int fd = test::ConnectLocal(port_);
    ASSERT_GE(fd, 0);
    ASSERT_TRUE(test::SendAll(fd, "GET /lum?c=s&f1=5&o1=1&q1=(.%2B)%2B%5Cd{40} HTTP/1.0\r\n\r\n"));
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    // Gone means reset: a plain close looks the same as a client that only stopped sending.
    const linger reset{1, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &reset, sizeof reset);
    close(fd);
    const auto closed = std::chrono::steady_clock::now();
    bool ended = false;
    while (!ended && std::chrono::steady_clock::now() - closed < std::chrono::seconds(20)) {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        ended = test::ReadFileBytes(fs::current_path() / "access.log").find("GET /lum?c=s") !=
                std::string::npos;
    }
    EXPECT_TRUE(ended);
}

// A client that closes its sending side after the request still reads: a long search runs
// to its end for it, every hit counted, and the page is not cut short.
TEST_F(HttpPagesTest, HalfClosedClientGetsTheWholeSearch) {
    constexpr int kRecords = 20'000;
    StartOverLongSearches(kRecords);
    // Every record matches, but only after some backtracking, so the search runs long enough
    // to ask many times whether its client is there. The test client half-closes.
    const HttpReply page = Exchange(
        port_, "GET /lum?c=s&f1=5&o1=1&q1=a{1,8}a{1,8}a{1,8}c|a%24 HTTP/1.0\r\n\r\n", 120000);
    EXPECT_NE(page.body.find("<Hits>" + std::to_string(kRecords) + "</Hits>"), std::string::npos)
        << page.body.substr(page.body.find("</Files>"));
    EXPECT_EQ(page.body.find("<CutShort>"), std::string::npos);
}

}  // namespace
}  // namespace lum
