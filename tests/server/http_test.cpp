// The server over 127.0.0.1: request lines, traversal, redirects, index pages and listings,
// MIME types, Basic authentication, header order, the access log, and slow clients.
#include <arpa/inet.h>
#include <crypt.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <regex>
#include <string>
#include <thread>

#include "core/config.h"
#include "platform/net.h"
#include "server/access_log.h"
#include "server/dispatch.h"
#include "server/engine.h"
#include "server/response.h"
#include "server/static_file.h"
#include "tests/support/http_client.h"
#include "tests/support/server_fixture.h"
#include "tests/support/test_util.h"

namespace lum {
namespace {

namespace fs = std::filesystem;
using test::Exchange;
using test::HttpReply;

// Creates any missing parent directories first, so the fixture can name nested paths such as
// www/list/b.txt in one call. The stream is a temporary, so the file is flushed and closed at the
// end of this statement, before the server can read it.
void WriteFile(const fs::path& path, const std::string& bytes) {
    fs::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary) << bytes;
}

// Builds a Basic Authorization header line by Base64-encoding "user:password" by hand. The input
// is zero-padded to a multiple of three bytes, each three-byte group becomes four six-bit indices
// into the alphabet, and the characters that come only from padding are then replaced by '='. For
// example, "ann" (3 bytes) gives pad 0 and four characters with no '='.
std::string Credentials(const std::string& userColonPassword) {
    static const char kAlphabet[] =
        "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string out;
    std::string s = userColonPassword;
    // Bytes needed to reach a multiple of three. Size 5 gives 5%3=2, 3-2=1, 1%3=1; size 6 gives 0,
    // 3, 3%3=0, so an exact multiple adds nothing.
    size_t pad = (3 - s.size() % 3) % 3;
    s.append(pad, '\0');
    for (size_t i = 0; i < s.size(); i += 3) {
        // Packs three bytes into one 24-bit value. The casts to unsigned char stop bytes above
        // 0x7F from sign-extending into the higher bits.
        unsigned v =
            (unsigned char)s[i] << 16 | (unsigned char)s[i + 1] << 8 | (unsigned char)s[i + 2];
        // Shifts of 18, 12, 6 and 0 take the four six-bit fields, most significant first.
        for (int k = 18; k >= 0; k -= 6) out += kAlphabet[(v >> k) & 63];
    }
    // Each padding byte yields exactly one trailing character made only of padding bits, so the
    // last pad characters become '='. With pad 0 this replace changes nothing.
    out.replace(out.size() - pad, pad, std::string(pad, '='));
    // Ends in CRLF so the result can be passed straight to Get as an extra header line.
    return "Authorization: Basic " + out + "\r\n";
}

std::string RegexEscape(const std::string& text) {
    std::string out;
    for (char c : text) {
        if (std::string_view("\\^$.|?*+()[]{}-").find(c) != std::string_view::npos) out += '\\';
        out += c;
    }
    return out;
}

// Each test gets a fresh temporary tree: a web root, sibling folders outside it and a secret file
// just above it. On top of that it sets global MIME types, directory rules and short limits, then
// calls Start from the base fixture and talks to the server on port_.
class ServerTest : public test::ServerFixture<> {
protected:
    void SetUp() override {
        ServerFixture::SetUp();
        // Set right after the base SetUp so messages from server startup onward land in
        // log_.messages, which Logged searches.
        SetMainDialog(&log_);
        www_ = tmp_.path() / "www";
        // Lies outside www on purpose: the traversal test asserts this text never appears in any
        // reply.
        WriteFile(tmp_.path() / "secret.txt", "TOP SECRET");
        WriteFile(www_ / "a.html", "<p>a</p>");
        WriteFile(www_ / "index.html", "home");
        WriteFile(www_ / "data.xyz", "x");
        WriteFile(www_ / "noext", "n");
        WriteFile(www_ / "UPPER.TXT", "u");
        WriteFile(www_ / "sp ace.txt", "space");
        WriteFile(www_ / "page.shtml", "<!--#include virtual=\"/a.html\" -->");
        WriteFile(www_ / "sub" / "index.html", "sub index");
        // The list files are written out of name order and with sizes 10, 10 and 3 bytes, so name
        // order and size order differ. The empty zdir adds a directory entry.
        WriteFile(www_ / "list" / "b.txt", "bbbbbbbbbb");
        WriteFile(www_ / "list" / "a.txt", "aaaaaaaaaa");
        WriteFile(www_ / "list" / "c.txt", "ccc");
        fs::create_directories(www_ / "list" / "zdir");
        WriteFile(www_ / "nolist" / "x.txt", "x");
        WriteFile(tmp_.path() / "docs" / "f.xyz", "f");
        WriteFile(tmp_.path() / "docs" / "x.txt", "docs x");
        WriteFile(tmp_.path() / "private" / "s.txt", "private");
        WriteFile(www_ / "cgi" / "run.pl", "print 1;");
        // 8 << 20 is 8,388,608 bytes, enough that a client that never reads stalls the server's
        // send. The size and slow-reader tests depend on this.
        WriteFile(www_ / "big.bin", std::string(8 << 20, 'b'));

        // The tests read this log back only after StopWebServer.
        ServeLocally((tmp_.path() / "access.log").string());
        // Used as the Basic realm: BasicAuthentication expects Realm="testhost".
        ServerConfig.host = "testhost";
        ServerConfig.mimes["html"] = "text/html";
        ServerConfig.mimes["txt"] = "text/plain";
        ServerConfig.mimes["xyz"] = "application/x-global";
        // Per the tests below, a type starting with '!' marks a program. A program is refused
        // under a directory whose execute flag is 0 and runs under /cgix/, which has it set.
        ServerConfig.mimes["pl"] = "!/usr/bin/perl";
        ServerConfig.mimes["shtml"] = "server-parsed";
        // Fallback type for an extension with no entry; MimePrecedence removes it to show the
        // built-in default.
        ServerConfig.mimes["*"] = "application/x-star";

        // The last two arguments are the listing flag and the execute flag. "/" allows listings
        // but not execution.
        AddDir("/", www_.string(), 1, 0);
        AddDir("/nolist/", (www_ / "nolist").string(), 0, 0);
        // This type applies only inside /docs/ and must win over the global "xyz" type.
        AddDir("/docs/", (tmp_.path() / "docs").string(), 1, 0).mime["xyz"] = "application/x-dir";
        auto& priv = AddDir("/private/", (tmp_.path() / "private").string(), 0, 0);
        // ann's password is stored in plain text, which the server reports in a log message; bob's
        // is stored as a "$6$" crypt hash.
        priv.userPass["ann"] = "Secret1";
        priv.userPass["bob"] = Hash("bob pw");
        AddDir("/cgix/", (www_ / "cgi").string(), 0, 1);

        ServerLimits limits;
        // The read wait of 1 s and the head deadline of 3 s are what SlowHeadIsCutOffAtTheDeadline
        // plays against. maxBodyBytes of 1000 makes a Content-Length of 1001 draw 413.
        limits.readWaitMs = 1000;
        limits.headDeadlineMs = 3000;
        limits.sendWaitMs = 3000;  // long enough for a sanitizer build reading 8 MiB
        limits.closeStepMs = 10;
        limits.closeSteps = 50;
        limits.stopStepMs = 50;
        limits.stopSteps = 100;
        limits.maxBodyBytes = 1000;
        SetServerLimits(limits);
    }

    // Generates a fresh "$6$" salt with count 0 and no caller-supplied random bytes, then hashes
    // the password. crypt_r returns a pointer into data, so the result is copied into the
    // std::string before data is freed on return.
    static std::string Hash(const char* password) {
        auto data = std::make_unique<crypt_data>();
        char salt[CRYPT_GENSALT_OUTPUT_SIZE];
        crypt_gensalt_rn("$6$", 0, nullptr, 0, salt, sizeof salt);
        return crypt_r(password, salt, data.get());
    }

    // Wraps the base AddDir to set the listing and execute flags and a single index page,
    // index.html. It returns the rule by reference so callers can add MIME types or users to it.
    static tagHSRULESBYDIR& AddDir(const std::string& key, const std::string& folder, int listings,
                                   int execute) {
        auto& r = ServerFixture::AddDir(key, folder);
        r.indexOptions = listings;
        r.execute = execute;
        r.indexPages = {"index.html"};
        return r;
    }

    // Stops the server, so every line is written and every message is in.
    std::string StopAndReadAccessLog() {
        StopWebServer();
        return test::ReadFileBytes(tmp_.path() / "access.log");
    }

    // Matches a substring of the text of any captured message.
    bool Logged(const std::string& text) const {
        for (const auto& m : log_.messages)
            if (m.second.find(text) != std::string::npos) return true;
        return false;
    }

    test::ScopedTempDir tmp_{"lum-http-"};
    fs::path www_;
    test::LogCapture log_;
};

// Sends raw bytes, not client-formatted requests. A bare LF and a mixed "\n\r\n" are accepted as
// line endings. A request line with no version, a %00, an encoded CR LF or a relative target draws
// 400. An overlong target draws 414, while an overlong header line draws 400.
TEST_F(ServerTest, RequestLinesAndHeadEndings) {
    Start();
    const struct {
        std::string request;
        std::string statusLine;
        std::string body;
    } cases[] = {
        {"GET /a.html HTTP/1.0\r\n\r\n", "HTTP/1.0 200 OK", "<p>a</p>"},
        {"get /a.html HTTP/1.0\r\n\r\n", "HTTP/1.0 400 Bad Request", ""},
        {"GET /a.html HTTP/1.0\n\n", "HTTP/1.0 200 OK", "<p>a</p>"},
        {"GET /a.html HTTP/1.0\n\r\n", "HTTP/1.0 200 OK", "<p>a</p>"},
        {"GET /a.html\r\nUser-Agent: x\r\n\r\n", "HTTP/1.0 400 Bad Request", ""},
        {"HEAD /a.html HTTP/1.0\r\n\r\n", "HTTP/1.0 200 OK", ""},
        {"PUT /a.html HTTP/1.0\r\n\r\n", "HTTP/1.0 405 Method Not Allowed", ""},
        {"GET a.html HTTP/1.0\r\n\r\n", "HTTP/1.0 400 Bad Request", ""},
        {"", "", ""},  // the client closed at once: closed silently
        {"GET /a.html HTTP/1.0\r\n", "HTTP/1.0 400 Bad Request", ""},  // closed mid-head
        {"GET /a.html%00.txt HTTP/1.0\r\n\r\n", "HTTP/1.0 400 Bad Request", ""},
        {"GET /a%0d%0aSet-Cookie:%20x HTTP/1.0\r\n\r\n", "HTTP/1.0 400 Bad Request", ""},
        {"GET /" + std::string(70000, 'a') + " HTTP/1.0\r\n\r\n",
         "HTTP/1.0 414 Request-URI Too Large", ""},
        {"GET /a.html HTTP/1.0\r\nX: " + std::string(70000, 'a') + "\r\n\r\n",
         "HTTP/1.0 400 Bad Request", ""},
        {"POST /a.html HTTP/1.0\r\nContent-Length: 1001\r\n\r\n",
         "HTTP/1.0 413 Request Entity Too Large", ""},
        {"GET /missing.html HTTP/1.0\r\n\r\n", "HTTP/1.0 404 Not Found", ""},
        {"GET /sp%20ace.txt HTTP/1.0\r\n\r\n", "HTTP/1.0 200 OK", "space"},
        // The web application is not here: its paths are the directory's, like any other.
        {"GET / HTTP/1.0\r\n\r\n", "HTTP/1.0 200 OK", "home"},
        {"GET /lum HTTP/1.0\r\n\r\n", "HTTP/1.0 404 Not Found", ""},
        {"GET /image?path=a HTTP/1.0\r\n\r\n", "HTTP/1.0 404 Not Found", ""},
    };
    // The body is checked only where the case expects one. Every reply with a status other than
    // 200 must carry an HTML error page whose title repeats the status line; the empty request is
    // skipped because it gets no reply at all.
    for (const auto& c : cases) {
        HttpReply r = Exchange(port_, c.request);
        EXPECT_EQ(r.statusLine, c.statusLine) << c.request.substr(0, 80);
        if (!c.body.empty()) {
            EXPECT_EQ(r.body, c.body) << c.request.substr(0, 80);
        }
        if (!c.statusLine.empty() && r.statusLine.find(" 200 ") == std::string::npos) {
            EXPECT_NE(r.body.find("<title>" + c.statusLine + "</title>"), std::string::npos);
        }
    }
}

// Heads that others read one way and the server read another. Beside each row, what nginx
// 1.22 answers to the same bytes: the server answers the same, but for a clearer status where
// nginx has none (431 for many header lines) and where a name the request came by is not ours,
// in the target or in Host (421, as a foreign Host gets anyway; nginx serves its default
// server).
TEST_F(ServerTest, HeadsAreReadOneWay) {
    Start();
    std::string manyLines;
    // Many short header lines, so it is the number of lines and not the length of any one line
    // that draws 431.
    for (int i = 0; i < 3000; ++i) manyLines += "X-" + std::to_string(i) + ": 1\r\n";
    const std::string get = "GET /a.html HTTP/1.0\r\n";
    const struct {
        std::string request;
        const char* status;  // nginx 1.22
    } cases[] = {
        {get + "Content-Length: +5\r\n\r\n", "400"},                  // 400
        {get + "Content-Length: -1\r\n\r\n", "400"},                  // 400
        {get + "Content-Length: 0x5\r\n\r\n", "400"},                 // 400
        {get + "Content-Length:\r\n\r\n", "400"},                     // 400
        {get + "Content-Length: 5abc\r\n\r\n", "400"},                // 400
        {get + "Content-Length: 5 7\r\n\r\n", "400"},                 // 400
        {get + "Content-Length: 0\r\nContent-Length: 0\r\n\r\n", "400"},  // 400
        {get + "Content-Length: 0\r\n\r\n", "200"},                   // 200
        {get + "Content-Length 5\r\n\r\n", "400"},                    // 400
        {get + "Content-Length : 5\r\n\r\n", "400"},                  // 400
        {get + ": x\r\n\r\n", "400"},                                 // 400
        {get + "X Y: x\r\n\r\n", "400"},                              // 400
        {"get /a.html HTTP/1.0\r\n\r\n", "400"},                      // 400
        {"Get /a.html HTTP/1.0\r\n\r\n", "400"},                      // 400
        {"GET /a.html HTTP/1.1\r\n\r\n", "400"},                      // 400
        {"GET /a.html HTTP/1.1\r\nHost: localhost\r\n\r\n", "200"},  // 200
        {"GET /a.html HTTP/1.0\r\n\r\n", "200"},                      // 200
        {"GET /" + std::string(16 << 10, 'a') + " HTTP/1.0\r\n\r\n", "414"},  // 414
        {get + manyLines + "\r\n", "431"},                              // 400
        {"GET http://localhost/a.html HTTP/1.0\r\n\r\n", "200"},       // 200
        {"GET http://127.0.0.1:1/a.html?x HTTP/1.1\r\nHost: localhost\r\n\r\n", "200"},  // 200
        {"GET http://evil.example/a.html HTTP/1.0\r\n\r\n", "421"},    // 200
        {"GET http://localhost/a.html HTTP/1.1\r\nHost: evil.example\r\n\r\n", "421"},  // 200
        {"\r\nGET /a.html HTTP/1.0\r\n\r\n", "200"},                  // 200
        {"\r\n\r\n\nGET /a.html HTTP/1.0\r\n\r\n", "200"},           // 200
    };
    for (const auto& c : cases) {
        const HttpReply r = Exchange(port_, c.request, 20000);
        const std::string shown = c.request.substr(0, 70);
        // Compares only "HTTP/1.0 " plus the three-digit code, so the reason phrase is left free.
        // The server answers as HTTP/1.0 even to HTTP/1.1 requests.
        EXPECT_EQ(r.statusLine.substr(0, 12), std::string("HTTP/1.0 ") + c.status) << shown;
        if (std::string_view(c.status) == "200") {
            EXPECT_EQ(r.body, "<p>a</p>") << shown;
        } else {
            // No refused head may still leak the file's content.
            EXPECT_EQ(r.body.find("<p>a</p>"), std::string::npos) << shown;
        }
    }
}

TEST_F(ServerTest, TraversalNeverLeavesTheFolder) {
    // The root path belongs to the web application: record what reaches it.
    std::string root;
    // Registered before Start. Every target that resolves to the root path reaches this handler,
    // and the ';' separator lets the exact count be checked.
    RegisterPathHandler("/", [&root](tagHSCONNECTION& c) {
        root += c.urlPath + ";";
        SendResponseHeader(c, 404);
    });
    Start();
    const char* targets[] = {
        "/%2e%2e/secret.txt",
        "/..%5csecret.txt",
        "/..\\secret.txt",
        "//..//secret.txt",
        "/sub/../../secret.txt",
        "/%2e%2e%2fsecret.txt",
        "/docs/..%2f..%2fsecret.txt",
        "/docs/%2e%2e/%2e%2e/secret.txt",
        "/..",
        "/sub/%2e%2e%5c%2e%2e%5csecret.txt",
        "/secret.txt%00.html",
        "/./../secret.txt",
    };
    // Each target must get a status, and it must be 404 or 400, never the secret.
    for (const char* t : targets) {
        HttpReply r = Get(t);
        EXPECT_FALSE(r.statusLine.empty()) << t;
        EXPECT_EQ(r.body.find("TOP SECRET"), std::string::npos) << t;
        EXPECT_TRUE(r.statusLine == "HTTP/1.0 404 Not Found" ||
                    r.statusLine == "HTTP/1.0 400 Bad Request")
            << t << ": " << r.statusLine;
    }
    // A last ".." names the folder above, slash included; at the root it stays at the root
    // (the "/.." of the list above came here too).
    Get("/docs/..");
    Get("/sub/..");
    // "/sub/x/.." drops x and lands on "/sub/", whose index page is served even though x does not
    // exist. "%2e" decodes to "." and is removed the same way.
    EXPECT_EQ(Get("/sub/x/..").body, "sub index");
    EXPECT_EQ(Get("/sub/%2e").body, "sub index");
    StopWebServer();
    // Checked after StopWebServer so every handler has finished appending. The three "/" entries
    // come from "/..", "/docs/.." and "/sub/..".
    EXPECT_EQ(root, "/;/;/;");
}

// A directory named without its trailing slash gets a 301 to the slash form, with any query
// dropped. A missing directory gets 404. With the slash, the result is the index page, a listing
// where allowed, or 403 where listings are off.
TEST_F(ServerTest, RedirectsIndexPagesListingsAndDenials) {
    Start();
    const struct {
        std::string target;
        std::string statusLine;
        std::string location;
        std::string bodyHas;
    } cases[] = {
        {"/docs", "HTTP/1.0 301 Moved Permanently", "/docs/", "Redirected to: <a href=\"/docs/\">"},
        {"/sub", "HTTP/1.0 301 Moved Permanently", "/sub/", ""},
        {"/sub?x=1", "HTTP/1.0 301 Moved Permanently", "/sub/", ""},
        {"/sp%20ace%20dir", "HTTP/1.0 404 Not Found", "", ""},
        {"/sub/", "HTTP/1.0 200 OK", "", "sub index"},
        {"/docs/", "HTTP/1.0 200 OK", "", "Index of: /docs/"},
        {"/list/", "HTTP/1.0 200 OK", "", "Index of: /list/"},
        {"/nolist/", "HTTP/1.0 403 Directory Listing Denied", "", ""},
        {"/nolist", "HTTP/1.0 301 Moved Permanently", "/nolist/", ""},
    };
    for (const auto& c : cases) {
        HttpReply r = Get(c.target);
        EXPECT_EQ(r.statusLine, c.statusLine) << c.target;
        EXPECT_EQ(r.Header("Location"), c.location) << c.target;
        // An empty bodyHas is found at position 0, so those rows check only the status and
        // Location.
        EXPECT_NE(r.body.find(c.bodyHas), std::string::npos) << c.target << "\n" << r.body;
    }
    // The Location line is URL-encoded: no raw blank or quote reaches the header.
    fs::create_directories(www_ / "a \"q\" dir");
    HttpReply r = Get("/a%20%22q%22%20dir");
    EXPECT_EQ(r.statusLine, "HTTP/1.0 301 Moved Permanently");
    EXPECT_EQ(r.Header("Location"), "/a%20%22q%22%20dir/");
}

// The sort key letter is case-insensitive ("s=d" acts as "S=D"). In the expected orders,
// descending size gives b, a, c, zdir/, Parent Directory, and ascending size gives the exact
// reverse.
TEST_F(ServerTest, ListingSortOrders) {
    Start();
    const struct {
        std::string query;
        std::vector<std::string> order;
        std::string link;
    } cases[] = {
        {"", {"Parent Directory", "a.txt", "b.txt", "c.txt", "zdir/"}, "?N=D"},
        {"?N=D", {"zdir/", "c.txt", "b.txt", "a.txt", "Parent Directory"}, "?N=A"},
        {"?s=d", {"b.txt", "a.txt", "c.txt", "zdir/", "Parent Directory"}, "?N=A"},
        {"?S=A", {"zdir/", "Parent Directory", "c.txt", "b.txt", "a.txt"}, "?N=D"},
    };
    for (const auto& c : cases) {
        HttpReply r = Get("/list/" + c.query);
        ASSERT_EQ(r.statusLine, "HTTP/1.0 200 OK");
        // Listings are sent without Content-length.
        EXPECT_EQ(r.Header("Content-length"), "");
        EXPECT_EQ(r.Header("Content-type"), "text/html");
        size_t last = 0;
        for (const auto& name : c.order) {
            // Matching ">name</a>" finds each entry's link text rather than its href.
            size_t at = r.body.find(">" + name + "</a>");
            ASSERT_NE(at, std::string::npos) << name;
            // Positions must strictly increase; the first entry only has to lie past offset 0.
            EXPECT_GT(at, last) << c.query << " " << name;
            last = at;
        }
        // The Name column header must link to the name order listed for each case, for example
        // ?N=D from the default listing.
        EXPECT_NE(r.body.find("<a href=\"/list/" + c.link + "\">Name</a>"), std::string::npos);
    }
}

TEST_F(ServerTest, MimePrecedence) {
    Start();
    const struct {
        std::string target;
        std::string type;
    } cases[] = {
        {"/docs/f.xyz", "application/x-dir"},   // directory over global
        {"/data.xyz", "application/x-global"},  // global
        {"/UPPER.TXT", "text/plain"},           // extension lower-cased
        {"/noext", "application/x-star"},       // "*" when nothing else
        {"/page.shtml", "text/html"},           // server-parsed
    };
    for (const auto& c : cases) EXPECT_EQ(Get(c.target).Header("Content-type"), c.type) << c.target;

    // Without "*", lookup falls back to application/octet-stream. LookupMimeType is called
    // directly with the "/" rule, so no request is needed.
    ServerConfig.mimes.erase("*");
    EXPECT_EQ(LookupMimeType("/x/noext", RulesByDir["/"]), "application/octet-stream");
}

// Programs and parsed pages themselves are the CGI tests' (cgi_hooks_test.cpp); here only how
// static files hand them over.
TEST_F(ServerTest, ProgramsNeedExecutionAndParsedPagesAreParsed) {
    Start();
    // The .pl type marks a program, but "/" has execute 0, so it is refused. The same file reached
    // through /cgix/ would run.
    EXPECT_EQ(Get("/cgi/run.pl").statusLine, "HTTP/1.0 403 Execution Denied");
    HttpReply page = Get("/page.shtml");
    EXPECT_EQ(page.statusLine, "HTTP/1.0 200 OK");
    // The include directive is replaced by a.html's content, and the parsed page is sent without
    // Content-length.
    EXPECT_EQ(page.body, "<p>a</p>");
    EXPECT_EQ(page.Header("Content-length"), "");
}

TEST_F(ServerTest, RegisteredHandlersAnswerTheirPaths) {
    int calls = 0;
    // Registered for "/lum" only: matching is exact and case-sensitive, so "/LUM" falls through to
    // the directory and gets 404.
    RegisterPathHandler("/lum", [&calls](tagHSCONNECTION& c) {
        ++calls;
        c.contentType = "text/xml";
        SendResponseHeader(c, 200);
        const std::string page = "<Page q=\"" + c.query + "\"/>";
        // The length is passed as int64_t to match SendData.
        SendData(page.data(), static_cast<int64_t>(page.size()), c);
    });
    Start();
    HttpReply r = Get("/lum?c=1");
    EXPECT_EQ(r.statusLine, "HTTP/1.0 200 OK");
    EXPECT_EQ(r.body, "<Page q=\"c=1\"/>");
    EXPECT_EQ(Get("/LUM").statusLine, "HTTP/1.0 404 Not Found");  // exact, case-sensitive

    // The pages take no body: a POST with one is refused before the page runs.
    r = Exchange(port_, "POST /lum HTTP/1.0\r\nContent-Length: 10\r\n\r\n0123456789extra");
    EXPECT_EQ(r.statusLine, "HTTP/1.0 413 Request Entity Too Large");
    // A POST with no body does reach the handler, and its query is still passed as c.query.
    EXPECT_EQ(Exchange(port_, "POST /lum?c=1 HTTP/1.0\r\n\r\n").body, "<Page q=\"c=1\"/>");
    StopWebServer();
    // Read after StopWebServer so every handler call has finished. The two calls are the first GET
    // and the bodiless POST.
    EXPECT_EQ(calls, 2);
}

// A password is accepted only through a stored plain-text match or its crypt hash. Sending the
// stored hash itself as the password must fail, so a hashed entry is compared by hashing what the
// client sends, not by comparing strings. A missing colon, an unknown user or a different case is
// refused.
TEST_F(ServerTest, BasicAuthentication) {
    Start();
    const struct {
        std::string header;
        std::string statusLine;
    } cases[] = {
        {"", "HTTP/1.0 401 Unauthorized"},
        {Credentials("ann"), "HTTP/1.0 401 Unauthorized"},           // no colon
        {Credentials("carl:Secret1"), "HTTP/1.0 401 Unauthorized"},  // unknown user
        {Credentials("ann:secret1"), "HTTP/1.0 401 Unauthorized"},   // wrong case
        {Credentials("ann:Secret1"), "HTTP/1.0 200 OK"},
        {Credentials("bob:bob pw"), "HTTP/1.0 200 OK"},  // a crypt(3) hash
        {Credentials("bob:" + RulesByDir["/private/"].userPass["bob"]),
         "HTTP/1.0 401 Unauthorized"},
    };
    for (const auto& c : cases) {
        HttpReply r = Get("/private/s.txt", c.header);
        EXPECT_EQ(r.statusLine, c.statusLine) << c.header;
        if (c.statusLine.find("401") != std::string::npos) {
            // The realm is taken from ServerConfig.host.
            EXPECT_EQ(r.Header("WWW-Authenticate"), "Basic Realm=\"testhost\"");
        } else {
            EXPECT_EQ(r.body, "private");
        }
    }
    const std::string log = StopAndReadAccessLog();
    // The access log's user field holds the authenticated name. Neither the log file nor any
    // captured message may contain the password.
    EXPECT_NE(log.find(" - ann - ["), std::string::npos);
    EXPECT_NE(log.find(" - bob - ["), std::string::npos);
    EXPECT_EQ(log.find("Secret1"), std::string::npos);
    // Only the plain-text entry draws a log message; the hashed one is never mentioned.
    EXPECT_TRUE(Logged("Plain-text password for user ann in directory /private/"));
    EXPECT_FALSE(Logged("user bob"));
    for (const auto& m : log_.messages) EXPECT_EQ(m.second.find("Secret1"), std::string::npos);
}

// Checks the exact header lines, their order and their casing. Last-modified is rebuilt from the
// file's stat mtime with the same FormatHttpDate the server uses.
TEST_F(ServerTest, StaticFileHeadOrder) {
    Start();
    HttpReply r = Get("/a.html");
    struct stat st {};
    ASSERT_EQ(::stat((www_ / "a.html").c_str(), &st), 0);
    const std::vector<std::string> expected = {
        "Last-modified: " + FormatHttpDate(st.st_mtime),
        "Content-length: 8",
        "Server: Lum/0.9",
        "Connection: close",
        "Content-type: text/html",
    };
    EXPECT_EQ(r.statusLine, "HTTP/1.0 200 OK");
    EXPECT_EQ(r.headers, expected);
    EXPECT_EQ(r.body, "<p>a</p>");

    // The 8 MiB file must arrive whole, with an exact Content-length.
    HttpReply big = Get("/big.bin");
    EXPECT_EQ(big.Header("Content-length"), std::to_string(8 << 20));
    EXPECT_EQ(big.body.size(), size_t{8} << 20);
}

TEST_F(ServerTest, AccessLogLines) {
    Start();
    Get("/a.html", "Referer: http://ref/\r\nUser-Agent: tester 1\r\n");
    Get("/missing");
    Exchange(port_, "");  // closed without a byte: no line
    const std::string log = StopAndReadAccessLog();

    // The name once the resolver has it; the number until then.
    std::string host = net::ReverseLookup(htonl(INADDR_LOOPBACK));
    host = host.empty() ? RegexEscape("127.0.0.1")
                        : "(?:" + RegexEscape("127.0.0.1") + "|" + RegexEscape(host) + ")";
    // The zone is taken from the local offset at check time, which assumes it was the same when
    // the lines were logged.
    std::tm tm{};
    std::time_t now = std::time(nullptr);
    localtime_r(&now, &tm);
    const std::string zone = FormatZone(tm.tm_gmtoff);
    const std::string stamp =
        R"(\[\d\d/[A-Z][a-z][a-z]/\d{4}:\d\d:\d\d:\d\d )" + RegexEscape(zone) + R"(\])";
    // regex_match over the whole log requires exactly two lines. The empty user field shows as "-
    // -", the first request logs 200 with 8 body bytes and its quoted Referer and User-Agent, and
    // the second logs empty quotes. The bare connection adds no line.
    const std::regex expected(host + " -  - " + stamp +
                              R"re( "GET /a.html HTTP/1.0" 200 8 "http://ref/" "tester 1"\n)re" +
                              host + " -  - " + stamp +
                              R"re( "GET /missing HTTP/1.0" 404 \d+ "" ""\n)re");
    EXPECT_TRUE(std::regex_match(log, expected)) << log;
}

// Whatever made the answer, its access-log line holds the bytes of body the client got: files,
// listings, server-parsed pages, programs, error pages; a HEAD answer has none.
TEST_F(ServerTest, AccessLogCountsTheBodySentForEveryKindOfAnswer) {
    // A shell program under /cgix/, where execution is on, that writes its own Content-Type header
    // before its body.
    WriteFile(www_ / "cgi" / "hello.sh", "printf 'Content-Type: text/plain\\r\\n\\r\\nhello from sh'\n");
    ServerConfig.mimes["sh"] = "!/bin/sh";
    Start();
    const char* const paths[] = {
        "GET /a.html", "GET /list/", "GET /page.shtml", "GET /cgix/hello.sh", "GET /missing",
        "GET /sub",    "PUT /a.html", "HEAD /a.html",   "HEAD /missing",
    };
    std::map<std::string, size_t> received;
    for (const char* p : paths) {
        // Body sizes the client actually received, keyed by method and path, to compare with the
        // logged counts.
        const HttpReply r = Exchange(port_, std::string(p) + " HTTP/1.0\r\n\r\n");
        ASSERT_FALSE(r.statusLine.empty()) << p;
        received[p] = r.body.size();
    }
    // These make sure the comparison is not trivially zero for programs and error pages, and that
    // HEAD really sends no body.
    EXPECT_GT(received["GET /cgix/hello.sh"], 0u);
    EXPECT_GT(received["GET /missing"], 0u);
    EXPECT_EQ(received["HEAD /a.html"], 0u);
    const std::string log = StopAndReadAccessLog();
    for (const char* p : paths) {
        std::smatch m;
        // Captures the byte count that follows the status in the line for this request.
        ASSERT_TRUE(std::regex_search(
            log, m, std::regex("\"" + RegexEscape(p) + R"re( HTTP/1.0" \d+ (\d+) )re")))
            << p << "\n" << log;
        EXPECT_EQ(std::stoull(m[1]), received[p]) << p;
    }
}

TEST_F(ServerTest, SlowReaderIsDroppedWhileOthersAreServed) {
    Start();
    // This client sends its request and then never reads, so the server's send of 8 MiB stalls.
    int slow = test::ConnectLocal(port_, 4096);
    ASSERT_GE(slow, 0);
    ASSERT_TRUE(test::SendAll(slow, "GET /big.bin HTTP/1.0\r\n\r\n"));
    // Gives the server time to start sending big.bin before the second request.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_EQ(Get("/a.html").body, "<p>a</p>");      // served while the slow one is stuck
    EXPECT_GE(WebServerClientCount(), 1);            // the slow one is still being served
    // StopWebServer waits for the slow client's thread, which ends after the 3 s send wait runs
    // out.
    const std::string log = StopAndReadAccessLog();  // waits for the slow client's thread
    ::close(slow);
    EXPECT_TRUE(Logged("Error WSAWaitonSend"));
    std::smatch m;
    ASSERT_TRUE(std::regex_search(log, m, std::regex(R"("GET /big.bin HTTP/1.0" 200 (\d+))")));
    // The logged count is what was actually sent before the drop, so it is below the full 8 MiB.
    EXPECT_LT(std::stoll(m[1]), 8 << 20);
}

// The head is 22 + 12 + 100 + 4 = 138 bytes. At one byte per 250 ms, sending it all would take
// about 34.5 s, so the 3 s head deadline must cut it off after roughly a dozen bytes.
TEST_F(ServerTest, SlowHeadIsCutOffAtTheDeadline) {
    Start();
    int fd = test::ConnectLocal(port_);
    ASSERT_GE(fd, 0);
    const std::string head =
        "GET /a.html HTTP/1.0\r\nUser-Agent: " + std::string(100, 'x') + "\r\n\r\n";
    size_t sent = 0;
    bool closed = false;
    std::string got;
    const auto start = std::chrono::steady_clock::now();
    // One byte every 250 ms: each wait is short of the 1 s read wait, the whole is past the
    // 3 s deadline.
    while (sent < head.size() && !closed) {
        // MSG_NOSIGNAL makes a send on a closed connection return an error instead of raising
        // SIGPIPE in the test process.
        if (::send(fd, head.data() + sent, 1, MSG_NOSIGNAL) != 1) break;
        ++sent;
        std::this_thread::sleep_for(std::chrono::milliseconds(250));
        got += test::ReadAll(fd, 1);
        char c;
        // A non-blocking read: 0 means the server closed the connection, and an error other than
        // EAGAIN is also treated as closed.
        ssize_t n = ::recv(fd, &c, 1, MSG_DONTWAIT);
        closed = n == 0 || (n < 0 && errno != EAGAIN);
    }
    const auto took = std::chrono::steady_clock::now() - start;
    ::close(fd);
    EXPECT_TRUE(closed || sent < head.size());
    EXPECT_LT(sent, head.size());
    // The server must close silently, without sending a 400 or any other reply to the unfinished
    // head.
    EXPECT_TRUE(got.empty()) << got;
    // Well under the 34.5 s a full send would take, so only the deadline can end the loop this
    // early.
    EXPECT_LT(took, std::chrono::seconds(10));
}

// If the root folder is missing, start fails with 3, logs, stops and leaves port 0. A missing
// folder for another directory only logs and the server still starts, with requests there getting
// 404.
TEST_F(ServerTest, StartFailures) {
    RulesByDir["/"].pathName = (tmp_.path() / "no-such-www").string();
    EXPECT_EQ(StartWebServer(), 3);
    EXPECT_TRUE(Logged("WebServer Directory: /\r\nFolder Not Found: "));
    EXPECT_TRUE(Logged("WebServer Stopped"));
    EXPECT_EQ(WebServerPort(), 0);

    RulesByDir["/"].pathName = www_.string();
    RulesByDir["/gone/"].pathName = (tmp_.path() / "gone").string();
    Start();
    EXPECT_TRUE(Logged("WebServer Directory: /gone/"));
    EXPECT_EQ(Get("/gone/x").statusLine, "HTTP/1.0 404 Not Found");

    // The port is saved before stopping, then held by another listening socket so the restart's
    // bind fails with 3.
    const int busy = port_;
    StopWebServer();
    int holder = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<uint16_t>(busy));
    addr.sin_addr.s_addr = htonl(INADDR_ANY);
    ASSERT_EQ(::bind(holder, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    ASSERT_EQ(::listen(holder, 1), 0);
    ServerConfig.port = busy;
    EXPECT_EQ(StartWebServer(), 3);
    EXPECT_TRUE(Logged("Error on Bind. Server Port in Use?"));
    ::close(holder);
}

}  // namespace
}  // namespace lum
