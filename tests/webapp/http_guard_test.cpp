// What the server guards whatever road a request takes, over 127.0.0.1: a write is checked
// before the catalogue's state is looked at, the files of the photo folders stay sandboxed and
// the thumbnails under the catalogue's users through any block or link, the program's own
// files are never sent, an Origin counts only as a browser reads it, and every page the server
// makes itself refuses to be framed.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "core/config.h"
#include "core/datafiles.h"
#include "core/server_state.h"
#include "server/engine.h"
#include "tests/support/fixtures.h"
#include "tests/support/http_client.h"
#include "tests/support/server_fixture.h"
#include "tests/support/test_util.h"
#include "tests/webapp/page_fixture.h"
#include "webapp/handlers.h"

namespace lum {
namespace {

namespace fs = std::filesystem;
using test::Exchange;
using test::HttpReply;

constexpr const char* kCredentials = "Authorization: Basic YW5uOlNlY3JldDE=\r\n";  // ann:Secret1
constexpr const char* kProof = "X-Lumora-Write: 1\r\n";

class HttpGuardTest : public test::ServerFixture<test::PageTest> {
protected:
    void SetUp() override {
        ServerFixture::SetUp();
        SetMainDialog(&log_);
        app_ = fs::current_path();
        photos_ = app_ / "Photos";
        thumbs_ = app_ / "thumbs";
        outside_ = app_ / "outside";
        for (const fs::path& folder : {photos_ / "a", thumbs_ / "2024", outside_, app_ / "logs"})
            ASSERT_TRUE(fixtures::MakeFolders(folder.string()));
        ImageFolder = photos_.string() + "/";
        ThumbFolder = thumbs_.string() + "/";
        LoadRecords({test::TaggedRecord(photos_.string() + "/a/x.jpg", "Beach", "sun")});
        fs::copy_file(fs::path(LUM_SOURCE_DIR) / "scripts/app/mimes.dat", kMimesFileName);
        ASSERT_EQ(LoadMimes(), 0);
        ASSERT_TRUE(fixtures::WriteTinyJpeg((thumbs_ / "2024" / "x.jpg.jpg").string()));
        for (const fs::path& file : {photos_ / "evil.html", outside_ / "page.html",
                                     app_ / "keywords.dat", app_ / "logs" / "server.log",
                                     app_ / "logs" / "tx.log", app_ / "notes.txt"})
            ASSERT_TRUE(fixtures::WriteFile(file.string(), "<html><script>1</script></html>"));

        ServeLocally((app_ / "access.log").string());
        AddDir("/", (fs::path(LUM_SOURCE_DIR) / "www").string());
        AddDir("/thumbs/", thumbs_.string()).indexOptions = 1;
        RegisterWebAppHandlers();
    }

    // The answer to method target with these head lines.
    HttpReply Ask(const std::string& method, const std::string& target,
                  const std::string& headLines = "") {
        return Exchange(port_, method + " " + target + " HTTP/1.0\r\n" + headLines + "\r\n");
    }

    fs::path app_, photos_, thumbs_, outside_;
    test::LogCapture log_;
};

// A write is checked (its proof, its origin) before anything else: while the catalogue is being
// rebuilt, a write is answered in its own text form, never with the Wait page, whose reload
// would carry it again as a request of our own origin. Pages still get the Wait page.
TEST_F(HttpGuardTest, WritesAreAnsweredAsWritesWhileTheCatalogueIsBusy) {
    Start();
    const std::string port = std::to_string(port_);
    const std::string busy = "X503 The catalogue is being rebuilt; try again\r\n";
    const std::string refused = "X403 Cross-site request refused\r\n";
    const std::string wait = "Wait.xsl";
    const struct {
        std::string target;
        std::string headers;
        std::string answer;  // the whole body, or (wait) the Wait page
    } cases[] = {
        {"/lum?c=ts&file=x.jpg&hl=X", "", refused},
        {"/lum?c=ts&file=x.jpg&hl=X", "Sec-Fetch-Site: cross-site\r\n", refused},
        {"/lum?c=us&file=x.jpg&rad1=3", "Referer: http://evil.test/\r\n", refused},
        {"/lum?c=ts&file=x.jpg&hl=X",
         "Sec-Fetch-Site: same-origin\r\nReferer: http://evil.test/\r\n", refused},
        {"/?c=ts&file=x.jpg&hl=X", kProof, busy},
        {"/lum?C=ts&file=x.jpg&hl=X", kProof, busy},
        {"/lum?c=%74s&file=x.jpg&hl=X", kProof, busy},
        {"/lum?c=us&file=x.jpg&rad1=3",
         "Sec-Fetch-Site: same-origin\r\nReferer: http://127.0.0.1:" + port + "/lum\r\n", busy},
        {"/lum?c=s&f1=5&o1=1&q1=beach", "", wait},
        {"/lum?c=t", kProof, wait},
    };
    CatalogueBusy = 1;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.target + " " + c.headers);
        const HttpReply reply = Ask("GET", c.target, c.headers);
        EXPECT_EQ(reply.statusLine, "HTTP/1.0 200 OK");
        EXPECT_EQ(reply.Header("X-Frame-Options"), "DENY");
        if (c.answer == wait) {
            EXPECT_NE(reply.body.find(wait), std::string::npos) << reply.body;
        } else {
            EXPECT_EQ(reply.Header("Content-Type"), "text/plain");
            EXPECT_EQ(reply.body, c.answer);
        }
    }
    CatalogueBusy = 0;
    // Once the rebuild is over the same write is carried out (here: no such record).
    EXPECT_TRUE(Ask("GET", "/lum?c=ts&file=nowhere.jpg&hl=X", kProof)
                    .body.ends_with("X404 NOT FOUND nowhere.jpg\r\n"));
}

// A file reached through a block whose folder is, or lies in, the image or thumbnail folder is
// sandboxed whatever its real path; a file whose real path lies there is sandboxed whatever
// block reached it.
TEST_F(HttpGuardTest, PhotoFolderFilesAreSandboxedByTheBlockAndByTheRealPath) {
    fs::create_symlink(outside_ / "page.html", photos_ / "a" / "page.html");
    fs::create_symlink(outside_, photos_ / "a" / "out");
    fs::create_symlink(outside_ / "page.html", thumbs_ / "page.html");
    fs::create_symlink(photos_ / "evil.html", outside_ / "evil-link.html");
    fs::create_symlink(photos_, outside_ / "photos-link");
    AddDir("/photos/", photos_.string());
    AddDir("/a/", (photos_ / "a").string());
    AddDir("/outside/", outside_.string());
    Start();
    const struct {
        std::string target;
        bool sandboxed;
    } cases[] = {
        {"/photos/a/page.html", true},
        {"/photos/a/out/page.html", true},
        {"/a/page.html", true},
        {"/thumbs/page.html", true},
        {"/photos/evil.html", true},
        {"/outside/evil-link.html", true},
        {"/outside/photos-link/evil.html", true},
        {"/outside/page.html", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.target);
        for (const char* method : {"GET", "HEAD"}) {
            const HttpReply reply = Ask(method, c.target);
            EXPECT_EQ(reply.statusLine, "HTTP/1.0 200 OK") << method;
            EXPECT_EQ(reply.Header("X-Content-Type-Options"), c.sandboxed ? "nosniff" : "")
                << method;
            EXPECT_EQ(reply.Header("Content-Security-Policy"), c.sandboxed ? "sandbox" : "")
                << method;
        }
    }
}

// With users on the catalogue, its thumbnails and their listings need them through every road:
// /thumbs/, a block over the thumbnail folder's parent, a link to the folder or to one
// thumbnail in another block's folder.
TEST_F(HttpGuardTest, ThumbnailsNeedTheCataloguesUsersByEveryRoad) {
    fs::create_symlink(thumbs_, outside_ / "th");
    fs::create_symlink(thumbs_ / "2024" / "x.jpg.jpg", outside_ / "one.jpg");
    AddDir("/lum/", outside_.string()).userPass["ann"] = "Secret1";
    AddDir("/app/", app_.string()).indexOptions = 1;
    AddDir("/th/", (outside_ / "th").string()).indexOptions = 1;
    AddDir("/outside/", outside_.string()).indexOptions = 1;
    Start();
    const struct {
        std::string target;
        bool guarded;
    } cases[] = {
        {"/thumbs/2024/x.jpg.jpg", true},
        {"/thumbs/2024/", true},
        {"/app/thumbs/2024/x.jpg.jpg", true},
        {"/app/thumbs/2024/", true},
        {"/app/thumbs/", true},
        {"/app/thumbs/2024", true},  // the redirect to the folder tells nothing either
        {"/th/2024/x.jpg.jpg", true},
        {"/th/", true},
        {"/outside/th/2024/x.jpg.jpg", true},
        {"/outside/th/2024/", true},
        {"/outside/one.jpg", true},
        {"/outside/page.html", false},
        {"/app/notes.txt", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.target);
        for (const char* method : {"GET", "HEAD"}) {
            const HttpReply bare = Ask(method, c.target);
            const HttpReply admitted = Ask(method, c.target, kCredentials);
            EXPECT_EQ(bare.statusLine == "HTTP/1.0 401 Unauthorized", c.guarded) << method;
            EXPECT_NE(admitted.statusLine, "HTTP/1.0 401 Unauthorized") << method;
            if (c.guarded) {
                EXPECT_EQ(bare.body.find("x.jpg"), std::string::npos) << bare.body;
            }
        }
    }
}

// The program's settings (with their password hashes), catalogue, history lists, status and
// logs are never sent, by a block over the program's folder, over a folder that holds it, or a
// link to them: 403, and the event log says which file was refused.
TEST_F(HttpGuardTest, TheProgramsOwnFilesAreNeverServed) {
    fs::create_symlink(app_ / kConfigFileName, outside_ / "settings.txt");
    fs::create_symlink(app_ / "logs", outside_ / "logs");
    ASSERT_TRUE(fixtures::WriteFile((app_ / "access.log").string(), "earlier line\n"));
    AddDir("/app/", app_.string()).indexOptions = 1;
    AddDir("/up/", app_.parent_path().string());
    AddDir("/outside/", outside_.string());
    Start();
    const std::string up = "/up/" + app_.filename().string() + "/";
    const struct {
        std::string target;
        bool refused;
    } cases[] = {
        {"/app/lumora.cfg", true},
        {"/app/database.dat", true},
        {"/app/keywords.dat", true},
        {"/app/mimes.dat", true},
        {"/app/logs/server.log", true},
        {"/app/logs/tx.log", true},
        {"/app/access.log", true},
        {up + "lumora.cfg", true},
        {up + "database.dat", true},
        {up + "logs/tx.log", true},
        {"/outside/settings.txt", true},
        {"/outside/logs/server.log", true},
        {"/app/notes.txt", false},
        {up + "notes.txt", false},
        {"/outside/page.html", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.target);
        for (const char* method : {"GET", "HEAD"}) {
            const HttpReply reply = Ask(method, c.target);
            EXPECT_EQ(reply.statusLine, c.refused ? "HTTP/1.0 403 Forbidden" : "HTTP/1.0 200 OK")
                << method;
            if (c.refused) {
                EXPECT_EQ(reply.body.find("Ann"), std::string::npos) << reply.body;
            }
        }
    }
    StopWebServer();
    int logged = 0;
    for (const auto& [kind, text] : log_.messages)
        if (text.find("Refused to serve one of the program's own files: ") == 0) ++logged;
    EXPECT_EQ(logged, 2 * 12);
}

// An Origin or Referer counts as ours only where a browser would read it so: a backslash (a
// browser reads it as a slash), user information, a percent sign or anything else outside a
// plain host and port makes it foreign.
TEST_F(HttpGuardTest, OriginsAreReadAsABrowserReadsThem) {
    Start();
    const std::string port = std::to_string(port_);
    const std::string refused = "X403 Cross-site request refused\r\n";
    const std::string passed = "X404 NOT FOUND nowhere.jpg\r\n";
    const struct {
        std::string source;
        std::string answer;
    } cases[] = {
        {"Origin: http://127.0.0.1:" + port, passed},
        {"Referer: http://127.0.0.1:" + port + "/lum?c=t", passed},
        {"Origin: http://[::1]:" + port, passed},
        {"Origin: http://evil.test\\@127.0.0.1:" + port, refused},
        {"Referer: http://evil.test:80\\@127.0.0.1/", refused},
        {"Referer: http://evil.test\\.127.0.0.1/", refused},
        {"Origin: http://user@127.0.0.1:" + port, refused},
        {"Origin: http://user:pass@127.0.0.1:" + port, refused},
        {"Referer: http://@127.0.0.1/lum", refused},
        {"Origin: http://127.0.0.1%2f@evil.test", refused},
        {"Origin: http://local%68ost:" + port, refused},
        {"Origin: http://127.0.0.1\t:" + port, refused},
        {"Origin: http://127.0.0.1:99999", refused},
        {"Origin: http://127.0.0.1:8a", refused},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.source);
        const HttpReply reply =
            Ask("GET", "/lum?c=ts&file=nowhere.jpg&hl=X", kProof + c.source + "\r\n");
        EXPECT_TRUE(reply.body.ends_with(c.answer)) << reply.body;
    }
}

// A write that has our pages' proof but is refused for its origin is logged with the origin
// seen and the serveraliases line that would admit it (an https front on another port refuses
// every save until it is named).
TEST_F(HttpGuardTest, ARefusedOriginIsLoggedWithTheLineThatAdmitsIt) {
    Start();
    const struct {
        std::string source;
        std::string logged;
    } cases[] = {
        {"Origin: https://photos.example:8443",
         "Tag write refused: its origin https://photos.example:8443 is not one of this server's; "
         "if it is your own front, the line \"serveraliases https://photos.example:8443\" in "
         "lumora.cfg admits it"},
        {"Referer: HTTPS://Photos.Example:443/lum?c=t",
         "Tag write refused: its origin https://photos.example is not one of this server's; "
         "if it is your own front, the line \"serveraliases https://photos.example\" in "
         "lumora.cfg admits it"},
        {"Origin: http://evil.test\\@127.0.0.1",
         "Tag write refused: its origin http://evil.test\\x5C@127.0.0.1 is no web origin a browser "
         "and this server read alike, and no serveraliases line admits it"},
    };
    for (const auto& c : cases)
        EXPECT_TRUE(Ask("GET", "/lum?c=us&file=nowhere.jpg&rad1=3",
                        "Sec-Fetch-Site: same-origin\r\n" + c.source + "\r\n")
                        .body.ends_with("X403 Cross-site request refused\r\n"))
            << c.source;
    // A page of another site gives no proof: refused, and no line names it.
    EXPECT_TRUE(Ask("GET", "/lum?c=us&file=nowhere.jpg&rad1=3",
                    "Sec-Fetch-Site: cross-site\r\nOrigin: https://evil.example\r\n")
                    .body.ends_with("X403 Cross-site request refused\r\n"));
    StopWebServer();
    std::vector<std::string> logged;
    for (const auto& [kind, text] : log_.messages)
        if (text.starts_with("Tag write refused")) logged.push_back(text);
    ASSERT_EQ(logged.size(), std::size(cases));
    for (size_t i = 0; i < logged.size(); ++i) EXPECT_EQ(logged[i], cases[i].logged);
}

// Every page the server makes itself (error pages of every kind, folder listings of the
// thumbnail and photo folders) refuses to be shown in another page's frame; the files of www/
// are sent with their own heads.
TEST_F(HttpGuardTest, PagesTheServerMakesItselfRefuseToBeFramed) {
    AddDir("/photos/", photos_.string()).indexOptions = 1;
    AddDir("/app/", app_.string());
    AddDir("/guarded/", outside_.string()).userPass["ann"] = "Secret1";
    Start();
    const struct {
        std::string request;
        std::string status;
        bool framed;  // may be framed: sent as it is
    } cases[] = {
        {"GET /thumbs/ HTTP/1.0\r\n", "200 OK", false},
        {"GET /photos/a/ HTTP/1.0\r\n", "200 OK", false},
        {"GET /nothing-here HTTP/1.0\r\n", "404 Not Found", false},
        {"GET /lum HTTP/1.0\r\nHost: evil.example\r\n", "421 Misdirected Request", false},
        {"GET /guarded/page.html HTTP/1.0\r\n", "401 Unauthorized", false},
        {"GET /app/lumora.cfg HTTP/1.0\r\n", "403 Forbidden", false},
        {"GET /photos/a HTTP/1.0\r\n", "301 Moved Permanently", false},
        {"GET /common/lum.js HTTP/1.0\r\n", "200 OK", true},
    };
    for (const auto& c : cases) {
        for (const char* method : {"GET", "HEAD"}) {
            const std::string request = method + c.request.substr(3);
            SCOPED_TRACE(request);
            const HttpReply reply = Exchange(port_, request + "\r\n");
            EXPECT_EQ(reply.statusLine, "HTTP/1.0 " + c.status);
            EXPECT_EQ(reply.Header("X-Frame-Options"), c.framed ? "" : "DENY");
            EXPECT_EQ(reply.Header("Content-Security-Policy"),
                      c.framed ? "" : "frame-ancestors 'none'");
        }
    }
    // A malformed request gets the server's own page too.
    const HttpReply bad = Exchange(port_, "GET lum HTTP/1.0\r\n\r\n");
    EXPECT_EQ(bad.statusLine, "HTTP/1.0 400 Bad Request");
    EXPECT_EQ(bad.Header("X-Frame-Options"), "DENY");
}

}  // namespace
}  // namespace lum
