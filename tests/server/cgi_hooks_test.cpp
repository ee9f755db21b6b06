// CGI programs and server-parsed pages over 127.0.0.1, through the whole server: small sh and
// python3 programs, pages with each directive form, and what a run may leave behind.
#include "server/cgi_hooks.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "core/config.h"
#include "server/dispatch.h"
#include "server/engine.h"
#include "server/limits.h"
#include "tests/server/cgi/cgi_support.h"
#include "tests/support/http_client.h"
#include "tests/support/server_fixture.h"
#include "tests/support/test_util.h"

namespace lum {
namespace {

namespace fs = std::filesystem;
using test::Exchange;
using test::HttpReply;
using test::Variables;
using test::WriteText;

// Waits up to ten seconds for done(); the waits below end as soon as the server has let go.
bool Eventually(const std::function<bool()>& done) {
    // The deadline is fixed once, before the first check. done() is tested before any sleep, so a
    // condition that already holds returns at once. After that the loop polls every 20 ms. Once
    // the deadline has passed it returns false, even if done() would turn true a moment later.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (!done()) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return true;
}

// True when the process is gone or only waits to be reaped by someone else.
bool ProcessEnded(const std::string& pidText) {
    // The text comes from a file written by `echo $$`; strtol stops at its trailing newline. An
    // empty or unreadable file gives 0 and so false, which makes a missing pid file fail the check
    // instead of passing it.
    const long pid = std::strtol(pidText.c_str(), nullptr, 10);
    if (pid <= 0) return false;
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string text;
    // With no stat file left under /proc, the process no longer exists and counts as ended.
    if (!std::getline(stat, text)) return true;
    // The state field comes after the command name in parentheses, and that name may itself hold
    // spaces or ')'. So the search takes the last ')' and looks two places on, past the space. For
    // "123 (sh) Z 1", close is 7 and text[9] is 'Z'.
    const size_t close = text.rfind(')');
    return close != std::string::npos && close + 2 < text.size() && text[close + 2] == 'Z';
}

// Each test gets a temporary tree. www, whose /cgi holds the programs, is the only folder that may
// run them; /inc and /docs only serve files. A mime value starting with '!' names the interpreter
// a file runs under.
class CgiServerTest : public test::ServerFixture<> {
protected:
    void SetUp() override {
        ServerFixture::SetUp();
        // Event-log messages go to log_, where Logged looks for warnings.
        SetMainDialog(&log_);
        root_ = tmp_.path();
        www_ = root_ / "www";
        fs::create_directories(www_ / "cgi");
        fs::create_directories(root_ / "inc");
        fs::create_directories(root_ / "docs");

        ServeLocally((root_ / "access.log").string());
        ServerConfig.host = "cgihost";
        ServerConfig.admin = "admin@cgihost";
        ServerConfig.mimes["html"] = "text/html";
        ServerConfig.mimes["shtml"] = "server-parsed";
        ServerConfig.mimes["sh"] = "!/bin/sh";
        ServerConfig.mimes["pl"] = "!/bin/sh";
        ServerConfig.mimes["py"] = "!/usr/bin/python3";
        // No program can start under this interpreter, so .bad files give the 500 answer and the
        // "[Exec failed]" page below.
        ServerConfig.mimes["bad"] = "!/nonexistent/interpreter";

        // Only "/" gets execute, so /inc/prog.sh is refused by an exec directive ("No exec") while
        // /cgi programs run.
        AddDir("/", www_, true);
        AddDir("/inc/", root_ / "inc", false);
        AddDir("/docs/", root_ / "docs", false);

        ServerLimits limits;
        // Waits of five seconds keep a stuck exchange from holding a test for long.
        limits.readWaitMs = 5000;
        limits.sendWaitMs = 5000;
        limits.closeStepMs = 10;
        limits.closeSteps = 50;
        SetServerLimits(limits);
        // CgiTimeout is a global that some tests lower. It is saved here and restored in TearDown
        // so the next test starts from the same value.
        savedTimeout_ = CgiTimeout;
    }

    void TearDown() override {
        // The server is stopped before the timeout goes back, so no running request sees it change
        // midway.
        ServerFixture::TearDown();
        CgiTimeout = savedTimeout_;
    }

    static void AddDir(const std::string& key, const fs::path& folder, bool execute) {
        // AddDir hands back the directory entry; its execute field takes 1 or 0.
        ServerFixture::AddDir(key, folder.string()).execute = execute ? 1 : 0;
    }

    // Stops the server, so every message is in and every access-log line written.
    bool Logged(const std::string& text) {
        StopWebServer();
        // Only an exact match at warning level counts; a message that merely contains the text, or
        // comes at another level, does not.
        for (const auto& m : log_.messages)
            if (m.first == LogWarning && m.second == text) return true;
        return false;
    }

    test::ScopedTempDir tmp_{"lum-cgiwire-"};
    fs::path root_;
    fs::path www_;
    test::LogCapture log_;
    int savedTimeout_ = 0;
};

TEST_F(CgiServerTest, ProgramHeadsBecomeTheResponseHead) {
    // In content.sh the C++ "\\r\\n" reaches printf as \r\n, so its head ends in CRLF; the other
    // programs end their lines with a bare LF.
    WriteText(www_ / "cgi/content.sh", "printf 'Content-Type: text/plain\\r\\n\\r\\nhello'");
    WriteText(www_ / "cgi/moved.sh", "printf 'Location: /elsewhere\\n\\n'");
    WriteText(www_ / "cgi/cookies.sh",
              "printf 'Content-Type: text/html\\nSet-Cookie: a=1\\nSet-Cookie: b=2\\n\\n<p>'");
    WriteText(www_ / "cgi/status.sh", "printf 'Status: 404 Gone\\nContent-type: a/b\\n\\nstill'");
    Start();

    const struct {
        std::string target;
        std::string statusLine;
        std::vector<std::string> lines;  // header lines the answer must carry
        std::string body;                // the body, or for a non-200 answer a part of it
    } cases[] = {
        {"/cgi/content.sh",
         "HTTP/1.0 200 OK",
         {"Server: Lum/0.9", "Connection: close", "Content-Type: text/plain"},
         "hello"},
        {"/cgi/moved.sh",
         "HTTP/1.0 302 Moved Temporarily",
         {"Location: /elsewhere", "Content-type: text/html"},
         "<title>HTTP/1.0 302 Moved Temporarily</title>"},
        {"/cgi/cookies.sh",
         "HTTP/1.0 200 OK",
         {"Content-Type: text/html", "Set-Cookie: a=1", "Set-Cookie: b=2"},
         "<p>"},
        // A Status line is only a header line; it does not change the status.
        {"/cgi/status.sh", "HTTP/1.0 200 OK", {"Status: 404 Gone", "Content-type: a/b"}, "still"},
    };
    for (const auto& c : cases) {
        const HttpReply r = Get(c.target);
        EXPECT_EQ(r.statusLine, c.statusLine) << c.target;
        for (const std::string& line : c.lines) {
            // Lines are compared whole, the case of the name included. That is why the redirect's
            // "Content-type", from the server's own page, differs from a program's "Content-Type".
            EXPECT_NE(std::find(r.headers.begin(), r.headers.end(), line), r.headers.end())
                << c.target << ": " << line << "\n"
                << r.raw;
        }
        // The answer is the program's: no length, and nothing of the file it runs from.
        EXPECT_EQ(r.Header("Content-length"), "") << c.target;
        EXPECT_EQ(r.Header("Last-modified"), "") << c.target;
        // Only a 200 answer carries the program's body; the 302 gets the server's page, so only
        // its title is looked for.
        if (c.statusLine == "HTTP/1.0 200 OK") {
            EXPECT_EQ(r.body, c.body) << c.target;
        } else {
            EXPECT_NE(r.body.find(c.body), std::string::npos) << c.target << "\n" << r.body;
        }
    }
    // Each cookie its own line, in the program's order.
    const HttpReply cookies = Get("/cgi/cookies.sh");
    const auto a = std::find(cookies.headers.begin(), cookies.headers.end(), "Set-Cookie: a=1");
    // The second search starts at a, so a difference of 1 means b=2 comes directly after a=1. If
    // a=1 were absent, both finds would give end and the difference would be 0.
    EXPECT_EQ(std::find(a, cookies.headers.end(), "Set-Cookie: b=2") - a, 1);
    StopWebServer();
    const std::string log = test::ReadFileBytes(root_ / "access.log");
    // The logged size is 5, the bytes of "hello"; the head is not counted.
    EXPECT_NE(log.find("\"GET /cgi/content.sh HTTP/1.0\" 200 5 "), std::string::npos) << log;
    // The redirect's page went out: its bytes are counted.
    EXPECT_NE(log.find("\"GET /cgi/moved.sh HTTP/1.0\" 302 "), std::string::npos) << log;
    EXPECT_EQ(log.find("\"GET /cgi/moved.sh HTTP/1.0\" 302 0 "), std::string::npos) << log;
}

TEST_F(CgiServerTest, HeadWithoutContentTypeIsRelayedWarnedAndTheProgramEnded) {
    // The program closes its output and would run on for good if it were left alone.
    WriteText(www_ / "cgi/bare.sh",
              "echo $$ > bare.pid; printf 'X-A: 1\\n\\nbody'; exec >&- 2>&-; exec sleep 1000");
    // The count is taken before the server starts, so an equal count afterwards shows the
    // program's process was reaped.
    const int children = test::ChildProcessCount();
    Start();
    const HttpReply r = Get("/cgi/bare.sh");
    EXPECT_EQ(r.statusLine, "HTTP/1.0 200 OK");
    EXPECT_EQ(r.Header("X-A"), "1");
    EXPECT_EQ(r.Header("Content-type"), "");
    EXPECT_EQ(r.body, "body");
    // The child is reaped before the connection closes.
    EXPECT_TRUE(ProcessEnded(test::ReadFileBytes(www_ / "cgi/bare.pid")));
    EXPECT_EQ(test::ChildProcessCount(), children);
    EXPECT_TRUE(Logged("CGI Returned Incomplete Headers on /cgi/bare.sh"));
}

TEST_F(CgiServerTest, ProgramSeesTheRequestInItsEnvironment) {
    const std::string dump =
        "printf 'Content-Type: text/plain\\n\\n'; echo \"cwd=$(pwd -P)\"; "
        "exec /usr/bin/env";
    WriteText(www_ / "cgi/run.pl", dump);
    // Set before Start, so the server's environment holds it and, without serverenv lines, the
    // program inherits it.
    ASSERT_EQ(::setenv("LUM_CGI_PROBE", "from the server", 1), 0);
    Start();

    // run.pl is found as the script; the rest, "/a/b", becomes PATH_INFO. PATH_TRANSLATED maps
    // PATH_INFO through the "/" folder, not the script's. The query reaches the program undecoded,
    // so "%20" stays as sent.
    HttpReply r = Get("/cgi/run.pl/a/b?x=1&y=%20",
                      "User-Agent: probe 1\r\nCookie: k=v\r\nAccept: */*\r\n"
                      "X-Other: not passed\r\nProxy: http://evil/\r\n");
    ASSERT_EQ(r.statusLine, "HTTP/1.0 200 OK");
    auto vars = Variables(r.body);
    const std::map<std::string, std::string> expected = {
        {"cwd", fs::canonical(www_ / "cgi").string()},
        {"SCRIPT_NAME", "/cgi/run.pl"},
        {"PATH_INFO", "/a/b"},
        {"PATH_TRANSLATED", www_.string() + "/a/b"},
        {"SCRIPT_FILENAME", (www_ / "cgi/run.pl").string()},
        {"DOCUMENT_ROOT", www_.string() + "/"},
        {"REQUEST_URI", "/cgi/run.pl/a/b"},
        {"QUERY_STRING", "x=1&y=%20"},
        {"REQUEST_METHOD", "GET"},
        {"SERVER_PROTOCOL", "HTTP/1.0"},
        {"GATEWAY_INTERFACE", "CGI/1.1"},
        {"SERVER_NAME", "cgihost"},
        {"SERVER_ADMIN", "admin@cgihost"},
        {"SERVER_SOFTWARE", "Lum/0.9"},
        {"REMOTE_ADDR", "127.0.0.1"},
        {"HTTP_USER_AGENT", "probe 1"},
        {"HTTP_COOKIE", "k=v"},
        {"HTTP_ACCEPT", "*/*"},
        {"LUM_CGI_PROBE", "from the server"},
    };
    for (const auto& [name, value] : expected) EXPECT_EQ(vars[name], value) << name;
    // Of the request's headers only some reach the program as HTTP_ variables; X-Other and Proxy
    // do not.
    EXPECT_EQ(vars.count("HTTP_X_OTHER"), 0u);
    EXPECT_EQ(vars.count("HTTP_PROXY"), 0u);
    // With no path after the script, PATH_TRANSLATED is empty or absent; the map gives "" in both
    // cases.
    EXPECT_EQ(Variables(Get("/cgi/run.pl").body)["PATH_TRANSLATED"], "");
    StopWebServer();

    // With serverenv lines the program gets only those, besides the request's variables.
    ServerConfig.env["ONLY"] = "this";
    Start();
    r = Get("/cgi/run.pl");
    ASSERT_EQ(r.statusLine, "HTTP/1.0 200 OK");
    vars = Variables(r.body);
    EXPECT_EQ(vars["ONLY"], "this");
    // Besides the request's variables: the script's own "cwd" line and the PWD its shell sets.
    std::set<std::string> cgiNames;
    std::istringstream names(
        "DOCUMENT_ROOT GATEWAY_INTERFACE SERVER_ADDR SERVER_ADMIN SERVER_NAME SERVER_PORT "
        "SERVER_SOFTWARE REMOTE_ADDR REMOTE_HOST REQUEST_METHOD REQUEST_URI QUERY_STRING "
        "SCRIPT_NAME SCRIPT_FILENAME PATH_INFO PATH_TRANSLATED SERVER_PROTOCOL cwd PWD");
    // Any name outside this list, LUM_CGI_PROBE included, lands in others and makes the comparison
    // fail.
    for (std::string name; names >> name;) cgiNames.insert(name);
    std::set<std::string> others;
    for (const auto& [name, value] : vars)
        if (cgiNames.count(name) == 0) others.insert(name);
    EXPECT_EQ(others, std::set<std::string>{"ONLY"}) << r.body;
    StopWebServer();
    ::unsetenv("LUM_CGI_PROBE");
}

TEST_F(CgiServerTest, PostBodiesArriveWholeAndExact) {
    // The program reads stdin to its end. It returns, and the answer comes, only once the
    // program's input has been closed.
    WriteText(www_ / "cgi/echo.py",
              "import os, sys\n"
              "data = sys.stdin.buffer.read()\n"
              "out = sys.stdout.buffer\n"
              "out.write(b'Content-Type: application/octet-stream\\n\\n')\n"
              "out.write(os.environ.get('CONTENT_LENGTH', '').encode() + b'\\n' + data)\n");
    Start();
    // 10 bytes and 8 MiB (8 << 20 = 8388608).
    for (size_t size : {size_t{10}, size_t{8} << 20}) {
        std::string body(size, 'p');
        // Every 4099th byte becomes a letter, 'A' + i % 26, so a lost, repeated or shifted piece
        // of the body changes the comparison.
        for (size_t i = 0; i < size; i += 4099) body[i] = static_cast<char>('A' + i % 26);
        const HttpReply r =
            Exchange(port_,
                     "POST /cgi/echo.py HTTP/1.0\r\nContent-Length: " + std::to_string(size) +
                         "\r\n\r\n" + body,
                     60000);
        EXPECT_EQ(r.statusLine, "HTTP/1.0 200 OK") << size;
        // The program reads the body, exactly as many bytes as CONTENT_LENGTH says.
        EXPECT_TRUE(r.body == std::to_string(size) + "\n" + body)
            << size << ": " << r.body.size() << " bytes";
    }
}

TEST_F(CgiServerTest, ProgramThatCannotStartAnswers500) {
    WriteText(www_ / "cgi/x.bad", "never run");
    Start();
    const HttpReply r = Get("/cgi/x.bad");
    EXPECT_EQ(r.statusLine, "HTTP/1.0 500 Server Error");
    EXPECT_NE(r.body.find("<title>HTTP/1.0 500 Server Error</title>"), std::string::npos);
}

TEST_F(CgiServerTest, ProgramThatNeverEndsIsKilled) {
    // CgiTimeout is set before Start.
    CgiTimeout = 1;
    // Silent from the start: 504, and the process it started dies with it.
    WriteText(www_ / "cgi/hang.sh",
              "sleep 1000 & echo $! > grandchild.pid; echo $$ > hang.pid; "
              "wait");
    // Silent after its head: the answer just ends there.
    WriteText(www_ / "cgi/late.sh", "printf 'Content-Type: text/plain\\n\\npart'; exec sleep 1000");
    const int children = test::ChildProcessCount();
    Start();

    // The second argument is empty, so no extra header lines are sent.
    HttpReply r = Get("/cgi/hang.sh", "");
    EXPECT_EQ(r.statusLine, "HTTP/1.0 504 Gateway Timeout");
    EXPECT_EQ(test::ChildProcessCount(), children);
    EXPECT_TRUE(ProcessEnded(test::ReadFileBytes(www_ / "cgi/hang.pid")));
    const std::string grandchild = test::ReadFileBytes(www_ / "cgi/grandchild.pid");
    // The grandchild is not the server's own child; its end is polled for rather than checked
    // once.
    EXPECT_TRUE(Eventually([&] { return ProcessEnded(grandchild); }));

    r = Get("/cgi/late.sh");
    // The head already went out, so the timeout cannot change the status; the answer just stops
    // after "part".
    EXPECT_EQ(r.statusLine, "HTTP/1.0 200 OK");
    EXPECT_EQ(r.body, "part");
    EXPECT_EQ(test::ChildProcessCount(), children);
    // Logged stops the server; the second call looks at the same captured messages.
    EXPECT_TRUE(Logged("CGI Timed Out on /cgi/hang.sh"));
    EXPECT_TRUE(Logged("CGI Timed Out on /cgi/late.sh"));
}

TEST_F(CgiServerTest, ClientThatGoesAwayEndsTheProgram) {
    WriteText(www_ / "cgi/spam.sh",
              "printf 'Content-Type: text/plain\\n\\n'; while :; do echo spam; done");
    WriteText(www_ / "cgi/quiet.sh", "echo $$ > quiet.pid; exec sleep 1000");
    CgiTimeout = 30;  // far beyond the waits below, so only the hang-up can end it in time
    const int children = test::ChildProcessCount();
    Start();

    // A reader that stops after a few bytes: the next send fails.
    int fd = test::ConnectLocal(port_);
    ASSERT_GE(fd, 0);
    ASSERT_TRUE(test::SendAll(fd, "GET /cgi/spam.sh HTTP/1.0\r\n\r\n"));
    char some[64];
    EXPECT_GT(::recv(fd, some, sizeof some, 0), 0);
    ::close(fd);  // unread data: the connection is reset
    EXPECT_TRUE(Eventually([&] { return test::ChildProcessCount() == children; }));

    // A silent program whose client hangs up for good is ended too, long before its time.
    fd = test::ConnectLocal(port_);
    ASSERT_GE(fd, 0);
    ASSERT_TRUE(test::SendAll(fd, "GET /cgi/quiet.sh HTTP/1.0\r\n\r\n"));
    // The test waits for the pid file, so the program is surely running before the client hangs
    // up.
    ASSERT_TRUE(Eventually([&] { return fs::exists(www_ / "cgi/quiet.pid"); }));
    // A linger of zero seconds makes close reset the connection at once.
    const linger reset{1, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &reset, sizeof reset);
    ::close(fd);
    EXPECT_TRUE(Eventually([&] { return test::ChildProcessCount() == children; }));
    EXPECT_TRUE(Logged("Kill CGI Process -- Client Disconnected on /cgi/spam.sh"));
    EXPECT_TRUE(Logged("Kill CGI Process -- Client Disconnected on /cgi/quiet.sh"));
}

TEST_F(CgiServerTest, ServerParsedPages) {
    WriteText(root_ / "inc/head.html", "<header>");
    WriteText(root_ / "inc/prog.sh", "printf 'Content-Type: text/plain\\n\\nran'");
    WriteText(root_ / "inc/inner.shtml", "<!--#include virtual=\"/inc/head.html\" -->");
    WriteText(root_ / "docs/foot.html", "<footer>");
    WriteText(root_ / "docs/a.shtml", "A<!--#include file=\"foot.html\" -->B");
    WriteText(www_ / "cgi/inc.sh",
              "printf 'Content-Type: text/plain\\nX: y\\n\\n'; "
              "printf '%s|%s|%s' \"$SERVER_PROTOCOL\" \"$DOCUMENT_URI\" "
              "\"$(pwd -P)\"");
    WriteText(www_ / "cgi/x.bad", "never run");

    // No directives: every byte as stored, also "<!--" without '#' and a "<!-" at a block end.
    std::string plain;
    // Each line holds "<!-- x -->" without '#', which must pass through as plain text.
    for (int i = 0; plain.size() < 40000; ++i)
        plain += "line " + std::to_string(i) + " <!-- x -->\n";
    // Overwriting three bytes keeps the size. "<!-" then ends exactly at offset 16416, so a
    // partial opener at a block boundary must be carried into the next read.
    plain.replace(16416 - 3, 3, "<!-");
    // An opener at the very end of the file, with nothing after it.
    plain += "<!--";
    WriteText(www_ / "plain.shtml", plain);

    // A directive that starts 5 bytes before the end of the first block.
    const std::string filler(16416 - 5, 'f');
    WriteText(www_ / "split.shtml", filler + "<!--#include virtual=\"/inc/head.html\" -->tail");

    const auto page = [&](const std::string& name, const std::string& directive) {
        // The directive sits between "A" and "B", so the answer shows exactly what took its place.
        WriteText(www_ / name, "A" + directive + "B");
    };
    // An unsupported directive is answered with "[Bad tag]" and then its own text, left as
    // written.
    const std::string echo = "<!--#echo var=\"DATE_LOCAL\" -->";
    const std::string noExec = "<!--#exec cgi=\"/inc/prog.sh\" -->";
    const std::string missing = "<!--#include virtual=\"/inc/none.html\" -->";
    const std::string badExec = "<!--#exec cgi=\"/cgi/x.bad\" -->";
    page("virtual.shtml", "<!--#include virtual=\"/inc/head.html\" -->");
    page("echo.shtml", echo);
    page("noexec.shtml", noExec);
    page("missing.shtml", missing);
    // The program's body is included without its head. SERVER_PROTOCOL reads INCLUDED,
    // DOCUMENT_URI is the page, and the program runs in the page's folder, not its own.
    page("pages/exec.shtml", "<!--#exec cgi=\"/cgi/inc.sh\" -->");
    page("execfail.shtml", badExec);
    // Two spaces and single quotes are accepted. The included page is not parsed again, so its
    // directive shows up as literal text.
    page("nested.shtml", "<!--#include  virtual='/inc/inner.shtml' -->");
    Start();

    const struct {
        std::string target;
        std::string body;
    } cases[] = {
        {"/plain.shtml", plain},
        {"/virtual.shtml", "A<header>B"},
        {"/docs/a.shtml", "A<footer>B"},
        {"/echo.shtml", "A [Bad tag] " + echo + "B"},
        {"/noexec.shtml", "A [No exec] " + noExec + "B"},
        {"/missing.shtml", "A [Not found] " + missing + "B"},
        {"/split.shtml", filler + "<header>tail"},
        {"/nested.shtml", "A<!--#include virtual=\"/inc/head.html\" -->B"},
        {"/pages/exec.shtml",
         "AINCLUDED|/pages/exec.shtml|" + fs::canonical(www_ / "pages").string() + "B"},
        {"/execfail.shtml", "A [Exec failed] " + badExec + "B"},
    };
    for (const auto& c : cases) {
        const HttpReply r = Get(c.target);
        EXPECT_EQ(r.statusLine, "HTTP/1.0 200 OK") << c.target;
        // Every parsed page goes out as text/html with no length, since the size is known only
        // after parsing.
        EXPECT_EQ(r.Header("Content-type"), "text/html") << c.target;
        EXPECT_EQ(r.Header("Content-length"), "") << c.target;
        EXPECT_EQ(r.Header("X"), "") << c.target;  // an included program has no head of its own
        // EXPECT_TRUE, so a failure prints 200 bytes instead of 40 KB.
        EXPECT_TRUE(r.body == c.body) << c.target << ": " << r.body.substr(0, 200);
    }
    EXPECT_TRUE(Logged("Error processing SSI - Bad tag on /echo.shtml"));
    EXPECT_TRUE(Logged("Error processing SSI - No exec on /noexec.shtml"));
    EXPECT_TRUE(Logged("Error processing SSI - Exec failed on /execfail.shtml"));
    const std::string log = test::ReadFileBytes(root_ / "access.log");
    // The logged size counts exactly the bytes of the unparsed page.
    EXPECT_NE(log.find("\"GET /plain.shtml HTTP/1.0\" 200 " + std::to_string(plain.size()) + " "),
              std::string::npos)
        << log;
}

TEST_F(CgiServerTest, SixtyFourConcurrentRequestsLeaveNothingBehind) {
    // cat copies the program's input to its output until the input ends.
    WriteText(www_ / "cgi/echo.sh", "printf 'Content-Type: text/plain\\n\\n'; cat; echo end");
    // The page's GET carries no body, so cat sees empty input and the output is "<end\n>" between
    // the brackets.
    WriteText(www_ / "pages/exec.shtml", "<<!--#exec cgi=\"/cgi/echo.sh\" -->>");
    const std::string body(10000, 'b');
    const std::string post = "POST /cgi/echo.sh HTTP/1.0\r\nContent-Length: 10000\r\n\r\n" + body;
    const std::string get = "GET /pages/exec.shtml HTTP/1.0\r\n\r\n";
    Start();
    // One of each first, so the server has opened everything it keeps open.
    ASSERT_EQ(Exchange(port_, post).body, body + "end\n");
    ASSERT_EQ(Exchange(port_, get).body, "<end\n>");
    // With no client left, the warm-up connections are closed before descriptors and children are
    // counted.
    ASSERT_TRUE(Eventually([] { return WebServerClientCount() == 0; }));
    const int descriptors = test::OpenDescriptorCount();
    const int children = test::ChildProcessCount();

    std::atomic<int> good{0};
    std::vector<std::thread> clients;
    for (int i = 0; i < 64; ++i) {
        clients.emplace_back([&, i] {
            // Even indices POST 10000 bytes and odd ones fetch the exec page, so both paths run at
            // once.
            const bool isPost = i % 2 == 0;
            const HttpReply r = Exchange(port_, isPost ? post : get, 30000);
            if (r.statusLine == "HTTP/1.0 200 OK" &&
                r.body == (isPost ? body + "end\n" : "<end\n>"))
                ++good;
        });
    }
    for (std::thread& client : clients) client.join();
    EXPECT_EQ(good, 64);
    EXPECT_TRUE(Eventually([] { return WebServerClientCount() == 0; }));
    // Polled, since the server may still be closing connections after every client has its answer.
    EXPECT_TRUE(Eventually([&] { return test::OpenDescriptorCount() == descriptors; }))
        << test::OpenDescriptorCount() << " descriptors against " << descriptors;
    EXPECT_EQ(test::ChildProcessCount(), children);
}

}  // namespace
}  // namespace lum
