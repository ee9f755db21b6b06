// The engine under hostile clients: idle connections cost no thread, the client threads are a
// bounded pool that shrinks again, one address cannot take every connection, a request that
// throws (or a thread that cannot start) ends one connection only, a slow reader gets every
// byte, and a stop ends answers that would run forever.
#include "server/engine.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <mutex>
#include <memory>
#include <functional>
#include <limits>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <new>
#include <regex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "core/config.h"
#include "core/event_log.h"
#include "core/log.h"
#include "server/dispatch.h"
#include "server/host_names.h"
#include "server/response.h"
#include "tests/support/http_client.h"
#include "tests/support/server_fixture.h"
#include "tests/support/test_util.h"

namespace lum {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;
using test::Exchange;
using test::HttpReply;

int ThreadsOfThisProcess() {
    int count = 0;
    for ([[maybe_unused]] const auto& entry : fs::directory_iterator("/proc/self/task")) ++count;
    return count;
}

// Waits up to limit for condition; true when it held.
template <typename F>
bool Eventually(F condition, milliseconds limit = milliseconds(10000)) {
    const auto end = Clock::now() + limit;
    while (Clock::now() < end) {
        if (condition()) return true;
        std::this_thread::sleep_for(milliseconds(10));
    }
    return condition();
}

class EngineTest : public test::ServerFixture<> {
protected:
    void SetUp() override {
        ServerFixture::SetUp();
        SetMainDialog(&log_);
        const fs::path www = tmp_.path() / "www";
        fs::create_directories(www);
        std::ofstream(www / "a.html") << "<p>a</p>";
        std::ofstream(www / "big.bin", std::ios::binary) << std::string(kBigSize, 'b');

        ServeLocally((tmp_.path() / "access.log").string());
        ServerConfig.host = "testhost";
        ServerConfig.mimes["html"] = "text/html";
        ServerConfig.mimes["bin"] = "application/octet-stream";
        AddDir("/", www.string()).indexPages = {"index.html"};

        limits_.readWaitMs = 5000;
        limits_.headDeadlineMs = 20000;
        limits_.sendWaitMs = 2000;
        limits_.closeStepMs = 10;
        limits_.closeSteps = 50;
        limits_.stopStepMs = 50;
        limits_.stopSteps = 100;
        SetServerLimits(limits_);
    }

    void TearDown() override {
        ServerFixture::TearDown();
        RefuseClientThreadStarts(false);
    }

    // With the limits the test has set in limits_.
    void Start() {
        SetServerLimits(limits_);
        ServerFixture::Start();
    }

    // How often the event log got a line holding text. Read it only while the server is
    // stopped: the server's threads write it.
    int Logged(const std::string& text) const {
        int count = 0;
        for (const auto& m : log_.messages)
            if (m.second.find(text) != std::string::npos) ++count;
        return count;
    }

    static constexpr size_t kBigSize = 4 << 20;
    test::ScopedTempDir tmp_{"lum-engine-"};
    test::LogCapture log_;
    ServerLimits limits_;
};

// Many connections that say nothing (or half a head) wait in the event loop: no thread each,
// and a fresh request is answered at once beside them.
TEST_F(EngineTest, IdleConnectionsCostNoThread) {
    constexpr int kIdle = 3000;
    rlimit limit{};
    ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &limit), 0);
    const rlim_t needed = 2 * kIdle + 200;  // both ends live in this process
    if (limit.rlim_cur < needed) {
        rlimit raised = limit;
        raised.rlim_cur = std::min(limit.rlim_max, needed);
        ::setrlimit(RLIMIT_NOFILE, &raised);
        ::getrlimit(RLIMIT_NOFILE, &raised);
        if (raised.rlim_cur < needed)
            GTEST_SKIP() << "the descriptor limit (" << raised.rlim_cur << ") is below " << needed;
    }
    ServerConfig.maxThreads = 16;
    ServerConfig.maxPerClient = kIdle + 10;
    // Idle heads are kept far longer than the test, so a fresh request stuck behind them would
    // show as a wait of a minute, not as one that a loaded machine merely slowed down.
    limits_.readWaitMs = 60000;
    limits_.headDeadlineMs = 60000;
    const int before = ThreadsOfThisProcess();
    Start();

    std::vector<int> idle;
    for (int i = 0; i < kIdle; ++i) {
        const int fd = test::ConnectLocal(port_);
        ASSERT_GE(fd, 0) << i;
        idle.push_back(fd);
        // Every third one sends half a head and stops there.
        if (i % 3 == 0) {
            ASSERT_TRUE(test::SendAll(fd, "GET /a.html HTTP/1.0\r\nUser-"));
        }
    }
    EXPECT_TRUE(Eventually([] { return WebServerClientCount() >= kIdle; }))
        << WebServerClientCount();

    const auto asked = Clock::now();
    const HttpReply fresh = Get("/a.html");
    const auto took = Clock::now() - asked;
    EXPECT_EQ(fresh.statusLine, "HTTP/1.0 200 OK");
    EXPECT_EQ(fresh.body, "<p>a</p>");
    EXPECT_LT(took, std::chrono::seconds(20));

    // At most the pool, the event loop, the access-log writer and the resolver, and a thread the
    // thread sanitizer's runtime may start meanwhile.
    EXPECT_LE(WebServerThreadCount(), 16);
    EXPECT_LE(ThreadsOfThisProcess() - before, 16 + 4);

    // The idle ones still get their answer once they finish their head.
    ASSERT_TRUE(test::SendAll(idle[0], "Agent: x\r\n\r\n"));
    EXPECT_EQ(test::ParseReply(test::ReadAll(idle[0], 5000)).body, "<p>a</p>");
    for (int fd : idle) ::close(fd);
    EXPECT_TRUE(Eventually([] { return WebServerClientCount() == 0; }));
}

// Complete heads beyond the pool wait for a free thread; they are all answered, the pool never
// grows past its size, and after a quiet while the pool shrinks to the threads kept.
TEST_F(EngineTest, PoolIsBoundedAndShrinksWhenIdle) {
    ServerConfig.maxThreads = 3;
    limits_.idleThreadMs = 300;
    limits_.keptIdleThreads = 1;
    std::atomic<int> running{0}, most{0};
    RegisterPathHandler("/lum", [&](tagHSCONNECTION& c) {
        const int now = ++running;
        int seen = most.load();
        while (now > seen && !most.compare_exchange_weak(seen, now)) {
        }
        std::this_thread::sleep_for(milliseconds(100));
        --running;
        c.contentType = "text/plain";
        SendResponseHeader(c, 200);
        SendData("ok", 2, c);
    });
    Start();

    std::vector<std::thread> clients;
    std::atomic<int> answered{0};
    for (int i = 0; i < 12; ++i)
        clients.emplace_back([&] {
            if (Get("/lum").body == "ok") ++answered;
        });
    for (auto& t : clients) t.join();
    EXPECT_EQ(answered.load(), 12);
    EXPECT_EQ(most.load(), 3);
    // Idle threads may already be ending when a loaded machine lets the test look.
    EXPECT_LE(WebServerThreadCount(), 3);
    EXPECT_TRUE(Eventually([] { return WebServerThreadCount() == 1; }, milliseconds(5000)))
        << WebServerThreadCount();
    EXPECT_EQ(Get("/lum").body, "ok");
}

// One address may hold only so many connections; the next gets 503 and is closed, and others
// are served as before.
TEST_F(EngineTest, ConnectionsPerClientAreCapped) {
    ServerConfig.maxPerClient = 3;
    Start();
    std::vector<int> held;
    for (int i = 0; i < 3; ++i) {
        held.push_back(test::ConnectLocal(port_));
        ASSERT_GE(held.back(), 0);
    }
    ASSERT_TRUE(Eventually([] { return WebServerClientCount() == 3; }));
    EXPECT_EQ(Get("/a.html").statusLine, "HTTP/1.0 503 Service Unavailable");
    ::close(held.back());
    held.pop_back();
    EXPECT_TRUE(Eventually([this] { return Get("/a.html").body == "<p>a</p>"; }));
    for (int fd : held) ::close(fd);
    StopWebServer();
    EXPECT_EQ(Logged("Too Many Connections from: 127.0.0.1"), 1);  // once, not per refusal
}

// Sockets this process holds, both ends of every test connection included.
int SocketsOfThisProcess() {
    int count = 0;
    for (const auto& entry : fs::directory_iterator("/proc/self/fd")) {
        std::error_code error;
        if (fs::read_symlink(entry.path(), error).string().rfind("socket:", 0) == 0) ++count;
    }
    return count;
}

// At servermaxconnections, connections that have sent no complete head (idle, or trickling
// half a head) make room: the oldest are closed, and a client that sends its request at once
// is answered although the idle ones would be kept for a minute.
TEST_F(EngineTest, AtTheBoundIdleConnectionsMakeRoomForAFreshRequest) {
    constexpr int kBound = 4;
    const struct {
        const char* name;
        const char* sent;  // by each held connection
    } cases[] = {{"idle", ""}, {"half a head", "GET /a.html HTTP/1.0\r\nUser-"}};
    for (const auto& k : cases) {
        ServerConfig.maxConnections = kBound;
        ServerConfig.maxPerClient = 0;
        limits_.readWaitMs = 60000;  // the held ones would stay until closed
        limits_.headDeadlineMs = 60000;
        Start();
        std::vector<int> held;
        for (int i = 0; i < kBound; ++i) {
            held.push_back(test::ConnectLocal(port_));
            ASSERT_GE(held.back(), 0) << k.name;
            ASSERT_TRUE(test::SendAll(held.back(), k.sent)) << k.name;
        }
        ASSERT_TRUE(Eventually([] { return WebServerClientCount() == kBound; }))
            << k.name << " " << WebServerClientCount();
        const auto asked = Clock::now();
        const HttpReply fresh = test::Exchange(port_, "GET /a.html HTTP/1.0\r\n\r\n", 30000);
        EXPECT_EQ(fresh.body, "<p>a</p>") << k.name;
        EXPECT_LT(Clock::now() - asked, std::chrono::seconds(20)) << k.name;
        // The oldest held connection was the one closed.
        EXPECT_EQ(test::ReadAll(held.front(), 10000), "") << k.name;
        EXPECT_LE(WebServerClientCount(), kBound) << k.name;
        for (int fd : held) ::close(fd);
        StopWebServer();
        EXPECT_EQ(Logged("Connections Short: Idle Connections Closed"), 1) << k.name;
        log_.messages.clear();
    }
}

// Connections whose requests are being answered are never closed to make room: with
// servermaxconnections N held by N answers to readers that do not read, the next connection
// is neither accepted nor dropped, it waits in the backlog and is answered as soon as one of
// the N ends.
TEST_F(EngineTest, AnswersInProgressAreNeverClosedAtTheBound) {
    constexpr int kBound = 4;
    ServerConfig.maxConnections = kBound;
    ServerConfig.maxPerClient = 0;
    limits_.sendWaitMs = 120000;  // the stuck ones stay until closed
    Start();
    const int before = SocketsOfThisProcess();  // the listening socket
    std::vector<int> stuck;
    for (int i = 0; i < kBound; ++i) {
        stuck.push_back(test::ConnectLocal(port_, 4096));
        ASSERT_GE(stuck.back(), 0);
        ASSERT_TRUE(test::SendAll(stuck.back(), "GET /big.bin HTTP/1.0\r\n\r\n"));
        char first[16];
        ASSERT_GT(::recv(stuck.back(), first, sizeof first, MSG_WAITALL), 0);
    }
    ASSERT_TRUE(Eventually([] { return WebServerClientCount() == kBound; }));
    const int waiting = test::ConnectLocal(port_);
    ASSERT_GE(waiting, 0);
    ASSERT_TRUE(test::SendAll(waiting, "GET /a.html HTTP/1.0\r\n\r\n"));
    // A server that took it would answer within this look.
    EXPECT_EQ(test::ReadAll(waiting, 500), "");
    EXPECT_EQ(WebServerClientCount(), kBound);
    // The test's kBound + 1 ends and the server's kBound.
    EXPECT_EQ(SocketsOfThisProcess() - before, 2 * kBound + 1);

    const linger reset{1, 0};
    ::setsockopt(stuck.back(), SOL_SOCKET, SO_LINGER, &reset, sizeof reset);
    ::close(stuck.back());
    stuck.pop_back();
    EXPECT_EQ(test::ParseReply(test::ReadAll(waiting, 10000)).body, "<p>a</p>");
    ::close(waiting);
    for (int fd : stuck) {
        ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &reset, sizeof reset);
        ::close(fd);
    }
    EXPECT_TRUE(Eventually([] { return WebServerClientCount() == 0; }));
    EXPECT_EQ(Get("/a.html").body, "<p>a</p>");
}

// A download the client pauses (a phone switching apps) resumes: the send wait counts from
// the last byte the client took and is a minute by default, longer than this pause.
TEST_F(EngineTest, APausedDownloadResumes) {
    constexpr size_t kSize = size_t{20} << 20;  // far beyond what the sockets buffer
    std::ofstream(tmp_.path() / "www" / "large.bin", std::ios::binary) << std::string(kSize, 'l');
    limits_.sendWaitMs = ServerLimits{}.sendWaitMs;
    Start();
    const int fd = test::ConnectLocal(port_, 4096);
    ASSERT_GE(fd, 0);
    ASSERT_TRUE(test::SendAll(fd, "GET /large.bin HTTP/1.0\r\n\r\n"));
    std::string got;
    char buffer[65536];
    while (got.size() < (size_t{1} << 20)) {
        const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
        if (n <= 0) break;
        got.append(buffer, static_cast<size_t>(n));
    }
    std::this_thread::sleep_for(std::chrono::seconds(20));
    got += test::ReadAll(fd, 60000);
    ::close(fd);
    const HttpReply r = test::ParseReply(got);
    EXPECT_EQ(r.statusLine, "HTTP/1.0 200 OK");
    EXPECT_EQ(r.body.size(), kSize);
    StopWebServer();
    EXPECT_EQ(Logged("Error WSAWaitonSend"), 0);
}

// A bound beyond what the descriptor limit allows is lowered to it, and the event log says so;
// the server runs.
TEST_F(EngineTest, ABoundBeyondTheDescriptorLimitIsLowered) {
    ServerConfig.maxConnections = std::numeric_limits<int32_t>::max();
    Start();
    EXPECT_EQ(Get("/a.html").body, "<p>a</p>");
    StopWebServer();
    EXPECT_EQ(Logged("is beyond the descriptor limit"), 1);
}

// Connects, sends the request, reads the answer to its end and closes (without half-closing
// first, as most clients do).
std::string AskAndClose(int port, const std::string& request) {
    const int fd = test::ConnectLocal(port);
    if (fd < 0) return std::string();
    test::SendAll(fd, request);
    std::string got = test::ReadAll(fd, 10000);
    ::close(fd);
    return got;
}

// A client that never holds more connections than the cap (each closed after its answer)
// is never refused, however fast it reconnects: a connection stops counting once its answer
// is complete, not when the server's wait for the close ends.
TEST_F(EngineTest, ClientsThatCloseAfterEachAnswerNeverReachTheCap) {
    const struct {
        int cap;
        int requests;  // per client
    } cases[] = {{1, 300}, {8, 150}, {32, 40}};
    for (const auto& k : cases) {
        ServerConfig.maxPerClient = k.cap;
        Start();
        std::atomic<int> refused{0}, answered{0};
        std::vector<std::thread> clients;
        for (int i = 0; i < k.cap; ++i)
            clients.emplace_back([&] {
                for (int n = 0; n < k.requests; ++n) {
                    const std::string got = AskAndClose(
                        port_, "GET /a.html HTTP/1.0\r\nConnection: close\r\n\r\n");
                    if (got.find(" 503 ") != std::string::npos) ++refused;
                    if (test::ParseReply(got).body == "<p>a</p>") ++answered;
                }
            });
        for (auto& t : clients) t.join();
        EXPECT_EQ(refused.load(), 0) << "cap " << k.cap;
        EXPECT_EQ(answered.load(), k.cap * k.requests) << "cap " << k.cap;
        StopWebServer();
    }
}

// Clients that reconnect as soon as their answer is in, as wrk does (the body's length read,
// then close and connect again, without waiting for the server's close), are never refused
// at exactly the cap: the place is free once the answer is out.
TEST_F(EngineTest, ClientsThatReconnectOnceTheirAnswerIsInNeverReachTheCap) {
    constexpr int kCap = 64;
    constexpr int kRequests = 150;  // per client
    ServerConfig.maxPerClient = kCap;
    Start();
    std::atomic<int> refused{0}, answered{0};
    std::vector<std::thread> clients;
    for (int i = 0; i < kCap; ++i)
        clients.emplace_back([&] {
            for (int n = 0; n < kRequests; ++n) {
                const int fd = test::ConnectLocal(port_);
                if (fd < 0) continue;
                test::SendAll(fd, "GET /a.html HTTP/1.0\r\nConnection: close\r\n\r\n");
                std::string got;
                char buffer[4096];
                const auto end = Clock::now() + std::chrono::seconds(30);
                while (Clock::now() < end) {
                    const HttpReply r = test::ParseReply(got);
                    const std::string length = r.Header("Content-Length");
                    if (!length.empty() && r.body.size() >= std::stoul(length)) break;
                    const ssize_t k = ::recv(fd, buffer, sizeof buffer, 0);
                    if (k <= 0) break;
                    got.append(buffer, static_cast<size_t>(k));
                }
                ::close(fd);
                if (got.find(" 503 ") != std::string::npos) ++refused;
                if (test::ParseReply(got).body == "<p>a</p>") ++answered;
            }
        });
    for (auto& t : clients) t.join();
    EXPECT_EQ(refused.load(), 0);
    EXPECT_EQ(answered.load(), kCap * kRequests);
}

// Clients that hold the bound with idle connections, as an attacker would: each connects,
// says nothing, and connects again as soon as the server closes it, so clients are always
// waiting in the backlog.
class IdleAttackers {
public:
    IdleAttackers(int port, int count) {
        for (int i = 0; i < count; ++i)
            threads_.emplace_back([this, port] {
                while (!stop_) {
                    const int fd = test::ConnectLocal(port);
                    if (fd < 0) continue;
                    char byte;
                    while (!stop_) {
                        pollfd p{fd, POLLIN, 0};
                        if (::poll(&p, 1, 50) > 0 && ::recv(fd, &byte, 1, MSG_DONTWAIT) <= 0)
                            break;
                    }
                    ::close(fd);
                    ++closed_;
                }
            });
    }
    ~IdleAttackers() {
        stop_ = true;
        for (auto& t : threads_) t.join();
    }
    int Closed() const { return closed_; }

private:
    std::atomic<bool> stop_{false};
    std::atomic<int> closed_{0};
    std::vector<std::thread> threads_;
};

// At the bound, only connections that have gone quiet make room. Clients that send their
// request as soon as they connect are all answered, later when the bound is full, never cut
// unanswered: whether the request comes in one write or in two a moment apart.
TEST_F(EngineTest, AtTheBoundRequestsSentAtOnceAreAllAnswered) {
    constexpr int kClients = 12;
    constexpr int kRequests = 60;  // per client
    ServerConfig.maxConnections = 4;
    ServerConfig.maxPerClient = 0;
    Start();
    const struct {
        const char* name;
        const char* first;
        const char* second;  // sent a moment after the first, when not empty
    } cases[] = {
        {"one write", "GET /a.html HTTP/1.0\r\n\r\n", ""},
        {"two writes", "GET /a.html HTTP/1.0\r\n", "\r\n"},
    };
    for (const auto& k : cases) {
        std::atomic<int> answered{0};
        std::vector<std::thread> clients;
        for (int i = 0; i < kClients; ++i)
            clients.emplace_back([&] {
                for (int n = 0; n < kRequests; ++n) {
                    const int fd = test::ConnectLocal(port_);
                    if (fd < 0) continue;
                    test::SendAll(fd, k.first);
                    if (*k.second) {
                        std::this_thread::sleep_for(milliseconds(10));
                        test::SendAll(fd, k.second);
                    }
                    if (test::ParseReply(test::ReadAll(fd, 60000)).body == "<p>a</p>") ++answered;
                    ::close(fd);
                }
            });
        for (auto& t : clients) t.join();
        EXPECT_EQ(answered.load(), kClients * kRequests) << k.name;
    }
}

// A head that arrives in pieces (a slow link, a client that writes each line) is answered
// while idle connections press on the bound: they are closed for room once quiet, it never
// is, and a refused upload still being sent gets its answer whole, its body read away, however
// many clients wait.
TEST_F(EngineTest, AtTheBoundConnectionsStillArrivingAreNeverCut) {
    constexpr int kBound = 4;
    ServerConfig.maxConnections = kBound;
    ServerConfig.maxPerClient = 0;
    limits_.readWaitMs = 60000;  // only the bound closes the idle ones
    limits_.headDeadlineMs = 60000;
    limits_.closeStepMs = 25;  // the upload's body is read away well within this
    limits_.closeSteps = 400;
    RegisterPathHandler("/lum", [](tagHSCONNECTION& c) {
        c.contentType = "text/plain";
        SendResponseHeader(c, 200);
        SendData("ok", 2, c);
    });
    Start();
    IdleAttackers attackers(port_, kBound + 2);
    ASSERT_TRUE(Eventually([] { return WebServerClientCount() == kBound; }));

    const std::string body(4 << 20, 'u');
    for (int round = 0; round < 3; ++round) {
        // The head in three parts, 0.3 s apart.
        const int paced = test::ConnectLocal(port_);
        ASSERT_GE(paced, 0);
        for (const char* part : {"GET /a.html HTTP/1.0\r\n", "User-Agent: paced\r\n", "\r\n"}) {
            EXPECT_TRUE(test::SendAll(paced, part)) << round;
            std::this_thread::sleep_for(milliseconds(300));
        }
        EXPECT_EQ(test::ParseReply(test::ReadAll(paced, 60000)).body, "<p>a</p>") << round;
        ::close(paced);

        // A body for a place that takes none: refused at its head, then read away.
        const int upload = test::ConnectLocal(port_);
        ASSERT_GE(upload, 0);
        EXPECT_TRUE(test::SendAll(upload, "POST /lum HTTP/1.0\r\nContent-Length: " +
                                              std::to_string(body.size()) + "\r\n\r\n" + body))
            << round;
        EXPECT_EQ(test::ParseReply(test::ReadAll(upload, 60000)).statusLine,
                  "HTTP/1.0 413 Request Entity Too Large")
            << round;
        ::close(upload);
    }
    // The idle ones were closed for room meanwhile.
    EXPECT_GT(attackers.Closed(), 0);
}

// A refusal gets its access-log line with the status it was answered, and a cap of 0 means
// no cap at all.
TEST_F(EngineTest, RefusalsAreLoggedAndZeroMeansNoCap) {
    ServerConfig.maxPerClient = 1;
    Start();
    const int held = test::ConnectLocal(port_);
    ASSERT_GE(held, 0);
    ASSERT_TRUE(Eventually([] { return WebServerClientCount() == 1; }));
    EXPECT_EQ(Get("/a.html").statusLine, "HTTP/1.0 503 Service Unavailable");
    ::close(held);
    StopWebServer();
    const std::string log = test::ReadFileBytes(tmp_.path() / "access.log");
    // With the bytes of its page that went out.
    EXPECT_NE(log.find("\" 503 "), std::string::npos) << log;
    EXPECT_EQ(log.find("\" 503 0 \""), std::string::npos) << log;
    EXPECT_EQ(log.find(" 405 "), std::string::npos) << log;

    ServerConfig.maxPerClient = 0;
    Start();
    std::vector<int> idle;
    for (int i = 0; i < 100; ++i) {
        idle.push_back(test::ConnectLocal(port_));
        ASSERT_GE(idle.back(), 0);
    }
    ASSERT_TRUE(Eventually([] { return WebServerClientCount() == 100; }));
    EXPECT_EQ(Get("/a.html").body, "<p>a</p>");
    for (int fd : idle) ::close(fd);
}

// Whatever a request throws ends that connection only: 500 when no head went out yet, the
// connection simply ends when one did; one line in the event log; the server goes on.
TEST_F(EngineTest, ThrowingRequestEndsOnlyItsConnection) {
    RegisterPathHandler("/lum", [](tagHSCONNECTION& c) {
        if (c.query == "alloc") throw std::bad_alloc();
        if (c.query == "other") throw 42;
        c.contentType = "text/plain";
        SendResponseHeader(c, 200);
        SendData("partial", 7, c);
        throw std::runtime_error("late failure");
    });
    Start();
    const struct {
        const char* target;
        const char* statusLine;
        const char* body;
    } cases[] = {
        {"/lum?alloc", "HTTP/1.0 500 Server Error", nullptr},
        {"/lum?other", "HTTP/1.0 500 Server Error", nullptr},
        {"/lum?late", "HTTP/1.0 200 OK", "partial"},
    };
    for (const auto& c : cases) {
        const HttpReply r = Get(c.target);
        EXPECT_EQ(r.statusLine, c.statusLine) << c.target;
        if (c.body) {
            EXPECT_EQ(r.body, c.body) << c.target;
        }
        EXPECT_EQ(Get("/a.html").body, "<p>a</p>") << "after " << c.target;
    }
    EXPECT_TRUE(Eventually([] { return WebServerClientCount() == 0; }));
    StopWebServer();
    EXPECT_EQ(Logged("Request failed: std::bad_alloc on /lum"), 1);
    EXPECT_EQ(Logged("Request failed: unknown exception on /lum"), 1);
    EXPECT_EQ(Logged("Request failed: late failure on /lum"), 1);
}

// A connection whose thread cannot be started is answered 503 and closed; the event loop backs
// off and serves the next one once threads start again.
TEST_F(EngineTest, RefusedThreadStartEndsOnlyThatConnection) {
    limits_.acceptBackOffMs = 50;
    RefuseClientThreadStarts(true);
    Start();
    EXPECT_EQ(Get("/a.html").statusLine, "HTTP/1.0 503 Service Unavailable");
    EXPECT_TRUE(Eventually([] { return WebServerClientCount() == 0; }));
    RefuseClientThreadStarts(false);
    EXPECT_TRUE(Eventually([this] { return Get("/a.html").body == "<p>a</p>"; }));
    StopWebServer();
    EXPECT_GE(Logged("Problems Creating Client Thread"), 1);
}

// A client that reads slowly but steadily is sent every byte, however long the socket stays
// short of room; one that stops reading is still dropped after the send wait.
TEST_F(EngineTest, SlowReaderGetsEveryByte) {
    limits_.sendWaitMs = 400;
    Start();
    const int fd = test::ConnectLocal(port_, 8192);
    ASSERT_GE(fd, 0);
    ASSERT_TRUE(test::SendAll(fd, "GET /big.bin HTTP/1.0\r\n\r\n"));
    // About 1.3 MB/s in small pieces: the queue drains steadily, but the socket seldom
    // reports room within the send wait.
    std::string got;
    char buffer[4096];
    const auto end = Clock::now() + std::chrono::seconds(30);
    while (Clock::now() < end) {
        const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
        if (n <= 0) break;
        got.append(buffer, static_cast<size_t>(n));
        std::this_thread::sleep_for(milliseconds(3));
    }
    ::close(fd);
    const HttpReply r = test::ParseReply(got);
    EXPECT_EQ(r.statusLine, "HTTP/1.0 200 OK");
    EXPECT_EQ(r.body.size(), kBigSize);

    const int stuck = test::ConnectLocal(port_, 4096);
    ASSERT_TRUE(test::SendAll(stuck, "GET /big.bin HTTP/1.0\r\n\r\n"));
    ASSERT_TRUE(Eventually([] { return WebServerClientCount() == 1; }));
    // Dropped after the send wait although this end is still open.
    EXPECT_TRUE(Eventually([] { return WebServerClientCount() == 0; }));
    ::close(stuck);
    StopWebServer();
    EXPECT_EQ(Logged("Error WSAWaitonSend"), 1);  // the stuck one only
}

// A client that closes its sending side after the request still reads: it gets the whole
// file, however slowly it reads.
TEST_F(EngineTest, HalfClosedClientGetsTheWholeFile) {
    Start();
    const int fd = test::ConnectLocal(port_, 4096);
    ASSERT_GE(fd, 0);
    ASSERT_TRUE(test::SendAll(fd, "GET /big.bin HTTP/1.0\r\n\r\n"));
    ::shutdown(fd, SHUT_WR);
    const HttpReply r = test::ParseReply(test::ReadAll(fd, 30000));
    ::close(fd);
    EXPECT_EQ(r.statusLine, "HTTP/1.0 200 OK");
    EXPECT_EQ(r.body.size(), kBigSize);
}

// Heads are taken as they are meant: a head cut short by the end of the stream is not run,
// only HTTP/1.x is served, a connection closed without a byte is closed silently (no log
// line), and bytes no head can hold are refused at once, without waiting for more.
TEST_F(EngineTest, HeadsAreTakenStrictly) {
    using namespace std::string_literals;
    limits_.readWaitMs = 60000;  // "at once" must not mean "after the read wait"
    limits_.headDeadlineMs = 60000;
    Start();
    const struct {
        const char* name;
        std::string bytes;
        bool halfClose;          // the client closes its sending side after the bytes
        const char* statusLine;  // empty: closed without an answer
    } cases[] = {
        {"truncated head", "GET /a.html HTT", true, "HTTP/1.0 400 Bad Request"},
        {"truncated line", "GET /a.html HTTP/1.0\r\nUser-Agent: x", true,
         "HTTP/1.0 400 Bad Request"},
        {"version 2", "GET /a.html HTTP/2.0\r\n\r\n", false,
         "HTTP/1.0 505 HTTP Version Not Supported"},
        {"other protocol", "GET /a.html FOO/1.0\r\n\r\n", false, "HTTP/1.0 400 Bad Request"},
        {"junk after version", "GET /a.html HTTP/1.0 junk\r\n\r\n", false,
         "HTTP/1.0 400 Bad Request"},
        {"version 0.9", "GET /a.html HTTP/0.9\r\n\r\n", false, "HTTP/1.0 400 Bad Request"},
        {"version 1.1", "GET /a.html HTTP/1.1\r\nHost: localhost\r\n\r\n", false,
         "HTTP/1.0 200 OK"},
        {"no version", "GET /a.html\r\n\r\n", false, "HTTP/1.0 400 Bad Request"},
        // Heads that a proxy in front could read another way than we do, and the one-line
        // request, which has no blank line to wait for.
        {"one-line request", "GET /a.html\r\n", false, "HTTP/1.0 400 Bad Request"},
        {"version 1.10", "GET /a.html HTTP/1.10\r\n\r\n", false, "HTTP/1.0 400 Bad Request"},
        {"version 01.0", "GET /a.html HTTP/01.0\r\n\r\n", false, "HTTP/1.0 400 Bad Request"},
        {"bare CR", "GET /a.html HTTP/1.0\r\nX: a\rb\r\n", false, "HTTP/1.0 400 Bad Request"},
        {"folded line", "GET /a.html HTTP/1.0\r\nX: a\r\n b\r\n", false,
         "HTTP/1.0 400 Bad Request"},
        {"two lengths", "GET /a.html HTTP/1.0\r\nContent-Length: 5\r\nContent-Length: 2\r\n\r\n",
         false, "HTTP/1.0 400 Bad Request"},
        {"length list", "GET /a.html HTTP/1.0\r\nContent-Length: 2, 5\r\n\r\n", false,
         "HTTP/1.0 400 Bad Request"},
        {"nothing sent", "", true, ""},
        {"TLS hello", "\x16\x03\x01\x02\x00\x01\x00\x01\xfc\x03\x03"s, false,
         "HTTP/1.0 400 Bad Request"},
        {"binary", "\xff\xfe\x80\x81" "abc"s, false, "HTTP/1.0 400 Bad Request"},
        {"NUL in a header", "GET /a.html HTTP/1.0\r\nX: a\0b"s, false, "HTTP/1.0 400 Bad Request"},
    };
    for (const auto& k : cases) {
        const int fd = test::ConnectLocal(port_);
        ASSERT_GE(fd, 0) << k.name;
        ASSERT_TRUE(k.bytes.empty() || test::SendAll(fd, k.bytes)) << k.name;
        if (k.halfClose) ::shutdown(fd, SHUT_WR);
        const HttpReply r = test::ParseReply(test::ReadAll(fd, 20000));
        ::close(fd);
        EXPECT_EQ(r.statusLine, k.statusLine) << k.name;
        if (std::string(k.statusLine) != "HTTP/1.0 200 OK") {
            EXPECT_EQ(r.body.find("<p>a</p>"), std::string::npos) << k.name;
        }
    }
    EXPECT_TRUE(Eventually([] { return WebServerClientCount() == 0; }));
    StopWebServer();
    // One line for each answer; the silent close has none.
    const std::string log = test::ReadFileBytes(tmp_.path() / "access.log");
    int lines = 0;
    for (char ch : log) lines += ch == '\n';
    EXPECT_EQ(lines, static_cast<int>(std::size(cases)) - 1) << log;
    EXPECT_EQ(log.find(" 405 "), std::string::npos) << log;
}

// An event log on a file that takes nothing (a pipe nobody reads: a stalled disk) holds up no
// thread of the server: answers that log a line on their way go out whole, and so does the
// rest. The lines that could not wait are dropped and counted once the file takes lines again.
TEST_F(EngineTest, AStalledEventLogHoldsUpNoAnswer) {
    std::ofstream(tmp_.path() / "www" / "bad.shtml") << "<!--#nonsense -->ok";
    ServerConfig.mimes["shtml"] = "server-parsed";
    const std::string path = (tmp_.path() / "server.log").string();
    ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0);
    const int reader = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    ASSERT_GE(reader, 0);
    auto eventLog = std::make_unique<EventLog>(EventLog::Program::Server);
    ASSERT_TRUE(eventLog->Open(path, (tmp_.path() / "guard").string()));
    eventLog->WriteInBackground();
    struct Forward : LogReceiver {
        explicit Forward(EventLog& to) : log(to) {}
        void OnLogMessage(int kind, const std::string& text) override {
            log.Write(kind, text);
            ++sent;
        }
        void ShowFatalNotice(const std::string&) override {}
        EventLog& log;
        size_t sent = 0;  // delivery is serialised
    } forward(*eventLog);
    SetMainDialog(&forward);
    ServerConfig.maxThreads = 2;
    Start();

    // More lines than the pipe and the queue hold, from a thread of their own (a server thread
    // that logs); the pipe fills up.
    const std::string filler(999, 'f');
    constexpr int kFillers = 3000;
    std::thread fill([&] {
        for (int i = 0; i < kFillers; ++i) LogString(filler, LogStatus);
    });
    // Full is when a write end polls as not writable (how many bytes that takes depends on how
    // the writes fell into the pipe's pages); the log's writer thread is stuck from then on.
    const int probe = ::open(path.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
    ASSERT_GE(probe, 0);
    EXPECT_TRUE(Eventually(
        [probe] {
            pollfd p{probe, POLLOUT, 0};
            return ::poll(&p, 1, 0) == 0;
        },
        milliseconds(60000)));
    ::close(probe);

    // Each of these logs an SSI error while it is answered; more of them than the pool has
    // threads.
    for (int i = 0; i < 4; ++i) {
        const HttpReply r = Exchange(port_, "GET /bad.shtml HTTP/1.0\r\n\r\n", 20000);
        EXPECT_EQ(r.statusLine, "HTTP/1.0 200 OK") << i;
        EXPECT_TRUE(r.body.ends_with("ok")) << i << ": " << r.body;
    }
    EXPECT_EQ(Get("/a.html").body, "<p>a</p>");

    // Every filler is queued or dropped by now (a log write never waits); then the file takes
    // lines again: everything queued is written, the drops counted.
    fill.join();
    test::PipeDrain drain(reader);
    StopWebServer();
    SetMainDialog(&log_);
    eventLog.reset();  // writes what waits, then closes the pipe
    drain.Join();
    const std::string& written = drain.bytes;
    ::close(reader);

    // Every line is in the file whole, or counted as dropped.
    size_t kept = 0, counted = 0;
    const std::regex note(R"(Event Log Lines Dropped: (\d+)\r\n)");
    for (size_t at = 0, end; (end = written.find("\r\n", at)) != std::string::npos; at = end + 2) {
        const std::string line = written.substr(at, end + 2 - at);
        std::smatch m;
        if (std::regex_search(line, m, note))
            counted += std::stoull(m[1]);
        else
            ++kept;
    }
    EXPECT_GT(counted, 0u);
    EXPECT_EQ(kept + counted, forward.sent);
    EXPECT_TRUE(written.ends_with("\r\n"));  // no line cut
}

// A reverse lookup that hangs (a stalled name server) holds no request: the answers go out at
// once with the numeric address, the name is looked up once, on a thread of its own, and used
// once known. A connection that is only being closed (its head timed out) is not looked up.
TEST_F(EngineTest, HostNameLookupsNeverHoldARequest) {
    struct Gate {
        std::mutex lock;
        std::condition_variable opened;
        bool open = false;
        std::atomic<int> calls{0};
    };
    auto gate = std::make_shared<Gate>();
    ForgetHostNames();
    SetHostNameLookup([gate](uint32_t) {
        ++gate->calls;
        std::unique_lock<std::mutex> hold(gate->lock);
        gate->opened.wait(hold, [&] { return gate->open; });
        return std::string("resolved.example");
    });
    const auto openGate = [gate] {
        std::lock_guard<std::mutex> hold(gate->lock);
        gate->open = true;
        gate->opened.notify_all();
    };
    struct Cleanup {
        std::function<void()> run;
        ~Cleanup() { run(); }
    } cleanup{[openGate] {
        openGate();
        SetHostNameLookup(nullptr);
        ForgetHostNames();
    }};

    ServerConfig.maxThreads = 2;
    limits_.headDeadlineMs = 200;
    Start();
    // A head that never ends: timed out and closed, never looked up.
    const int silent = test::ConnectLocal(port_);
    ASSERT_GE(silent, 0);
    ASSERT_TRUE(test::SendAll(silent, "GET /a.html HTTP/1.0\r\n"));
    EXPECT_TRUE(Eventually([] { return WebServerClientCount() == 0; }));
    ::close(silent);
    EXPECT_EQ(gate->calls.load(), 0);

    // Far more requests than the pool has threads, while the lookup hangs.
    for (int i = 0; i < 10; ++i) EXPECT_EQ(Get("/a.html").body, "<p>a</p>") << i;
    // The lookup is asked for once and runs on the resolver's thread.
    EXPECT_TRUE(Eventually([&gate] { return gate->calls.load() == 1; })) << gate->calls.load();
    openGate();
    EXPECT_TRUE(Eventually([this] {
        Get("/a.html");
        return test::ReadFileBytes(tmp_.path() / "access.log").find("resolved.example") !=
               std::string::npos;
    }));
    EXPECT_EQ(gate->calls.load(), 1);
    StopWebServer();
    const std::string log = test::ReadFileBytes(tmp_.path() / "access.log");
    EXPECT_NE(log.find("127.0.0.1 - "), std::string::npos) << log;
}

// Clients that ask for a large file and never read hold no thread: the rest of each file
// waits in the event loop, a fresh request is answered beside them by a pool of two, and
// each stuck answer gets its access-log line when it ends, with the bytes really sent.
TEST_F(EngineTest, ReadersThatNeverReadHoldNoThread) {
    constexpr int kStuck = 24;
    ServerConfig.maxThreads = 2;
    limits_.sendWaitMs = 120000;  // longer than the test: only the event loop frees the pool
    const int before = ThreadsOfThisProcess();
    Start();
    std::vector<int> stuck;
    for (int i = 0; i < kStuck; ++i) {
        const int fd = test::ConnectLocal(port_, 4096);
        ASSERT_GE(fd, 0);
        ASSERT_TRUE(test::SendAll(fd, "GET /big.bin HTTP/1.0\r\n\r\n"));
        stuck.push_back(fd);
    }
    // Every stuck answer has begun (its head is out) before the fresh request is made.
    for (int fd : stuck) {
        char first[16];
        EXPECT_GT(::recv(fd, first, sizeof first, MSG_WAITALL), 0);
    }
    const HttpReply fresh = test::Exchange(port_, "GET /a.html HTTP/1.0\r\n\r\n", 20000);
    EXPECT_EQ(fresh.body, "<p>a</p>");
    EXPECT_TRUE(Eventually([] { return WebServerClientCount() == kStuck; }))
        << WebServerClientCount();
    EXPECT_LE(WebServerThreadCount(), 2);
    // The event loop, the log writer, the resolver, and a thread the sanitizer's runtime may
    // start meanwhile.
    EXPECT_LE(ThreadsOfThisProcess() - before, 2 + 4);

    // Gone before their answers were complete: each logged with what it got.
    const linger reset{1, 0};
    for (int fd : stuck) {
        ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &reset, sizeof reset);
        ::close(fd);
    }
    EXPECT_TRUE(Eventually([] { return WebServerClientCount() == 0; }));
    StopWebServer();
    const std::string log = test::ReadFileBytes(tmp_.path() / "access.log");
    int cut = 0;
    for (size_t at = log.find("\"GET /big.bin HTTP/1.0\" 200 "); at != std::string::npos;
         at = log.find("\"GET /big.bin HTTP/1.0\" 200 ", at + 1)) {
        const long long bytes = std::atoll(log.c_str() + at + 28);
        if (bytes > 0 && bytes < static_cast<long long>(kBigSize)) ++cut;
    }
    EXPECT_EQ(cut, kStuck) << log;
}

// A stop ends within its grace while sends to readers that never read are still running:
// they are cut, and the stop does not wait for their send wait.
TEST_F(EngineTest, StopCutsSendsLeftToTheEventLoop) {
    limits_.sendWaitMs = 120000;
    limits_.stopStepMs = 50;
    limits_.stopSteps = 10;
    Start();
    std::vector<int> stuck;
    for (int i = 0; i < 4; ++i) {
        stuck.push_back(test::ConnectLocal(port_, 4096));
        ASSERT_GE(stuck.back(), 0);
        ASSERT_TRUE(test::SendAll(stuck.back(), "GET /big.bin HTTP/1.0\r\n\r\n"));
        char first[16];
        EXPECT_GT(::recv(stuck.back(), first, sizeof first, MSG_WAITALL), 0);
    }
    test::MustEnd([] { StopWebServer(); }, "StopWebServer");
    for (int fd : stuck) ::close(fd);
    const std::string log = test::ReadFileBytes(tmp_.path() / "access.log");
    EXPECT_NE(log.find("\"GET /big.bin HTTP/1.0\" 200 "), std::string::npos) << log;
}

// An answer that would stream forever to a client that keeps reading is cut off once the
// stop's grace is over, and the stop ends.
TEST_F(EngineTest, StopCutsOffEndlessAnswersAfterTheGrace) {
    limits_.stopStepMs = 50;
    limits_.stopSteps = 10;  // half a second of grace
    RegisterPathHandler("/lum", [](tagHSCONNECTION& c) {
        c.contentType = "text/plain";
        SendResponseHeader(c, 200);
        const std::string piece(1024, 'x');
        while (SendData(piece.data(), static_cast<int64_t>(piece.size()), c) > 0) {
        }
    });
    Start();
    const int fd = test::ConnectLocal(port_);
    ASSERT_TRUE(test::SendAll(fd, "GET /lum HTTP/1.0\r\n\r\n"));
    std::atomic<bool> reading{true};
    std::atomic<int64_t> received{0};
    std::thread reader([&] {
        char buffer[65536];
        for (ssize_t n; reading && (n = ::recv(fd, buffer, sizeof buffer, 0)) > 0;) received += n;
    });
    // The answer is streaming; not an ASSERT, so the reader is always joined below. The pool
    // may have started a spare thread meanwhile, so the count of threads proves nothing.
    EXPECT_TRUE(Eventually([&] { return received.load() > 0; }));
    const auto asked = Clock::now();
    test::MustEnd([] { StopWebServer(); }, "StopWebServer");
    EXPECT_LT(Clock::now() - asked, std::chrono::seconds(5));
    EXPECT_EQ(Logged("Some client threads were left running"), 1);
    reading = false;
    ::shutdown(fd, SHUT_RDWR);
    reader.join();
    ::close(fd);
}

}  // namespace
}  // namespace lum
