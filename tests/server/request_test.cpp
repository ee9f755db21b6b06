// Tests of the request-head parser: end of head, request line, header lines and the mapping
// of a target to a URL path.
#include "server/request.h"

#include <gtest/gtest.h>

#include <string>

#include "core/config.h"
#include "server/limits.h"

namespace lum {
namespace {

using namespace std::string_literals;

TEST(HeadScannerTest, EndsAtTwoLineFeedsIgnoringCarriageReturns) {
    const struct {
        std::string bytes;
        size_t end;
    } cases[] = {
        {"GET / HTTP/1.0\n\n", 16},
        {"GET / HTTP/1.0\r\n\r\n", 18},
        {"GET / HTTP/1.0\n\r\nX", 17},
        {"GET / HTTP/1.0\r\nA: b\r\n\r\nbody", 24},
        {"GET / HTTP/1.0\r\nA: b\r\n", std::string::npos},
        {"GET / HTTP/1.0\n \n", std::string::npos},
        {"\n\n", std::string::npos},  // blank lines before a request line are skipped
        {"\r\n\nGET / HTTP/1.0\n\n", 19},
        {"", std::string::npos},
    };
    for (const auto& c : cases) {
        HeadScanner scanner;
        EXPECT_EQ(scanner.Scan(c.bytes), c.end) << c.bytes;
    }
}

TEST(HeadScannerTest, FindsTheEndWhenFedOneByteAtATime) {
    const std::string head = "GET / HTTP/1.0\r\nHost: x\r\n\r\ntrailing";
    HeadScanner scanner;
    std::string seen;
    size_t end = std::string::npos;
    for (char c : head) {
        seen += c;
        end = scanner.Scan(seen);
        if (end != std::string::npos) break;
    }
    EXPECT_EQ(end, head.find("trailing"));
}

TEST(ParseRequestHeadTest, RequestLines) {
    const struct {
        std::string head;
        RequestError error;
        std::string method;
        std::string urlPath;
        std::string query;
    } cases[] = {
        {"GET /a.html HTTP/1.0\n\n", RequestError::None, "GET", "/a.html", ""},
        {"get /a.html HTTP/1.0\n\n", RequestError::BadRequestLine, "get", "", ""},
        {"\r\n\nGET /a HTTP/1.0\n\n", RequestError::None, "GET", "/a", ""},
        {"GET http://h:8/a/b?q=1#f HTTP/1.0\n\n", RequestError::None, "GET", "/a/b", "q=1"},
        {"GET HTTPS://h?q HTTP/1.0\n\n", RequestError::None, "GET", "/", "q"},
        {"GET http://h HTTP/1.0\n\n", RequestError::None, "GET", "/", ""},
        {"GET http:///a HTTP/1.0\n\n", RequestError::BadTarget, "GET", "", ""},
        {"GET http://u@h/a HTTP/1.0\n\n", RequestError::BadTarget, "GET", "", ""},
        {"GET ftp://h/a HTTP/1.0\n\n", RequestError::BadTarget, "GET", "", ""},
        {"GET * HTTP/1.0\n\n", RequestError::BadTarget, "GET", "", ""},
        {"  HEAD\t/x?y=1 HTTP/1.0 \n\n", RequestError::None, "HEAD", "/x", "y=1"},
        {"POST /p??a=b#frag HTTP/1.0\n\n", RequestError::None, "POST", "/p", "a=b"},
        {"GET /a#f?x HTTP/1.0\n\n", RequestError::None, "GET", "/a", ""},
        {"PUT /a.html HTTP/1.0\n\n", RequestError::BadMethod, "PUT", "", ""},
        {"", RequestError::BadRequestLine, "", "", ""},
        {"\n\n", RequestError::BadRequestLine, "", "", ""},
        {"GET a.html HTTP/1.0\n\n", RequestError::BadTarget, "GET", "", ""},
        {"GET\n\n", RequestError::BadTarget, "GET", "", ""},
        {"GET /a%00b HTTP/1.0\n\n", RequestError::BadPath, "GET", "", ""},
        {"GET /a%0d%0aX:%20y HTTP/1.0\n\n", RequestError::BadPath, "GET", "", ""},
        {"GET /a%7f HTTP/1.0\n\n", RequestError::BadPath, "GET", "", ""},
        {"GET /%2e%2e/%2e%2e/etc/passwd HTTP/1.0\n\n", RequestError::None, "GET", "/etc/passwd",
         ""},
        {"GET /..%5c..%5cx HTTP/1.0\n\n", RequestError::None, "GET", "/x", ""},
        {"GET //a//b HTTP/1.0\n\n", RequestError::None, "GET", "/a/b", ""},
        {"GET /a/../.. HTTP/1.0\n\n", RequestError::None, "GET", "/", ""},
        {"GET /a%20b/ HTTP/1.0\n\n", RequestError::None, "GET", "/a b/", ""},
    };
    for (const auto& c : cases) {
        tagHSCONNECTION conn;
        EXPECT_EQ(ParseRequestHead(c.head, conn), c.error) << c.head;
        EXPECT_EQ(conn.method, c.method) << c.head;
        EXPECT_EQ(conn.urlPath, c.urlPath) << c.head;
        EXPECT_EQ(conn.query, c.query) << c.head;
    }
}

TEST(ParseRequestHeadTest, HeaderLines) {
    FillServerTables();
    const std::string head =
        "GET /x HTTP/1.0\r\n"
        "Cookie: a=1\r\n"
        "cookie:b=2\r\n"
        "Content-Length: 12\r\n"
        "Authorization: Basic QUJD\r\n"
        "Referer: http://r/\r\n"
        "User-Agent:\t agent 1\r\n"
        "Host: example\r\n"
        "X-Other: ignored\r\n"
        "\r\n";
    tagHSCONNECTION c;
    ASSERT_EQ(ParseRequestHead(head, c), RequestError::None);
    EXPECT_EQ(c.header.find('\r'), std::string::npos);
    EXPECT_EQ(c.requestLine, "GET /x HTTP/1.0");
    EXPECT_EQ(c.cookie, "a=1; b=2");
    EXPECT_EQ(c.contentLength, 12);
    EXPECT_EQ(c.authorization, "Basic QUJD");
    EXPECT_EQ(c.referer, "http://r/");
    EXPECT_EQ(c.userAgent, "agent 1");
    using Vars = std::vector<std::pair<std::string, std::string>>;
    EXPECT_EQ(c.cgiVars, (Vars{{"CONTENT_LENGTH", "12"},
                               {"HTTP_REFERER", "http://r/"},
                               {"HTTP_USER_AGENT", "agent 1"},
                               {"HTTP_HOST", "example"}}));
}

TEST(ParseRequestHeadTest, ControlBytesInHeadLinesAreRefused) {
    FillServerTables();
    const struct {
        std::string line;
        RequestError error;
    } cases[] = {
        {"User-Agent: x\0LD_PRELOAD=/tmp/x.so"s, RequestError::BadHeader},
        {"User\0Agent: x"s, RequestError::BadHeader},
        {"Referer: a\x01b", RequestError::BadHeader},
        {"User-Agent: evil\x1b]0;owned\x07", RequestError::BadHeader},
        {"Accept: a\x0b" "b", RequestError::BadHeader},
        {"Accept: a\x0c", RequestError::BadHeader},
        {"Accept: a\x7f", RequestError::BadHeader},
        {"X-Any: \x1f", RequestError::BadHeader},
        {"Accept: a\tb", RequestError::None},
        {"Accept: caf\xc3\xa9", RequestError::None},
        {"Transfer-Encoding: chunked", RequestError::LengthRequired},
        {"transfer-encoding: identity", RequestError::LengthRequired},
    };
    for (const auto& c : cases) {
        tagHSCONNECTION conn;
        EXPECT_EQ(ParseRequestHead("POST /x HTTP/1.0\r\n" + c.line + "\r\n\r\n", conn), c.error)
            << EscapeControls(c.line);
    }
    // The request line too.
    tagHSCONNECTION conn;
    EXPECT_EQ(ParseRequestHead("GET /x\x01 HTTP/1.0\r\n\r\n", conn), RequestError::BadHeader);
    EXPECT_EQ(StatusForError(RequestError::BadHeader), 400);
    EXPECT_EQ(StatusForError(RequestError::LengthRequired), 411);
}

// Heads that another reader (a proxy in front, a program) could take another way than the
// parser does are refused whole; lengths that agree are one length.
TEST(ParseRequestHeadTest, HeadsReadTwoWaysAreRefused) {
    FillServerTables();
    const struct {
        std::string head;
        RequestError error;
        int64_t length;
    } cases[] = {
        {"POST /x HTTP/1.0\r\nContent-Length: 5\r\nContent-Length: 2\r\n\r\n",
         RequestError::BadHeader, -1},
        {"POST /x HTTP/1.0\r\nContent-Length: 2, 5\r\n\r\n", RequestError::BadHeader, -1},
        {"POST /x HTTP/1.0\r\nContent-Length: 5,\r\n\r\n", RequestError::BadHeader, -1},
        {"POST /x HTTP/1.0\r\nContent-Length: 5, 5\r\n\r\n", RequestError::BadHeader, -1},
        {"POST /x HTTP/1.0\r\nContent-Length: 5\r\nContent-Length: 5\r\n\r\n",
         RequestError::BadHeader, -1},
        {"POST /x HTTP/1.0\r\nContent-Length:\t5 \r\n\r\n", RequestError::None, 5},
        {"POST /x HTTP/1.0\r\nX: a\rb\r\n\r\n", RequestError::BadHeader, -1},
        {"POST /x\r HTTP/1.0\r\n\r\n", RequestError::BadHeader, -1},
        {"POST /x HTTP/1.0\r\nX: a\r\n b\r\n\r\n", RequestError::BadHeader, -1},
        {"POST /x HTTP/1.0\r\nX: a\r\n\tb\r\n\r\n", RequestError::BadHeader, -1},
        {"POST /x HTTP/1.10\r\n\r\n", RequestError::BadVersion, -1},
        {"POST /x HTTP/01.0\r\n\r\n", RequestError::BadVersion, -1},
        {"POST /x HTTP/1.\r\n\r\n", RequestError::BadVersion, -1},
        {"POST /x http/1.0\r\n\r\n", RequestError::BadVersion, -1},
        {"POST /x\r\n\r\n", RequestError::BadVersion, -1},
        {"POST /x HTTP/3.0\r\n\r\n", RequestError::NewerVersion, -1},
        {"POST /x HTTP/1.1\r\nHost: h\r\n\r\n", RequestError::None, 0},
    };
    for (const auto& c : cases) {
        tagHSCONNECTION conn;
        EXPECT_EQ(ParseRequestHead(c.head, conn), c.error) << EscapeControls(c.head);
        if (c.length >= 0) {
            EXPECT_EQ(conn.contentLength, c.length) << EscapeControls(c.head);
        }
    }
}

// The same heads are refused as soon as the offending byte or line end arrives, without
// waiting for a blank line.
TEST(HeadScannerTest, HeadsReadTwoWaysAreMalformedAtOnce) {
    const struct {
        std::string bytes;
        bool malformed;
    } cases[] = {
        {"GET /a HTTP/1.0\r\nX: a\rb", true},
        {"GET /a HTTP/1.0\r\nX: a\r\n b", true},
        {"GET /a HTTP/1.0\r\nX: a\r\n\tb", true},
        {"GET /a\r\n", true},
        {"GET\n", true},
        {"GET /a HTTP/1.0\r\n", false},
        {"GET /a HTTP/1.0\r", false},
        {"GET /a HTTP/1.0\r\nX: a\tb\r\n", false},
        {"\r\n\r\n", false},
    };
    for (const auto& c : cases) {
        HeadScanner scanner;
        scanner.Scan(c.bytes);
        EXPECT_EQ(scanner.Malformed(), c.malformed) << EscapeControls(c.bytes);
    }
}

// A head is read one way: a header line is a name, a colon and a value; Content-Length is one
// number of digits; HTTP/1.1 names its host; the request line and the number of header lines
// have caps of their own.
TEST(ParseRequestHeadTest, HeadLinesHaveOneShape) {
    FillServerTables();
    const std::string manyLines = [] {
        std::string lines;
        for (int i = 0; i < ServerLimits{}.maxHeaderLines + 1; ++i) lines += "X: y\r\n";
        return lines;
    }();
    const std::string longTarget = "/" + std::string(ServerLimits{}.maxRequestLineBytes, 'a');
    const struct {
        std::string head;
        RequestError error;
        int status;
    } cases[] = {
        {"POST /x HTTP/1.0\r\nContent-Length: +5\r\n\r\n", RequestError::BadHeader, 400},
        {"POST /x HTTP/1.0\r\nContent-Length: -1\r\n\r\n", RequestError::BadHeader, 400},
        {"POST /x HTTP/1.0\r\nContent-Length: 0x5\r\n\r\n", RequestError::BadHeader, 400},
        {"POST /x HTTP/1.0\r\nContent-Length:\r\n\r\n", RequestError::BadHeader, 400},
        {"POST /x HTTP/1.0\r\nContent-Length: 5abc\r\n\r\n", RequestError::BadHeader, 400},
        {"POST /x HTTP/1.0\r\nContent-Length: 5 7\r\n\r\n", RequestError::BadHeader, 400},
        {"POST /x HTTP/1.0\r\nContent-Length 5\r\n\r\n", RequestError::BadHeader, 400},
        {"POST /x HTTP/1.0\r\nContent-Length : 5\r\n\r\n", RequestError::BadHeader, 400},
        {"POST /x HTTP/1.0\r\n: 5\r\n\r\n", RequestError::BadHeader, 400},
        {"POST /x HTTP/1.0\r\nX Y: 5\r\n\r\n", RequestError::BadHeader, 400},
        {"POST /x HTTP/1.0\r\nX(Y): 5\r\n\r\n", RequestError::BadHeader, 400},
        {"POST /x HTTP/1.0\r\nX_Y.z~!: a: b\r\n\r\n", RequestError::None, 200},
        {"GET /x HTTP/1.1\r\n\r\n", RequestError::NoHost, 400},
        {"GET /x HTTP/1.1\r\nhost: h\r\n\r\n", RequestError::None, 200},
        {"GET /x HTTP/1.0\r\n\r\n", RequestError::None, 200},
        {"GET " + longTarget + " HTTP/1.0\r\n\r\n", RequestError::LineTooLong, 414},
        {"GET " + longTarget.substr(0, longTarget.size() - 14) + " HTTP/1.0\r\n\r\n",
         RequestError::None, 200},
        {"GET /x HTTP/1.0\r\n" + manyLines + "\r\n", RequestError::TooManyHeaders, 431},
        {"GET /x HTTP/1.0\r\n" + manyLines.substr(6) + "\r\n", RequestError::None, 200},
        {"get /x HTTP/1.0\r\n\r\n", RequestError::BadRequestLine, 400},
        {"Get /x HTTP/1.0\r\n\r\n", RequestError::BadRequestLine, 400},
    };
    for (const auto& c : cases) {
        tagHSCONNECTION conn;
        const RequestError error = ParseRequestHead(c.head, conn);
        EXPECT_EQ(error, c.error) << EscapeControls(c.head.substr(0, 60));
        EXPECT_EQ(StatusForError(error), c.status) << EscapeControls(c.head.substr(0, 60));
    }
    tagHSCONNECTION absolute;
    ASSERT_EQ(ParseRequestHead("GET http://Own.Example:81/p HTTP/1.0\r\n\r\n", absolute),
              RequestError::None);
    EXPECT_EQ(absolute.targetHost, "Own.Example:81");
    EXPECT_EQ(absolute.urlPath, "/p");
    EXPECT_EQ(absolute.requestLine, "GET http://Own.Example:81/p HTTP/1.0");
}

// A lower-case method and a request line past its cap are known before the head ends.
TEST(HeadScannerTest, MethodsAndLongLinesAreJudgedAtOnce) {
    const size_t cap = ServerLimits{}.maxRequestLineBytes;
    const struct {
        std::string bytes;
        bool malformed;
        bool tooLong;
    } cases[] = {
        {"get /", true, false},
        {"GET /", false, false},
        {"\r\n\r\nGET /", false, false},
        {"GET /" + std::string(cap, 'a'), false, true},
        {"\r\n" + std::string(cap, 'A') + "\r\n", true, false},  // one word: no version
        {std::string(cap - 11, 'G') + " / HTTP/1.0\r\n", false, false},
        {"GET / HTTP/1.0\r\nX: " + std::string(cap, 'a'), false, false},
    };
    for (const auto& c : cases) {
        HeadScanner scanner;
        scanner.Scan(c.bytes);
        EXPECT_EQ(scanner.Malformed(), c.malformed) << EscapeControls(c.bytes.substr(0, 40));
        EXPECT_EQ(scanner.LineTooLong(), c.tooLong) << EscapeControls(c.bytes.substr(0, 40));
    }
}

TEST(ParseRequestHeadTest, OnlyKnownHeadersOfPlainNamesBecomeVariables) {
    FillServerTables();
    tagHSCONNECTION c;
    ASSERT_EQ(ParseRequestHead("GET /x HTTP/1.0\r\nAccept-Language: de\r\nProxy: http://evil/\r\n"
                               "X-Forwarded-For: 1.2.3.4\r\nAccept_Language: fr\r\n"
                               "accept-CHARSET: utf-8\r\n\r\n",
                               c),
              RequestError::None);
    using Vars = std::vector<std::pair<std::string, std::string>>;
    EXPECT_EQ(c.cgiVars,
              (Vars{{"HTTP_ACCEPT_LANGUAGE", "de"}, {"HTTP_ACCEPT_CHARSET", "utf-8"}}));
    EXPECT_EQ(CgiVariableForHeader("host"), HeaderCgiVars.Find("host"));
    EXPECT_EQ(CgiVariableForHeader("ho st"), nullptr);
    EXPECT_EQ(CgiVariableForHeader(""), nullptr);
}

TEST(ParseRequestHeadTest, HugeContentLengthClamps) {
    tagHSCONNECTION c;
    ASSERT_EQ(ParseRequestHead("POST /x HTTP/1.0\nContent-Length: 99999999999999999999999\n\n", c),
              RequestError::None);
    EXPECT_GT(c.contentLength, int64_t{1} << 40);
}

TEST(EscapeControlsTest, Cases) {
    EXPECT_EQ(EscapeControls("/a\r\nb\x7f"
                             "c"),
              "/a\\x0D\\x0Ab\\x7Fc");
    EXPECT_EQ(EscapeControls("plain \xC3\xA9"), "plain \xC3\xA9");
}

TEST(StatusForErrorTest, Cases) {
    EXPECT_EQ(StatusForError(RequestError::BadMethod), 405);
    EXPECT_EQ(StatusForError(RequestError::BadTarget), 400);
    EXPECT_EQ(StatusForError(RequestError::BadPath), 400);
    EXPECT_EQ(StatusForError(RequestError::HeadTooLarge), 400);
    EXPECT_EQ(StatusForError(RequestError::BodyTooLarge), 413);
}

}  // namespace
}  // namespace lum
