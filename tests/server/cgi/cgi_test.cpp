// CGI runs: the environment a program sees, the reading of its head, and real sh and python3
// programs relayed through the callbacks (head, body, timeouts, kills, no leaks).
#include "server/cgi.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <mutex>
#include <thread>

#include "core/config.h"
#include "server/cgi_groups.h"
#include "tests/server/cgi/cgi_support.h"
#include "tests/support/test_util.h"

namespace lum {
namespace {

using namespace std::chrono_literals;
using namespace std::string_literals;

// Names keeps the order Entries yields, so tests can check both the position of a variable and
// whether it is repeated.
std::vector<std::string> Names(const CgiEnvironment& env) {
    std::vector<std::string> names;
    for (const auto& [name, value] : env.Entries()) names.push_back(name);
    return names;
}

// Value uses "<absent>" for a missing name, so a variable that is absent and one set to "" stay
// distinct in EXPECT_EQ.
std::string Value(const CgiEnvironment& env, const char* name) {
    const std::string* value = env.Find(name);
    return value == nullptr ? "<absent>" : *value;
}

// RunPlRequest returns the baseline request, a GET for a script followed by the extra path "/a/b".
// The URL path is the script's path plus that extra path, which lets SCRIPT_NAME and PATH_INFO be
// told apart. Tests copy it and change single fields.
CgiRequest RunPlRequest() {
    CgiRequest request;
    request.filePath = "/srv/www/cgi/run.pl";
    request.interpreter = "/usr/bin/perl";
    request.method = "GET";
    request.dirKey = "/";
    request.dirPathName = "/srv/www";
    request.remoteAddr = "127.0.0.1";
    request.remoteHost = "localhost";
    request.urlPath = "/cgi/run.pl/a/b";
    request.query = "x=1&y=%20";
    request.scriptPath = "cgi/run.pl";
    request.extraPath = "/a/b";
    request.translatedPath = "/srv/www/a/b";
    request.cgiVars = {{"HTTP_ACCEPT", "text/html"}, {"HTTP_HOST", "photos"}};
    return request;
}

// The fixture sets the ServerConfig globals that the SERVER_* variables come from. It clears the
// configured environment both before and after each test, so an env table set by one test never
// replaces the process environment in another.
class CgiEnvironmentTest : public ::testing::Test {
protected:
    void SetUp() override {
        ServerConfig.env.clear();
        ServerConfig.address = "127.0.0.1";
        ServerConfig.admin = "ann@example.org";
        ServerConfig.host = "photos";
        ServerConfig.portText = "8080";
    }
    void TearDown() override { ServerConfig.env.clear(); }
};

TEST_F(CgiEnvironmentTest, RequestVariablesInOrderForAPathBehindTheScript) {
    // "NOEQUALS" and "=nameless" are missing from the expected names, so process entries without
    // '=' or with an empty name are skipped.
    const char* process[] = {"PATH=/usr/bin", "HOME=/home/ann", "NOEQUALS", "=nameless", nullptr};
    const CgiEnvironment env = BuildCgiEnvironment(RunPlRequest(), process);
    // The expected order is the process entries first, then the request's header variables, then
    // the variables the server derives, with SERVER_PROTOCOL last.
    EXPECT_EQ(Names(env), (std::vector<std::string>{"PATH",
                                                    "HOME",
                                                    "HTTP_ACCEPT",
                                                    "HTTP_HOST",
                                                    "DOCUMENT_ROOT",
                                                    "GATEWAY_INTERFACE",
                                                    "SERVER_ADDR",
                                                    "SERVER_ADMIN",
                                                    "SERVER_NAME",
                                                    "SERVER_PORT",
                                                    "SERVER_SOFTWARE",
                                                    "REMOTE_ADDR",
                                                    "REMOTE_HOST",
                                                    "REQUEST_METHOD",
                                                    "REQUEST_URI",
                                                    "QUERY_STRING",
                                                    "SCRIPT_NAME",
                                                    "SCRIPT_FILENAME",
                                                    "PATH_INFO",
                                                    "PATH_TRANSLATED",
                                                    "SERVER_PROTOCOL"}));
    // SCRIPT_NAME is "/" plus scriptPath, and DOCUMENT_ROOT gets a trailing '/' added to
    // "/srv/www". AUTH_TYPE and HTTP_COOKIE are absent because the request has no user and no
    // cookie, and DOCUMENT_NAME is absent because this is not an included run.
    const struct {
        const char* name;
        const char* value;
    } cases[] = {
        {"SCRIPT_NAME", "/cgi/run.pl"},
        {"PATH_INFO", "/a/b"},
        {"PATH_TRANSLATED", "/srv/www/a/b"},
        {"SCRIPT_FILENAME", "/srv/www/cgi/run.pl"},
        {"DOCUMENT_ROOT", "/srv/www/"},
        {"REQUEST_URI", "/cgi/run.pl/a/b"},
        {"QUERY_STRING", "x=1&y=%20"},
        {"SERVER_SOFTWARE", "Lum/0.9"},
        {"SERVER_PORT", "8080"},
        {"SERVER_PROTOCOL", "HTTP/1.0"},
        {"GATEWAY_INTERFACE", "CGI/1.1"},
        {"HTTP_HOST", "photos"},
        {"AUTH_TYPE", "<absent>"},
        {"HTTP_COOKIE", "<absent>"},
        {"DOCUMENT_NAME", "<absent>"},
    };
    for (const auto& c : cases) EXPECT_EQ(Value(env, c.name), c.value) << c.name;
}

// Once ServerConfig.env has entries, the process environment is dropped: PATH and TZ come from the
// configuration, and HOME, which only the process had, is absent.
TEST_F(CgiEnvironmentTest, ServerEnvReplacesTheProcessEnvironment) {
    const char* process[] = {"PATH=/usr/bin", nullptr};
    ServerConfig.env["PATH"] = "/opt/bin";
    ServerConfig.env["TZ"] = "UTC";
    const CgiEnvironment env = BuildCgiEnvironment(RunPlRequest(), process);
    EXPECT_EQ(Value(env, "PATH"), "/opt/bin");
    EXPECT_EQ(Value(env, "TZ"), "UTC");
    EXPECT_EQ(Value(env, "HOME"), "<absent>");
    EXPECT_EQ(Value(env, "SCRIPT_NAME"), "/cgi/run.pl");
}

TEST_F(CgiEnvironmentTest, LaterEntriesReplaceEarlierOnesWhereTheyStand) {
    // The process environment cannot pose as the request, and a repeated header keeps one entry.
    const char* process[] = {"REQUEST_METHOD=FAKE", "PATH=/bin", nullptr};
    CgiRequest request = RunPlRequest();
    request.cgiVars = {{"HTTP_ACCEPT", "a"}, {"HTTP_ACCEPT", "b"}};
    const CgiEnvironment env = BuildCgiEnvironment(request, process);
    const std::vector<std::string> names = Names(env);
    // REQUEST_METHOD keeps the first position it had from the process environment, but it takes
    // the request's value. An entry is replaced where it stands rather than moved.
    EXPECT_EQ(names[0], "REQUEST_METHOD");
    EXPECT_EQ(Value(env, "REQUEST_METHOD"), "GET");
    EXPECT_EQ(std::count(names.begin(), names.end(), "HTTP_ACCEPT"), 1);
    EXPECT_EQ(Value(env, "HTTP_ACCEPT"), "b");
    // Size matching the number of names shows there is no hidden second copy of any entry.
    EXPECT_EQ(env.Size(), names.size());
}

TEST_F(CgiEnvironmentTest, HeaderValuesWithControlBytesAreLeftOut) {
    const char* process[] = {nullptr};
    using Vars = std::vector<std::pair<std::string, std::string>>;
    const struct {
        const char* what;
        Vars cgiVars;
        std::string user, cookie;
        std::vector<std::pair<const char*, const char*>> expected;
    } cases[] = {
        {"clean",
         {{"HTTP_USER_AGENT", "curl/8"}},
         "ann",
         "a=1; b=2",
         {{"HTTP_USER_AGENT", "curl/8"},
          {"AUTH_TYPE", "Basic"},
          {"REMOTE_USER", "ann"},
          {"HTTP_COOKIE", "a=1; b=2"}}},
        {"control bytes",
         {{"HTTP_USER_AGENT", "x\x1b[2J"}, {"HTTP_REFERER", "ok"}},
         "ann\nX-Admin: 1",
         "a=1\0b"s,
         {{"HTTP_USER_AGENT", "<absent>"},
          {"HTTP_REFERER", "ok"},
          {"AUTH_TYPE", "<absent>"},
          {"REMOTE_USER", "<absent>"},
          {"HTTP_COOKIE", "<absent>"}}},
        {"tab passes, delete does not",
         {{"HTTP_ACCEPT", "a\tb"}, {"HTTP_HOST", "h\x7f"}},
         "",
         "",
         {{"HTTP_ACCEPT", "a\tb"}, {"HTTP_HOST", "<absent>"}}},
        // A NUL inside a value never turns into an entry of its own, and only plain variable
        // names are taken.
        {"smuggled entries",
         {{"HTTP_USER_AGENT", "x\0LD_PRELOAD=/tmp/x.so\0PERL5OPT=-d"s},
          {"LD_PRELOAD=/tmp/y.so", "1"},
          {"http_accept", "lower"},
          {"HTTP ACCEPT", "blank"},
          {"", "nameless"}},
         "",
         "",
         {{"HTTP_USER_AGENT", "<absent>"},
          {"LD_PRELOAD", "<absent>"},
          {"PERL5OPT", "<absent>"},
          {"LD_PRELOAD=/tmp/y.so", "<absent>"},
          {"http_accept", "<absent>"},
          {"HTTP ACCEPT", "<absent>"}}},
    };
    // Each case starts from a fresh request and sets only its header variables, user and cookie,
    // with an empty process environment. The user and the cookie are what produce AUTH_TYPE,
    // REMOTE_USER and HTTP_COOKIE.
    for (const auto& c : cases) {
        CgiRequest request = RunPlRequest();
        request.cgiVars = c.cgiVars;
        request.user = c.user;
        request.cookie = c.cookie;
        const CgiEnvironment env = BuildCgiEnvironment(request, process);
        for (const auto& [name, value] : c.expected) {
            EXPECT_EQ(Value(env, name), value) << c.what << ": " << name;
        }
        // Beyond the listed names, every entry of every case must have a non-empty name without
        // '=' and a value without a NUL byte.
        for (const auto& [name, value] : env.Entries()) {
            EXPECT_FALSE(name.empty() || name.find('=') != std::string::npos) << c.what;
            EXPECT_EQ(value.find('\0'), std::string::npos) << c.what << ": " << name;
        }
    }
}

// In an included run, PATH_INFO, PATH_TRANSLATED and DOCUMENT_NAME are set but empty, DOCUMENT_URI
// carries the URL path, and SERVER_PROTOCOL reads "INCLUDED" and still comes last.
TEST_F(CgiEnvironmentTest, IncludedModeNoSizeLimitAndEmptyPathInfo) {
    const char* process[] = {nullptr};
    CgiRequest request = RunPlRequest();
    request.included = true;
    request.extraPath.clear();
    request.cookie = std::string(40000, 'c');  // far past the old 16 KiB block
    const CgiEnvironment env = BuildCgiEnvironment(request, process);
    EXPECT_EQ(Value(env, "PATH_TRANSLATED"), "");
    EXPECT_EQ(Value(env, "PATH_INFO"), "");
    EXPECT_EQ(Value(env, "DOCUMENT_NAME"), "");
    EXPECT_EQ(Value(env, "DOCUMENT_URI"), "/cgi/run.pl/a/b");
    EXPECT_EQ(Value(env, "SERVER_PROTOCOL"), "INCLUDED");
    EXPECT_EQ(Value(env, "HTTP_COOKIE").size(), 40000u);
    EXPECT_EQ(Names(env).back(), "SERVER_PROTOCOL");

    // A folder that already ends in '/' gets no second one, so DOCUMENT_ROOT stays "/" and does
    // not become "//".
    request.dirPathName = "/";
    EXPECT_EQ(Value(BuildCgiEnvironment(request, process), "DOCUMENT_ROOT"), "/");
}

// Each entry is keyed by the lowercased header name and holds the whole line with its outer blanks
// trimmed. Repeated Set-Cookie lines are joined with "\r\n" into one entry, while another repeated
// name, such as x-a, keeps only its last line. Lines with an empty name and blank lines are
// dropped, and a line without a colon ("Weird value") is keyed by its first word.
TEST(CgiHeadTest, HeadLinesBecomeResponseHeaderEntries) {
    using Entries = std::vector<std::pair<std::string, std::string>>;
    const struct {
        const char* head;
        Entries headers;
        bool contentType, location;
    } cases[] = {
        {"Content-Type: text/html\n", {{"content-type", "Content-Type: text/html"}}, true, false},
        {"Location: /done\n", {{"location", "Location: /done"}}, false, true},
        {"Content-type: text/plain\nSet-Cookie: a=1\nX: y\nset-cookie: b=2\n",
         {{"content-type", "Content-type: text/plain"},
          {"x", "X: y"},
          {"set-cookie", "Set-Cookie: a=1\r\nset-cookie: b=2"}},
         true,
         false},
        {"X-A: 1\nx-a: 2\nServer: Mine/1\n",
         {{"x-a", "x-a: 2"}, {"server", "Server: Mine/1"}},
         false,
         false},
        {"Status: 404 Not Found\nContent-Type: text/plain\n",
         {{"status", "Status: 404 Not Found"}, {"content-type", "Content-Type: text/plain"}},
         true,
         false},
        {"  Content-Type:\ttext/plain  \n\n: nameless\nWeird value\n",
         {{"content-type", "Content-Type:\ttext/plain"}, {"weird", "Weird value"}},
         true,
         false},
        {"", {}, false, false},
    };
    for (const auto& c : cases) {
        // The flags are checked apart from the entries: the Status and Location lines count only
        // for their own flag.
        const CgiHead head = ParseCgiHead(c.head);
        EXPECT_EQ(head.headers, c.headers) << c.head;
        EXPECT_EQ(head.hasContentType, c.contentType) << c.head;
        EXPECT_EQ(head.hasLocation, c.location) << c.head;
    }
}

// Feed returns how many bytes of a piece it took, so rest is the part of the last piece left for
// the body. CR bytes are dropped from Head(). The cap counts bytes taken: "abcd\n\n" fits in 6,
// but "abcdef" uses up all 6 before any line end, so the reader stops as TooLong with "\n\n" left
// over.
TEST(CgiHeadTest, ReaderFindsTheEndOfTheHeadAcrossPieces) {
    const struct {
        std::vector<std::string> pieces;
        size_t maxHead;
        bool done, tooLong;
        const char* head;
        const char* rest;  // bytes of the last piece not taken by the head
    } cases[] = {
        {{"A: 1\r\n\r\nbody"}, 100, true, false, "A: 1\n", "body"},
        {{"A: 1\r\n\r", "\nbody"}, 100, true, false, "A: 1\n", "body"},
        {{"A: 1\n", "\n", "x"}, 100, true, false, "A: 1\n", "x"},
        {{"\n\nbody"}, 100, true, false, "\n", "body"},
        {{"A\n\r\r\nB"}, 100, true, false, "A\n", "B"},
        {{"A: 1\nB: 2"}, 100, false, false, "A: 1\nB: 2", ""},
        {{"abcd\n\nZ"}, 6, true, false, "abcd\n", "Z"},
        {{"abcdef\n\n"}, 6, false, true, "abcdef", "\n\n"},
    };
    for (const auto& c : cases) {
        CgiHeadReader reader(c.maxHead);
        std::string rest;
        for (const std::string& piece : c.pieces) {
            const size_t used = reader.Feed(piece.data(), piece.size());
            rest = piece.substr(used);
        }
        EXPECT_EQ(reader.Done(), c.done) << c.pieces[0];
        EXPECT_EQ(reader.TooLong(), c.tooLong) << c.pieces[0];
        EXPECT_EQ(reader.Head(), c.head) << c.pieces[0];
        EXPECT_EQ(rest, c.rest) << c.pieces[0];
    }
}

// Runs real programs through RunCgi and keeps what the server would have sent.
class CgiRunTest : public ::testing::Test {
protected:
    // Every status passed to sendHead is kept in a vector, so a head sent twice shows as two
    // entries; head holds only the last one. result is -1 until RunCgi returns.
    struct Answer {
        int result = -1;
        std::vector<int> statuses;
        CgiHead head;
        std::string body;
    };

    // SetUp counts the open descriptors and the child processes before the test, and TearDown
    // expects the same counts afterwards. A run that leaves a pipe open or a child unreaped
    // therefore fails the test that caused it.
    void SetUp() override {
        SetMainDialog(&log_);
        ServerConfig.env.clear();
        fdsBefore_ = test::OpenDescriptorCount();
        childrenBefore_ = test::ChildProcessCount();
    }
    void TearDown() override {
        SetMainDialog(nullptr);
        EXPECT_EQ(test::OpenDescriptorCount(), fdsBefore_);
        EXPECT_EQ(test::ChildProcessCount(), childrenBefore_);
    }

    // Script writes the program text into the temporary folder and points a copy of the baseline
    // request at it, with no extra path. The interpreter is /bin/sh unless given.
    CgiRequest Script(const std::string& name, const std::string& text,
                      const std::string& interpreter = "/bin/sh") {
        test::WriteText(dir_.path() / name, text);
        CgiRequest request = RunPlRequest();
        request.filePath = (dir_.path() / name).string();
        request.interpreter = interpreter;
        request.urlPath = "/cgi/" + name;
        request.scriptPath = "cgi/" + name;
        request.extraPath.clear();
        return request;
    }

    // sendBody refuses once acceptBytes have been taken, which acts like a client that has gone
    // away. The check comes before the append, so the body can pass acceptBytes by one piece. The
    // default of SIZE_MAX never refuses.
    Answer RunScript(const CgiRequest& request, const CgiLimits& limits = TestLimits(),
                     size_t acceptBytes = SIZE_MAX) {
        Answer answer;
        CgiCallbacks callbacks;
        callbacks.sendHead = [&](int status, const CgiHead& head) {
            answer.statuses.push_back(status);
            answer.head = head;
        };
        callbacks.sendBody = [&](const char* data, size_t size) {
            if (answer.body.size() >= acceptBytes) return false;
            answer.body.append(data, size);
            return true;
        };
        answer.result = RunCgi(request, callbacks, limits);
        return answer;
    }

    static CgiLimits TestLimits() {
        CgiLimits limits;
        limits.idle = 60s;       // longer than a program's start on a crowded machine
        limits.exitGrace = 30s;  // long enough that a child left to finish would show
        return limits;
    }

    // Logged matches only a warning whose text equals the whole string.
    bool Logged(const std::string& text) const {
        return std::any_of(log_.messages.begin(), log_.messages.end(), [&](const auto& m) {
            return m.first == LogWarning && m.second == text;
        });
    }

    test::LogCapture log_;
    test::ScopedTempDir dir_{"lum-cgi"};
    int fdsBefore_ = 0;
    int childrenBefore_ = 0;
};

// A head with Content-Type gives 200, and a Location-only head gives 302. The last case shows the
// program's stderr arriving in the body ("err\n").
TEST_F(CgiRunTest, ProgramAnswersAreRelayed) {
    using Entries = std::vector<std::pair<std::string, std::string>>;
    const struct {
        const char* script;
        int status;
        Entries headers;
        const char* body;
    } cases[] = {
        {"printf 'Content-Type: text/plain\\r\\n\\r\\nhello\\r\\n'",
         200,
         {{"content-type", "Content-Type: text/plain"}},
         "hello\r\n"},
        {"printf 'Location: /elsewhere\\n\\n'", 302, {{"location", "Location: /elsewhere"}}, ""},
        {"printf 'Content-Type: text/html\\nSet-Cookie: a=1\\nSet-Cookie: b=2\\n\\n<p>'",
         200,
         {{"content-type", "Content-Type: text/html"},
          {"set-cookie", "Set-Cookie: a=1\r\nSet-Cookie: b=2"}},
         "<p>"},
        {"printf 'Content-Type: text/plain\\n\\n'; echo err >&2",
         200,
         {{"content-type", "Content-Type: text/plain"}},
         "err\n"},
    };
    for (const auto& c : cases) {
        const Answer answer = RunScript(Script("run.sh", c.script));
        EXPECT_EQ(answer.result, 1) << c.script;
        EXPECT_EQ(answer.statuses, std::vector<int>{c.status}) << c.script;
        EXPECT_EQ(answer.head.headers, c.headers) << c.script;
        EXPECT_EQ(answer.body, c.body) << c.script;
    }
    // Only the Location-only answer lacks a content type; it is still warned about.
    ASSERT_EQ(log_.messages.size(), 1u);
    // Of the four cases, only the Location-only run logs a warning.
    EXPECT_EQ(log_.messages[0].second, "CGI Returned Incomplete Headers on /cgi/run.sh");
}

TEST_F(CgiRunTest, HeadWithoutContentTypeIsRelayedWarnedAndTheChildEnded) {
    // The program closes its output and would go on for good if it were not ended.
    const Answer answer =
        RunScript(Script("bad.sh", "printf 'X-A: 1\\n\\nbody'; exec >&- 2>&-; exec sleep 1000"));
    // A missing Content-Type is only warned about: the run still counts as a success, and the head
    // and body are passed on with status 200.
    EXPECT_EQ(answer.result, 1);
    EXPECT_EQ(answer.statuses, std::vector<int>{200});
    EXPECT_EQ(answer.body, "body");
    EXPECT_TRUE(Logged("CGI Returned Incomplete Headers on /cgi/bad.sh"));

    // Output that ends inside the head: the head is what came, and the child is ended too.
    const Answer cut = RunScript(Script("cut.sh",
                                        "printf 'Content-Type: text/plain\\n'; exec >&- 2>&-; "
                                        "exec sleep 1000"));
    // A head cut off without its blank line is still sent as status 200 with the one line that
    // arrived.
    EXPECT_EQ(cut.statuses, std::vector<int>{200});
    EXPECT_EQ(cut.head.headers.size(), 1u);
}

TEST_F(CgiRunTest, PostBodyArrivesExactlyAsLongAsAnnounced) {
    const std::string script = "printf 'Content-Type: application/octet-stream\\n\\n'; cat";
    // The bodies are 10 bytes and 8 MiB, the second far larger than a pipe holds at once. Marker
    // letters every 4099 bytes make a lost, repeated or shifted chunk visible; for example, offset
    // 4099 gets 'A' + 4099 % 26 = 'A' + 17.
    for (size_t size : {size_t{10}, size_t{8} << 20}) {
        CgiRequest request = Script("echo.sh", script);
        request.method = "POST";
        request.body.assign(size, 'p');
        for (size_t i = 0; i < size; i += 4099) request.body[i] = static_cast<char>('A' + i % 26);
        request.contentLength = static_cast<int>(size);
        const Answer answer = RunScript(request);
        EXPECT_EQ(answer.statuses, std::vector<int>{200});
        EXPECT_TRUE(answer.body == request.body) << size;
    }
    // Bytes beyond the announced length are not the program's.
    CgiRequest extra = Script("echo.sh", script);
    extra.method = "POST";
    extra.body = "0123456789tail";
    extra.contentLength = 10;
    // The announced length of 10 cuts off "tail".
    EXPECT_EQ(RunScript(extra).body, "0123456789");
    // A body that ends short ends the run: the program is not left to act on part of it. (This
    // program answers only after reading its input to the end: the answer can only be ours.)
    CgiRequest shortBody =
        Script("whole.sh", "b=$(cat); printf 'Content-Type: text/plain\\n\\n%s' \"$b\"");
    shortBody.method = "POST";
    shortBody.body = "01234";
    shortBody.contentLength = 10;
    const Answer cut = RunScript(shortBody);
    // The only status is kCgiBodyIncomplete: the program's own answer never reached sendHead.
    EXPECT_EQ(cut.statuses, std::vector<int>{kCgiBodyIncomplete});
    EXPECT_TRUE(Logged("Request Body Incomplete on /cgi/whole.sh"));
    // Other methods never send a body.
    CgiRequest get = Script("echo.sh", script);
    get.body = "ignored";
    get.contentLength = 7;
    // A GET with a body and a length sends nothing, so cat sees end of input at once and the body
    // is empty.
    EXPECT_EQ(RunScript(get).body, "");
}

TEST_F(CgiRunTest, ProgramSeesItsEnvironmentFolderAndArguments) {
    CgiRequest request =
        Script("env.py",
               "import os, sys\n"
               "print('Content-Type: text/plain\\n')\n"
               "print(os.getcwd()); print(sys.argv[0])\n"
               "for k in ('SCRIPT_NAME', 'CONTENT_LENGTH', 'REQUEST_METHOD', 'SERVER_PROTOCOL'):\n"
               "    print(k, os.environ.get(k))\n",
               "/usr/bin/python3");
    request.method = "POST";
    request.body = "0123456789";
    request.contentLength = 10;
    // CONTENT_LENGTH from the header variables says 99, but the expected output shows 10, the
    // actual body length.
    request.cgiVars = {{"CONTENT_LENGTH", "99"}};  // the claim; the program gets the truth
    const Answer answer = RunScript(request);
    // The expected output shows the working folder is the script's folder and argv[0] is the
    // script's full path.
    EXPECT_EQ(answer.body, dir_.path().string() + "\n" + request.filePath +
                               "\nSCRIPT_NAME /cgi/env.py\nCONTENT_LENGTH 10\n"
                               "REQUEST_METHOD POST\nSERVER_PROTOCOL HTTP/1.0\n");

    // A bare interpreter name is found in PATH. (sh, not python3: a python3 found first in PATH
    // may be a version manager's slow wrapper script.)
    CgiRequest bare = Script("pwd.sh", "printf 'Content-Type: text/plain\\n\\n'; pwd", "sh");
    EXPECT_EQ(RunScript(bare).body, dir_.path().string() + "\n");

    // A working folder given by the caller wins (exec directives use the page's folder).
    request.workDir = "/";
    // Only the first line, the working folder, is checked; "/\n" shows that workDir took the place
    // of the script's folder.
    EXPECT_EQ(RunScript(request).body.substr(0, 2), "/\n");
}

TEST_F(CgiRunTest, MissingInterpreterAnswers500) {
    // A path that does not exist and an empty interpreter both give result 0 and a single
    // kCgiStartFailed status, with no body.
    for (const char* interpreter : {"/nonexistent/perl", ""}) {
        const Answer answer = RunScript(Script("run.pl", "print 1;", interpreter));
        EXPECT_EQ(answer.result, 0) << interpreter;
        EXPECT_EQ(answer.statuses, std::vector<int>{kCgiStartFailed}) << interpreter;
        EXPECT_EQ(answer.body, "");
    }
    CgiRequest included = Script("run.pl", "print 1;", "/nonexistent/perl");
    included.included = true;
    const Answer answer = RunScript(included);
    EXPECT_EQ(answer.result, 0);
    // An included run that fails to start sends no status at all.
    EXPECT_TRUE(answer.statuses.empty());
}

TEST_F(CgiRunTest, SilentProgramsAreKilledAfterTheIdleTime) {
    CgiLimits limits = TestLimits();
    // A short idle limit makes the silence of "sleep 1000" end the run quickly.
    limits.idle = 200ms;
    // Nothing before the head: 504, and the sleeping grandchild dies with the group.
    Answer answer = RunScript(Script("hang.sh", "sleep 1000; echo never"), limits);
    EXPECT_EQ(answer.result, 1);
    EXPECT_EQ(answer.statuses, std::vector<int>{kCgiTimedOut});
    EXPECT_TRUE(Logged("CGI Timed Out on /cgi/hang.sh"));

    // Silent after the head: the answer just ends. (A longer limit, so a slow start on a
    // busy machine cannot pass for silence.)
    limits.idle = 1000ms;
    answer = RunScript(Script("late.sh", "printf 'Content-Type: text/plain\\n\\npart'; sleep 1000"),
                       limits);
    EXPECT_EQ(answer.statuses, std::vector<int>{200});
    EXPECT_EQ(answer.body, "part");
}

// The pump reaps a program killed for its silence; by then its group must have left the
// registry, or a stop could signal the group id after the system gave it to another process.
TEST_F(CgiRunTest, ATimedOutProgramsGroupIsUnregisteredBeforeItIsReaped) {
    CgiLimits limits = TestLimits();
    limits.idle = 200ms;
    // groupsAtAnswer is read inside sendHead at the moment of the timeout answer; it stays -1 if
    // no timeout status ever comes.
    int groupsAtAnswer = -1;
    CgiCallbacks callbacks;
    callbacks.sendHead = [&](int status, const CgiHead&) {
        if (status == kCgiTimedOut) groupsAtAnswer = RunningCgiGroups();
    };
    callbacks.sendBody = [](const char*, size_t) { return true; };
    ASSERT_EQ(RunningCgiGroups(), 0);
    EXPECT_EQ(RunCgi(Script("hang.sh", "sleep 1000"), callbacks, limits), 1);
    // Zero when the timeout answer is sent means the group was already gone from the registry by
    // then.
    EXPECT_EQ(groupsAtAnswer, 0);
    EXPECT_EQ(RunningCgiGroups(), 0);
}

TEST_F(CgiRunTest, OverLongHeadAnswers502) {
    CgiLimits limits = TestLimits();
    // A 70000-byte header line is over the cap, while the 65000-byte line below fits, so the cap
    // lies between those sizes. Over the cap, only kCgiHeadTooLong is sent and no body follows.
    const Answer answer =
        RunScript(Script("long.py",
                         "import sys\n"
                         "sys.stdout.write('X-Big: ' + 'a' * 70000 + '\\n\\nbody')\n",
                         "/usr/bin/python3"),
                  limits);
    EXPECT_EQ(answer.statuses, std::vector<int>{kCgiHeadTooLong});
    EXPECT_EQ(answer.body, "");
    EXPECT_TRUE(Logged("CGI Head Too Long on /cgi/long.py"));

    // Just below the cap is fine.
    const Answer fits = RunScript(Script("fits.py",
                                         "import sys\n"
                                         "sys.stdout.write('Content-Type: a\\nX: ' + 'a' * 65000 + "
                                         "'\\n\\nbody')\n",
                                         "/usr/bin/python3"),
                                  limits);
    EXPECT_EQ(fits.statuses, std::vector<int>{200});
    EXPECT_EQ(fits.body, "body");
}

TEST_F(CgiRunTest, ClientThatGoesAwayEndsTheProgram) {
    // The program writes without end; once 100000 bytes are in, sendBody refuses and the program
    // is killed. The body is at least 100000 bytes because the refused check comes after the last
    // piece was taken.
    const Answer answer = RunScript(
        Script("spam.sh", "printf 'Content-Type: text/plain\\n\\n'; while :; do echo spam; done"),
        TestLimits(), 100000);
    EXPECT_EQ(answer.result, 1);
    EXPECT_GE(answer.body.size(), 100000u);
    EXPECT_TRUE(Logged("Kill CGI Process -- Client Disconnected on /cgi/spam.sh"));
}

TEST_F(CgiRunTest, ClientThatHangsUpEndsASilentProgram) {
    int pair[2];
    // With the peer end closed, clientFd reports a hang-up at once, so the silent program is ended
    // before the 60 s idle limit and no head is ever sent.
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair), 0);
    ::close(pair[1]);
    CgiCallbacks callbacks;
    std::vector<int> statuses;
    callbacks.sendHead = [&](int status, const CgiHead&) { statuses.push_back(status); };
    callbacks.sendBody = [](const char*, size_t) { return true; };
    callbacks.clientFd = pair[0];
    EXPECT_EQ(RunCgi(Script("quiet.sh", "sleep 1000"), callbacks, TestLimits()), 1);
    ::close(pair[0]);
    EXPECT_TRUE(statuses.empty());
    EXPECT_TRUE(Logged("Kill CGI Process -- Client Disconnected on /cgi/quiet.sh"));
}

TEST_F(CgiRunTest, IncludedModeDropsTheHeadAndSendsTheOutput) {
    CgiRequest request =
        Script("inc.sh", "printf 'Content-Type: text/plain\\n\\n'; echo \"$SERVER_PROTOCOL\"");
    request.included = true;
    const Answer answer = RunScript(request);
    // In an included run, the head is dropped and no status is sent; only the text after the blank
    // line reaches sendBody.
    EXPECT_EQ(answer.result, 1);
    EXPECT_TRUE(answer.statuses.empty());
    EXPECT_EQ(answer.body, "INCLUDED\n");
}

TEST_F(CgiRunTest, SixtyFourConcurrentRunsLeakNothing) {
    // Each run must echo the 100000-byte body back and then "end\n". The pause before "end" keeps
    // many children alive at once, and TearDown's counts then show whether any run leaked a
    // descriptor or a child.
    CgiRequest request =
        Script("echo.sh", "printf 'Content-Type: text/plain\\n\\n'; cat; sleep 0.05; echo end");
    request.method = "POST";
    request.body = std::string(100000, 'b');
    request.contentLength = 100000;
    std::atomic<int> good{0};
    std::vector<std::thread> threads;
    // All 64 threads share one request and run RunCgi at the same time; good counts the runs whose
    // result, status and body were all correct.
    for (int i = 0; i < 64; ++i) {
        threads.emplace_back([&] {
            std::string body;
            CgiCallbacks callbacks;
            int status = 0;
            callbacks.sendHead = [&](int code, const CgiHead&) { status = code; };
            callbacks.sendBody = [&](const char* data, size_t size) {
                body.append(data, size);
                return true;
            };
            if (RunCgi(request, callbacks, TestLimits()) == 1 && status == 200 &&
                body == request.body + "end\n") {
                ++good;
            }
        });
    }
    for (std::thread& thread : threads) thread.join();
    EXPECT_EQ(good, 64);
}

TEST(CgiLimitsTest, TimeoutComesFromTheConfiguration) {
    const int saved = CgiTimeout;
    const struct {
        int configured;
        long long milliseconds;
    } cases[] = {{60, 60000}, {5, 5000}, {0, 60000}, {-3, 60000}};
    for (const auto& c : cases) {
        CgiTimeout = c.configured;
        EXPECT_EQ(ConfiguredCgiLimits().idle.count(), c.milliseconds) << c.configured;
    }
    // CgiTimeout is global, so the saved value is put back for later tests.
    CgiTimeout = saved;
}

}  // namespace
}  // namespace lum
