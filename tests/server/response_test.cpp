// Tests of the response head: status lines, header lines and their order, error pages.
#include "server/response.h"

#include <gtest/gtest.h>

#include <string>

#include "core/config.h"
#include "server/request.h"

namespace lum {
namespace {

// Fixture for the tests that build a head from one connection. SetUp fills the server tables and
// sets the global host to "srv" before presetting the connection, so each test starts from the
// same configuration.
class ResponseHeadTest : public ::testing::Test {
protected:
    void SetUp() override {
        FillServerTables();
        // The 401 case below expects this host name inside its Basic Realm.
        ServerConfig.host = "srv";
        c.Preset();
    }
    // Connection used by the single-connection tests; the table tests build a fresh one per case,
    // so one case's fields never carry into the next.
    tagHSCONNECTION c;
};

// The order clients see, whatever order the headers were set in: content-type and set-cookie
// share their place, the one first set going last.
TEST(ResponseHeadersTest, HeadersGoOutInTheirFixedOrder) {
    ResponseHeaders all;
    // Each header's line is set to its own name, so the joined string shows the output order
    // directly; the order of setting here differs from the expected output.
    for (const char* name : {"www-authenticate", "set-cookie", "content-type", "connection",
                             "location", "server", "content-length", "last-modified"})
        all.Set(name, name);
    std::string wire;
    for (const auto* e : all.Ordered()) wire += e->line + ",";
    EXPECT_EQ(wire,
              "last-modified,content-length,server,location,connection,content-type,set-cookie,"
              "www-authenticate,");

    // Second check: content-type and set-cookie share a place, so between them the order of first
    // setting decides.
    ResponseHeaders h;
    h.Set("content-type", "T1");
    h.Set("set-cookie", "C");
    h.Set("server", "S");
    h.Set("content-type", "T2");  // replaced in place: still older than set-cookie
    std::string order;
    for (const auto* e : h.Ordered()) order += e->line + ",";
    // Server comes first by the fixed order; content-type was first set before set-cookie and
    // keeps that age after being replaced, so it goes last.
    EXPECT_EQ(order, "S,C,T2,");
}

// A plain 200 for a file: the five header lines come in the fixed order, and the Unix time is
// written as an HTTP date.
TEST_F(ResponseHeadTest, StaticFileHead) {
    c.sendLength = 1234;
    c.lastModified = 784111777;  // Sun, 06 Nov 1994 08:49:37 GMT
    c.contentType = "text/plain";
    EXPECT_EQ(BuildResponseHead(c, 200),
              "HTTP/1.0 200 OK\r\n"
              "Last-modified: Sun, 06 Nov 1994 08:49:37 GMT\r\n"
              "Content-length: 1234\r\n"
              "Server: Lum/0.9\r\n"
              "Connection: close\r\n"
              "Content-type: text/plain\r\n"
              "\r\n");
    // Building the head also records the status on the connection.
    EXPECT_EQ(c.statusCode, 200);
}

// Codes 4031 and 4032 are 403 variants: each chooses its own reason text but is recorded as a
// plain 403.
TEST_F(ResponseHeadTest, StatusLinesAndHeaderLines) {
    const struct {
        int code;
        int recorded;
        std::string statusLine;
        std::string location;
        int64_t sendLength;
        // mustHave and mustNotHave are substrings searched for anywhere in the head and page.
        std::string mustHave;
        std::string mustNotHave;
    } cases[] = {
        {4032, 403, "HTTP/1.0 403 Directory Listing Denied", "", 0,
         "<title>HTTP/1.0 403 Directory Listing Denied</title>", "Content-length"},
        {4031, 403, "HTTP/1.0 403 Execution Denied", "", 0, "Content-type: text/html", "Location"},
        {301, 301, "HTTP/1.0 301 Moved Permanently", "/thumbs/", 0, "Location: /thumbs/\r\n",
         "Content-type: image"},
        {404, 404, "HTTP/1.0 404 Not Found", "", 5000, "Content-type: text/html", "Content-length"},
        {200, 200, "HTTP/1.0 200 OK", "", 0, "Connection: close", "Content-length"},
        {401, 401, "HTTP/1.0 401 Unauthorized", "", 0, "WWW-Authenticate: Basic Realm=\"srv\"\r\n",
         "Content-length"},
        {405, 405, "HTTP/1.0 405 Method Not Allowed", "", 0, "<h1>\nHTTP/1.0 405", "Location"},
        {413, 413, "HTTP/1.0 413 Request Entity Too Large", "", 0, "text/html", "Location"},
        {500, 500, "HTTP/1.0 500 Server Error", "", 0, "text/html", "Location"},
        {502, 502, "HTTP/1.0 502 Bad Gateway", "", 0, "<h1>\nHTTP/1.0 502", "image/jpeg"},
        {504, 504, "HTTP/1.0 504 Gateway Timeout", "", 0, "<h1>\nHTTP/1.0 504", "image/jpeg"},
    };
    // Every case presets the connection with type image/jpeg, so a mustNotHave of "image/jpeg" or
    // "Content-type: image" shows the page's own text/html type replaced it. The 404 case sets a
    // length of 5000 that must not appear as Content-length.
    for (const auto& k : cases) {
        tagHSCONNECTION conn;
        conn.Preset();
        conn.contentType = "image/jpeg";
        conn.location = k.location;
        conn.sendLength = k.sendLength;
        const std::string head = BuildResponseHead(conn, k.code);
        // The status line is everything before the first CRLF.
        EXPECT_EQ(head.substr(0, head.find("\r\n")), k.statusLine) << k.code;
        EXPECT_EQ(conn.statusCode, k.recorded) << k.code;
        // On failure the whole head is streamed, so the log shows what was built.
        EXPECT_NE(head.find(k.mustHave), std::string::npos) << k.code << "\n" << head;
        EXPECT_EQ(head.find(k.mustNotHave), std::string::npos) << k.code << "\n" << head;
    }
}

// A quote and angle brackets in the location come out as entities in both the href attribute and
// the link text.
TEST_F(ResponseHeadTest, RedirectPageEscapesTheLocation) {
    c.location = "/a\"b<c>/";
    const std::string head = BuildResponseHead(c, 301);
    EXPECT_NE(
        head.find(
            "<p>Redirected to: <a href=\"/a&quot;b&lt;c&gt;/\">/a&quot;b&lt;c&gt;/</a></p>\n"),
        std::string::npos)
        << head;
    // The redirect page ends with the version footer and closes body and html.
    EXPECT_NE(
        head.find(
            "<hr>\n<p><font size=\"-1\">Lumora Server Version 0.9</font></p>\n</body></html>\n"),
        std::string::npos);
}

// On a phone the error pages and listings read at the phone's width, not shrunk from a desktop
// page: the head carries the viewport line, the text the page shows stays as it was.
TEST_F(ResponseHeadTest, ServerPagesCarryTheViewport) {
    const std::string viewport =
        "<meta name=\"viewport\" content=\"width=device-width, initial-scale=1\">";
    // All the server's page codes, 503 included. The viewport must sit strictly between <head> and
    // </head>.
    for (int code : {301, 400, 401, 403, 4031, 4032, 404, 405, 413, 500, 502, 503, 504}) {
        tagHSCONNECTION conn;
        conn.Preset();
        const std::string page = BuildResponseHead(conn, code);
        const size_t head = page.find("<head>");
        const size_t end = page.find("</head>");
        // ASSERT ends the test at the first page without a closing head, because the position
        // check needs end.
        ASSERT_NE(end, std::string::npos) << code;
        const size_t at = page.find(viewport);
        // A missing viewport gives npos, which is larger than any end, so the check fails rather
        // than passing by accident.
        EXPECT_TRUE(at > head && at < end) << code << "\n" << page;
    }
    // Listings build their heads with MakePageHead, so they carry the viewport as well.
    EXPECT_NE(MakePageHead("Index of: /a/").find(viewport), std::string::npos);
    // The full head: viewport, title, a white body, then an h1 that repeats the title.
    EXPECT_EQ(MakePageHead("T"), "<html><head>\n" + viewport +
                                     "\n<title>T</title>\n</head>\n<body bgcolor=\"#ffffff\">\n"
                                     "<h1>\nT\n</h1>\n");
}

// The pages and images write their heads with ResponseHead: the lines in the order given.
TEST(ResponseHeadBuilderTest, LinesInTheOrderGiven) {
    // Lines follow the status line in the order given, each ending in CRLF, and a blank line
    // closes the head.
    EXPECT_EQ(ResponseHead("200 OK", {"Content-Type: text/html; charset=utf-8", "Vary: Accept"}),
              "HTTP/1.0 200 OK\r\nContent-Type: text/html; charset=utf-8\r\n"
              "Vary: Accept\r\n\r\n");
    // An empty list leaves only the status line and the closing blank line.
    EXPECT_EQ(ResponseHead("404 Not Found", {}), "HTTP/1.0 404 Not Found\r\n\r\n");
}

// A busy image view: the server's 503 answer with the caller's own Retry-After line.
TEST_F(ResponseHeadTest, ErrorAnswerKeepsAnAddedHeaderLine) {
    // The key is lower case while the value is the whole line as sent.
    c.respHeaders.Set("retry-after", "Retry-After: 5");
    const std::string head = BuildResponseHead(c, 503);
    // rfind with position 0 only matches at the start, so this is a prefix check.
    EXPECT_EQ(head.rfind("HTTP/1.0 503 Service Unavailable\r\n", 0), 0u) << head;
    // The CRLF on each side proves Retry-After stands as a line of its own.
    EXPECT_NE(head.find("\r\nRetry-After: 5\r\n"), std::string::npos) << head;
    EXPECT_NE(head.find("\r\nContent-type: text/html\r\n"), std::string::npos) << head;
    EXPECT_NE(head.find("<h1>\nHTTP/1.0 503 Service Unavailable\n</h1>"), std::string::npos);
    EXPECT_EQ(c.statusCode, 503);
}

// Time 0 is a Thursday; 951782400 falls on 29 February 2000, a century year that is still a leap
// year.
TEST(HttpDateTest, EnglishNamesInGmt) {
    EXPECT_EQ(FormatHttpDate(0), "Thu, 01 Jan 1970 00:00:00 GMT");
    EXPECT_EQ(FormatHttpDate(951782400), "Tue, 29 Feb 2000 00:00:00 GMT");
}

}  // namespace
}  // namespace lum
