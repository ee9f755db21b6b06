// Requests a hostile client would send, over 127.0.0.1 through the whole server: control bytes
// that try to reach a CGI program's environment, bodies for targets that take none, chunked
// bodies, bodies that stream to a program, HEAD requests, and what a child inherits.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "core/config.h"
#include "server/cgi_hooks.h"
#include "server/dispatch.h"
#include "server/engine.h"
#include "server/limits.h"
#include "server/request.h"
#include "server/response.h"
#include "tests/server/cgi/cgi_support.h"
#include "tests/support/http_client.h"
#include "tests/support/server_fixture.h"
#include "tests/support/test_util.h"

namespace lum {
namespace {

namespace fs = std::filesystem;
using namespace std::string_literals;
using test::Exchange;
using test::HttpReply;
using test::Variables;
using test::WriteText;

class HostileRequestTest : public test::ServerFixture<> {
protected:
    void SetUp() override {
        ServerFixture::SetUp();
        SetMainDialog(&log_);
        www_ = tmp_.path() / "www";
        fs::create_directories(www_ / "cgi");
        fs::create_directories(www_ / "list");
        WriteText(www_ / "a.html", "<p>a</p>");
        WriteText(www_ / "list" / "b.txt", "bbb");

        ServeLocally();
        ServerConfig.host = "hostile";
        ServerConfig.mimes["html"] = "text/html";
        ServerConfig.mimes["txt"] = "text/plain";
        ServerConfig.mimes["sh"] = "!/bin/sh";
        ServerConfig.mimes["py"] = "!/usr/bin/python3";
        ServerConfig.mimes["pl"] = "!/usr/bin/perl";

        tagHSRULESBYDIR& rules = AddDir("/", www_.string());
        rules.execute = 1;
        rules.indexOptions = 1;

        ServerLimits limits;
        limits.readWaitMs = 2000;
        limits.sendWaitMs = 5000;
        limits.closeStepMs = 10;
        limits.closeSteps = 50;
        SetServerLimits(limits);
    }

    test::ScopedTempDir tmp_{"lum-hostile-"};
    fs::path www_;
    test::LogCapture log_;
};

TEST_F(HostileRequestTest, ControlBytesInHeadLinesNeverReachAProgram) {
    const fs::path marker = tmp_.path() / "pwned";
    // Each program prints its whole environment, one NAME=value a line.
    WriteText(www_ / "cgi/env.sh", "printf 'Content-Type: text/plain\\n\\n'; exec /usr/bin/env");
    WriteText(www_ / "cgi/env.py",
              "import os, sys\n"
              "sys.stdout.write('Content-Type: text/plain\\n\\n')\n"
              "for k, v in os.environ.items(): sys.stdout.write(k + '=' + v + '\\n')\n");
    std::vector<std::string> programs = {"/cgi/env.sh", "/cgi/env.py"};
    if (fs::exists("/usr/bin/perl")) {
        WriteText(www_ / "cgi/env.pl",
                  "print \"Content-Type: text/plain\\n\\n\";\n"
                  "print \"$_=$ENV{$_}\\n\" for sort keys %ENV;\n");
        programs.push_back("/cgi/env.pl");
    }
    // With PERL5OPT=-d a Perl program runs PERL5DB first: a client who could set both would run
    // any command as the server's user.
    const std::string perlPayload = "\0PERL5OPT=-d\0PERL5DB=BEGIN{open(my $f, '>', '"s +
                                    marker.string() + "')}\0INJECTED=1"s;
    const struct {
        std::string what;
        std::string line;
    } hostile[] = {
        {"NUL in a value", "User-Agent: x" + perlPayload},
        {"NUL in a name", "User-Agent\0INJECTED: 1"s},
        {"NUL before LD_PRELOAD", "Accept: a\0LD_PRELOAD=/nonexistent/x.so\0INJECTED=1"s},
        {"SOH", "Referer: a\x01INJECTED=1"},
        {"vertical tab", "Accept: a\x0bINJECTED=1"},
        {"form feed", "Accept: a\x0cINJECTED=1"},
        {"escape", "User-Agent: \x1b]0;owned\x07INJECTED=1"},
        {"unit separator", "Host: h\x1fINJECTED=1"},
        {"delete", "Accept-Language: de\x7fINJECTED=1"},
        {"line of its own", "\x01"},
    };
    Start();
    for (const std::string& program : programs) {
        // The harness sees what a program gets: a clean request comes through, tab included.
        const HttpReply clean = Exchange(
            port_, "GET " + program + " HTTP/1.0\r\nUser-Agent: a\tb\r\nAccept: */*\r\n\r\n");
        ASSERT_EQ(clean.statusLine, "HTTP/1.0 200 OK") << program;
        EXPECT_EQ(Variables(clean.body)["HTTP_USER_AGENT"], "a\tb") << program;
        EXPECT_EQ(Variables(clean.body)["HTTP_ACCEPT"], "*/*") << program;

        for (const auto& h : hostile) {
            const HttpReply r =
                Exchange(port_, "GET " + program + " HTTP/1.0\r\n" + h.line + "\r\n\r\n");
            EXPECT_EQ(r.statusLine, "HTTP/1.0 400 Bad Request") << program << ": " << h.what;
            EXPECT_EQ(r.body.find("INJECTED"), std::string::npos) << program << ": " << h.what;
        }
    }
    StopWebServer();
    EXPECT_FALSE(fs::exists(marker));
}

// The program answers once it has read the first five bytes, before the client sends the rest:
// a server that gathered the whole body first would never see that answer.
void WriteStreamProgram(const fs::path& www) {
    WriteText(www / "cgi/stream.py",
              "import os, sys\n"
              "first = sys.stdin.buffer.read(5)\n"
              "out = sys.stdout.buffer\n"
              "out.write(b'Content-Type: text/plain\\n\\n' + first + b'|')\n"
              "out.flush()\n"
              "rest = sys.stdin.buffer.read()\n"
              "out.write(str(len(rest)).encode() + b'|' + os.environ['CONTENT_LENGTH'].encode()"
              " + b'|' + rest[-4:])\n");
}

TEST_F(HostileRequestTest, BodiesGoOnlyToProgramsAndStreamToThem) {
    WriteStreamProgram(www_);
    WriteText(www_ / "cgi/ran.sh", "touch ran; printf 'Content-Type: text/plain\\n\\nran'");
    // The client below sends the rest of its body only once the program has answered: however
    // slowly the program starts on a busy machine, the server must not give up on the client
    // meanwhile. (A client that really stops sending is the next test's.)
    ServerLimits limits = GetServerLimits();
    limits.readWaitMs = 120000;
    SetServerLimits(limits);
    Start();

    // Targets that take no body answer at once, without waiting for a byte of it.
    const struct {
        std::string target;
        std::string statusLine;
    } refused[] = {
        {"/a.html", "HTTP/1.0 413 Request Entity Too Large"},
        {"/list/", "HTTP/1.0 413 Request Entity Too Large"},
        {"/missing.html", "HTTP/1.0 404 Not Found"},
    };
    for (const auto& c : refused) {
        const auto started = std::chrono::steady_clock::now();
        const HttpReply r = Exchange(
            port_, "POST " + c.target + " HTTP/1.0\r\nContent-Length: 15000000\r\n\r\n", 5000);
        EXPECT_EQ(r.statusLine, c.statusLine) << c.target;
        EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::milliseconds(1500))
            << c.target;
    }

    // A chunked body cannot be framed in HTTP/1.0: 411, and the program does not run.
    const HttpReply chunked =
        Exchange(port_,
                 "POST /cgi/ran.sh HTTP/1.0\r\nTransfer-Encoding: chunked\r\n\r\n"
                 "5\r\nhello\r\n0\r\n\r\n");
    EXPECT_EQ(chunked.statusLine, "HTTP/1.0 411 Length Required");
    EXPECT_FALSE(fs::exists(www_ / "cgi/ran"));

    // Streamed: the first bytes come with the head, the rest after the program answered.
    const std::string body = "first" + std::string(300000, 'x') + "last";
    const int fd = test::ConnectLocal(port_);
    ASSERT_GE(fd, 0);
    ASSERT_TRUE(test::SendAll(fd, "POST /cgi/stream.py HTTP/1.0\r\nContent-Length: " +
                                      std::to_string(body.size()) + "\r\n\r\n" +
                                      body.substr(0, 5)));
    std::string seen;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(120);
    while (seen.find("first|") == std::string::npos && std::chrono::steady_clock::now() < deadline) {
        pollfd p{fd, POLLIN, 0};
        if (::poll(&p, 1, 1000) <= 0) continue;
        char buffer[4096];
        const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
        if (n <= 0) break;
        seen.append(buffer, static_cast<size_t>(n));
    }
    ASSERT_NE(seen.find("first|"), std::string::npos) << seen;
    // More than announced: the surplus is not the program's.
    ASSERT_TRUE(test::SendAll(fd, body.substr(5) + "SURPLUS"));
    seen += test::ReadAll(fd, 120000);
    ::close(fd);
    const HttpReply streamed = test::ParseReply(seen);
    EXPECT_EQ(streamed.statusLine, "HTTP/1.0 200 OK");
    EXPECT_EQ(streamed.body, "first|" + std::to_string(body.size() - 5) + "|" +
                                 std::to_string(body.size()) + "|last");

    // A body that ends short is never handed to the program as if it were whole.
    const int cut = test::ConnectLocal(port_);
    ASSERT_GE(cut, 0);
    ASSERT_TRUE(test::SendAll(cut, "POST /cgi/stream.py HTTP/1.0\r\nContent-Length: 100\r\n\r\n"
                                   "first0123"));
    ::shutdown(cut, SHUT_WR);
    const HttpReply shortened = test::ParseReply(test::ReadAll(cut, 120000));
    ::close(cut);
    EXPECT_EQ(shortened.body.find("|100|"), std::string::npos) << shortened.raw;
}

TEST_F(HostileRequestTest, AClientThatStopsSendingItsBodyIsGivenUpAfterTheReadWait) {
    WriteStreamProgram(www_);
    Start();
    const int stalled = test::ConnectLocal(port_);
    ASSERT_GE(stalled, 0);
    const auto started = std::chrono::steady_clock::now();
    ASSERT_TRUE(test::SendAll(stalled, "POST /cgi/stream.py HTTP/1.0\r\nContent-Length: 100\r\n\r\n"
                                       "first0123"));
    const std::string given = test::ReadAll(stalled, 60000);
    ::close(stalled);
    EXPECT_EQ(given.find("|100|"), std::string::npos) << given;
    // Well before the program's own time limit (a minute) ends it.
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(30));
}

// A program that reads its input to the end gets that end as soon as the announced length has
// been passed on, whether the body came with the head or after it, and whatever the program
// does before it answers.
TEST_F(HostileRequestTest, ProgramsThatReadTheirInputToTheEndGetItsEnd) {
    // Each marks its start (named by its query), then reads to the end of its input.
    WriteText(www_ / "cgi/read.sh",
              "touch \"started-$QUERY_STRING\"; n=$(cat | wc -c)\n"
              "printf 'Content-Type: text/plain\\n\\nread %s' \"$n\"");
    WriteText(www_ / "cgi/slow.sh",
              "touch \"started-$QUERY_STRING\"; n=$(cat | wc -c); sleep 12\n"
              "printf 'Content-Type: text/plain\\n\\nread %s' \"$n\"");
    const int savedTimeout = CgiTimeout;
    CgiTimeout = 600;  // far beyond the program's sleep
    // Long enough that only a server that waits for more than the announced body can fail.
    ServerLimits limits = GetServerLimits();
    limits.readWaitMs = 20000;
    SetServerLimits(limits);
    Start();

    struct Case {
        std::string program;
        size_t size;
        bool withHead;
        std::string reply;
    };
    std::vector<Case> cases;
    for (const char* program : {"read.sh", "slow.sh"})
        for (const size_t size : {size_t{7}, size_t{64} << 10, size_t{8} << 20})
            for (const bool withHead : {true, false})
                cases.push_back({program, size, withHead, ""});
    // All at once, so the programs' sleeps overlap.
    std::vector<std::thread> clients;
    for (size_t i = 0; i < cases.size(); ++i) {
        clients.emplace_back([&, i] {
            Case& c = cases[i];
            const std::string name = "case" + std::to_string(i);
            const std::string head = "POST /cgi/" + c.program + "?" + name +
                                     " HTTP/1.0\r\nContent-Length: " + std::to_string(c.size) +
                                     "\r\n\r\n";
            const std::string body(c.size, 'b');
            const int fd = test::ConnectLocal(port_);
            if (fd < 0) return;
            if (c.withHead) {
                test::SendAll(fd, head + body);
            } else {
                // The body only once the program runs and waits for it.
                test::SendAll(fd, head);
                const fs::path started = www_ / "cgi" / ("started-" + name);
                const auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(2);
                while (!fs::exists(started) && std::chrono::steady_clock::now() < deadline)
                    std::this_thread::sleep_for(std::chrono::milliseconds(10));
                test::SendAll(fd, body);
            }
            c.reply = test::ReadAll(fd, 300000);
            ::close(fd);
        });
    }
    for (std::thread& client : clients) client.join();
    CgiTimeout = savedTimeout;
    for (const Case& c : cases) {
        const HttpReply r = test::ParseReply(c.reply);
        const std::string what = c.program + " " + std::to_string(c.size) +
                                 (c.withHead ? " with the head" : " after it");
        EXPECT_EQ(r.statusLine, "HTTP/1.0 200 OK") << what;
        EXPECT_EQ(r.body, "read " + std::to_string(c.size)) << what;
    }
    StopWebServer();
    for (const auto& m : log_.messages)
        EXPECT_EQ(m.second.find("Request Body Incomplete"), std::string::npos) << m.second;
}

// Resident memory of this process, in KiB.
long ResidentKiB() {
    std::ifstream status("/proc/self/status");
    for (std::string line; std::getline(status, line);) {
        if (line.rfind("VmRSS:", 0) == 0) return std::strtol(line.c_str() + 6, nullptr, 10);
    }
    return 0;
}

TEST_F(HostileRequestTest, ManyLargeBodiesAtOnceAreNeverGatheredInMemory) {
    WriteText(www_ / "cgi/drain.sh",
              "cat > /dev/null; printf 'Content-Type: text/plain\\n\\ndrained'");
    // Refused bodies are drained, not gathered, while the client still sends them.
    ServerLimits limits = GetServerLimits();
    limits.closeSteps = 1000;
    SetServerLimits(limits);
    Start();
    constexpr int kClients = 16;
    const std::string body(15 << 20, 'm');
    for (const std::string target : {"/a.html", "/cgi/drain.sh"}) {
        const long before = ResidentKiB();
        std::atomic<long> peak{before};
        std::atomic<bool> sampling{true};
        std::thread sampler([&] {
            while (sampling) {
                peak = std::max(peak.load(), ResidentKiB());
                std::this_thread::sleep_for(std::chrono::milliseconds(5));
            }
        });
        std::atomic<int> answered{0};
        std::vector<std::thread> clients;
        for (int i = 0; i < kClients; ++i) {
            clients.emplace_back([&] {
                // The one body is shared by all clients: only the server's memory may grow.
                const int fd = test::ConnectLocal(port_);
                if (fd < 0) return;
                test::SendAll(fd, "POST " + target + " HTTP/1.0\r\nContent-Length: " +
                                      std::to_string(body.size()) + "\r\n\r\n");
                test::SendAll(fd, body);  // a refusing server stops taking it part way
                const HttpReply r = test::ParseReply(test::ReadAll(fd, 60000));
                ::close(fd);
                if (!r.statusLine.empty()) ++answered;
            });
        }
        for (std::thread& client : clients) client.join();
        sampling = false;
        sampler.join();
        EXPECT_EQ(answered, kClients) << target;
        // Gathered bodies would take 240 MiB; each request holds a piece of 16 KiB at most, so
        // what grows is the threads' own memory (far more under a sanitizer, still well below).
        const long gatheredKiB = kClients * static_cast<long>(body.size() / 1024);
        EXPECT_LT(peak - before, gatheredKiB / 2) << target << ": " << (peak - before) << " KiB";
    }
}

TEST_F(HostileRequestTest, ProgramsInheritOnlyTheirStandardDescriptors) {
    WriteText(www_ / "cgi/fds.sh",
              "printf 'Content-Type: text/plain\\n\\n'; ls /proc/self/fd | wc -l");
    Start();
    // A descriptor some library opened without close-on-exec, as Exiv2 does for image files.
    const int leaky = ::open((www_ / "a.html").c_str(), O_RDONLY);
    ASSERT_GE(leaky, 3);
    const HttpReply r = Exchange(port_, "GET /cgi/fds.sh HTTP/1.0\r\n\r\n");
    ::close(leaky);
    EXPECT_EQ(r.statusLine, "HTTP/1.0 200 OK");
    // 0, 1, 2 and the one ls opens to read the folder.
    EXPECT_EQ(r.body, "4\n");
}

TEST_F(HostileRequestTest, HeadGetsTheHeadAloneForEveryKindOfAnswer) {
    WriteText(www_ / "cgi/ran.sh", "touch ran; printf 'Content-Type: text/plain\\n\\nran'");
    WriteText(www_ / "big.txt", std::string(200000, 'z'));
    // Handlers that answer the way the catalogue does: head and body in one send, and a file
    // sent after its own head.
    RegisterPathHandler("/lum", [](tagHSCONNECTION& c) {
        c.statusCode = 200;
        SendAnswer("HTTP/1.0 200 OK\r\nContent-Type: text/xml\r\n\r\n<Page/>", c);
    });
    const std::string big = (www_ / "big.txt").string();
    RegisterPathHandler("/image", [big](tagHSCONNECTION& c) {
        const int file = ::open(big.c_str(), O_RDONLY | O_CLOEXEC);
        c.statusCode = 200;
        SendFileAfterHead(c, "HTTP/1.0 200 OK\r\nContent-disposition: attachment\r\n\r\n", file);
        ::close(file);
    });
    Start();
    auto withoutLength = [](std::vector<std::string> headers) {
        std::erase_if(headers, [](const std::string& h) {
            return h.rfind("Content-length:", 0) == 0;
        });
        return headers;
    };
    const struct {
        std::string target;
        std::string statusLine;
    } cases[] = {
        {"/a.html", "HTTP/1.0 200 OK"},
        {"/big.txt", "HTTP/1.0 200 OK"},
        {"/list/", "HTTP/1.0 200 OK"},
        {"/missing.html", "HTTP/1.0 404 Not Found"},
        {"/list", "HTTP/1.0 301 Moved Permanently"},
        {"/lum?c=1", "HTTP/1.0 200 OK"},
        {"/image?path=x", "HTTP/1.0 200 OK"},
    };
    for (const auto& c : cases) {
        const HttpReply head = Exchange(port_, "HEAD " + c.target + " HTTP/1.0\r\n\r\n");
        const HttpReply get = Exchange(port_, "GET " + c.target + " HTTP/1.0\r\n\r\n");
        EXPECT_EQ(head.statusLine, c.statusLine) << c.target;
        EXPECT_EQ(head.body, "") << c.target;
        EXPECT_FALSE(get.body.empty()) << c.target;
        // The head a GET gets, with the length its body would have had.
        EXPECT_EQ(withoutLength(head.headers), withoutLength(get.headers)) << c.target;
        EXPECT_EQ(head.Header("Content-length"), std::to_string(get.body.size())) << c.target;
    }
    // Refused heads too.
    const HttpReply refused =
        Exchange(port_, "HEAD /a.html HTTP/1.0\r\nTransfer-Encoding: chunked\r\n\r\n");
    EXPECT_EQ(refused.statusLine, "HTTP/1.0 411 Length Required");
    EXPECT_EQ(refused.body, "");
    // A program is not run for its HEAD; its answer is not known, so neither is a length.
    const HttpReply program = Exchange(port_, "HEAD /cgi/ran.sh HTTP/1.0\r\n\r\n");
    EXPECT_EQ(program.statusLine, "HTTP/1.0 200 OK");
    EXPECT_EQ(program.body, "");
    EXPECT_EQ(program.Header("Content-length"), "");
    StopWebServer();
    EXPECT_FALSE(fs::exists(www_ / "cgi/ran"));
}

TEST_F(HostileRequestTest, FifosAndOtherNonRegularFilesAreNotFound) {
    ServerConfig.mimes["shtml"] = "server-parsed";
    ASSERT_EQ(::mkfifo((www_ / "pipe.html").c_str(), 0644), 0);
    ASSERT_EQ(::mkfifo((www_ / "list" / "pipe.txt").c_str(), 0644), 0);
    fs::create_directories(www_ / "fifodir");
    ASSERT_EQ(::mkfifo((www_ / "fifodir" / "index.html").c_str(), 0644), 0);
    RulesByDir["/"].indexPages = {"index.html"};
    WriteText(www_ / "page.shtml", "a<!--#include virtual=\"/pipe.html\" -->b");
    Start();
    const struct {
        std::string request;
        std::string statusLine;
        std::string body;  // a part of the body
    } cases[] = {
        {"GET /pipe.html HTTP/1.0\r\n\r\n", "HTTP/1.0 404 Not Found", ""},
        {"HEAD /pipe.html HTTP/1.0\r\n\r\n", "HTTP/1.0 404 Not Found", ""},
        {"GET /list/pipe.txt HTTP/1.0\r\n\r\n", "HTTP/1.0 404 Not Found", ""},
        {"GET /fifodir/ HTTP/1.0\r\n\r\n", "HTTP/1.0 404 Not Found", ""},
        {"GET /page.shtml HTTP/1.0\r\n\r\n", "HTTP/1.0 200 OK", "a [Not found] <!--#include"},
        {"GET /list/ HTTP/1.0\r\n\r\n", "HTTP/1.0 200 OK", ">pipe.txt</a>"},
    };
    for (const auto& c : cases) {
        const auto started = std::chrono::steady_clock::now();
        const HttpReply r = Exchange(port_, c.request, 3000);
        EXPECT_EQ(r.statusLine, c.statusLine) << c.request;
        EXPECT_NE(r.body.find(c.body), std::string::npos) << c.request << r.body;
        EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::milliseconds(1500))
            << c.request;
    }
    // No thread is left waiting for a writer: the stop is prompt.
    const auto stopping = std::chrono::steady_clock::now();
    StopWebServer();
    EXPECT_LT(std::chrono::steady_clock::now() - stopping, std::chrono::seconds(2));
}

}  // namespace
}  // namespace lum
