// Listener, client threads and start/stop of the web server. Connections move between the
// listener and the bounded pool of client threads by three routes: the listener gathers a
// head (epoll, non-blocking sockets) and queues it for the pool; a client thread between
// answers accepts the next connection itself and answers it when its head has already arrived;
// and client threads hand back to the listener through its inbox what would only make them
// wait (a head still on its way, the wait for the client's close, the rest of a file a full
// socket cannot take, which the event loop sends with sendfile). So an idle or slow client, or
// a slow reader, costs a descriptor and a few bytes, not a thread. The connections the server
// holds, in every state, are bounded as one (servermaxconnections): a place is taken before
// each accept, by the listener or a client thread, and at the bound the listener takes the
// listening socket out of its event set until a connection ends, so new clients wait in the
// system's backlog. A single road (the listener gathering every head, the pool only answering)
// was measured against these three routes, interleaved in one run, and lost 13-55% of the
// requests per second for 1 KB and 10 KB files at 1, 64 and 512 connections (its p99 at 512
// was shorter): each request then crosses threads twice (listener to pool, pool back to the
// listener for the close), and on a busy machine every crossing waits for a core, while a
// thread that takes the next connection itself crosses none (figures in bench/README.md).
#include "server/engine.h"

#include <sys/resource.h>
#include <sys/socket.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <limits>
#include <map>
#include <memory>
#include <mutex>
#include <new>
#include <string>
#include <system_error>
#include <thread>
#include <unordered_map>
#include <vector>

#include "core/config.h"
#include "core/log.h"
#include "core/tag_writer.h"
#include "core/web.h"
#include "platform/net.h"
#include "server/access_log.h"
#include "server/auth.h"
#include "server/cgi_groups.h"
#include "server/connection.h"
#include "server/handler.h"
#include "server/request.h"
#include "server/response.h"

namespace lum {

namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

// How long a client thread that took a connection itself waits for its head to begin.
constexpr int kHeadGraceMs = 2;
// How long a client thread waits for the client's close after an answer before it hands the
// wait to the listener.
constexpr int kCloseGraceMs = 1;
// How long a client thread that has just answered waits for the next connection itself.
constexpr int kAcceptGraceMs = 2;
// Client threads beyond a few per core start only for a head that has waited this long: more
// runnable threads than cores only share them, while threads blocked on slow clients or
// programs do need others beside them.
constexpr int kStarvedMs = 10;
// The exit status of a program whose listener ended without a stop.
constexpr int kListenerLostExit = 3;

// A connection whose head has been gathered, waiting for a client thread.
struct Ready {
    int sock = -1;
    uint32_t addr = 0;
    std::string raw;   // the head
    std::string rest;  // bytes after the head: the start of a body
    HeadRead read = HeadRead::Done;
    Clock::time_point queuedAt;
    bool closing = false;  // answered and shut down for sending: awaits the client's close
    // An answer whose socket filled: the rest of a file for the event loop to send, and the
    // request's record for the access-log line written when the send ends.
    int file = -1;
    int64_t offset = 0;
    int64_t left = 0;
    std::unique_ptr<tagHSCONNECTION> log;  // restPrefix and restHeadBytes: sent before the file
};

struct PerClient {
    int open = 0;         // connections accepted and not yet closed
    bool warned = false;  // the refusal was logged since the count was last below the cap
};

struct Engine {
    std::atomic<bool> running{false};
    std::atomic<bool> stopping{false};
    std::atomic<bool> refuseThreadStarts{false};
    std::atomic<int> acceptWaiters{0};  // client threads waiting on the listening socket
    int listenFd = -1;
    int port = 0;
    int maxThreads = 256;
    int eagerThreads = 16;  // started as soon as a head waits; more only for a head kept waiting
    int maxPerClient = 64;
    int maxConnections = 1;  // connections held at once, every state counted
    std::string refusal;  // the 503 answer, built once at start
    std::unique_ptr<net::WakePipe> wake;
    std::thread listener;
    AccessLog accessLog;

    // Guards everything below.
    std::mutex serverLock;
    std::condition_variable work;         // idle client threads wait here for a head
    std::condition_variable clientsDone;  // the last connection closed
    int clientCount = 0;                  // connections accepted and not yet closed
    int reserved = 0;         // places taken for accepts under way, within maxConnections
    bool roomWanted = false;  // the listener stopped accepting at maxConnections
    int threads = 0;                      // client threads running
    int idleThreads = 0;                  // of them waiting for work
    std::deque<Ready> queue;
    std::deque<Ready> inbox;  // heads still arriving, from client threads to the listener
    bool listenerTaking = false;  // the listener runs and takes hand-overs (sends included)
    std::unordered_map<uint32_t, PerClient> perClient;
    std::vector<int> answering;  // sockets client threads answer on; never above maxThreads
    bool cutOff = false;         // the stop's grace ran out
    uint64_t nextThreadKey = 0;
    std::map<uint64_t, std::thread> clients;
    std::vector<uint64_t> finished;

    // A program that ends without stopping the server still joins its threads.
    ~Engine();
};

void StopEngine(Engine& e);
Engine::~Engine() { StopEngine(*this); }

Engine& TheEngine() {
    static Engine engine;
    return engine;
}

// Joins the client threads that have ended.
void ReapFinished(Engine& e) {
    std::vector<std::thread> done;
    {
        std::lock_guard<std::mutex> hold(e.serverLock);
        for (uint64_t key : e.finished) {
            auto it = e.clients.find(key);
            if (it == e.clients.end()) continue;
            done.push_back(std::move(it->second));
            e.clients.erase(it);
        }
        e.finished.clear();
    }
    for (auto& t : done) t.join();
}

// Room for one more connection; under the lock. Otherwise the listener is to be woken when a
// place comes free.
bool HasRoomLocked(Engine& e) {
    if (e.clientCount + e.reserved < e.maxConnections) return true;
    e.roomWanted = true;
    return false;
}

// A place came free; under the lock. Wakes the listener when it waits for one.
void PlaceFreedLocked(Engine& e) {
    if (e.roomWanted && e.clientCount + e.reserved < e.maxConnections) {
        e.roomWanted = false;
        if (e.wake) e.wake->Wake();
    }
}

// Takes a place for one more connection before it is accepted, so the listener and client
// threads that accept at once stay within the bound together. False at the bound.
bool ReservePlace(Engine& e) {
    std::lock_guard<std::mutex> hold(e.serverLock);
    if (!HasRoomLocked(e)) return false;
    ++e.reserved;
    return true;
}

// Gives back a place no connection kept (the accept failed, or the connection was turned away
// and closed).
void ReturnPlace(Engine& e) {
    std::lock_guard<std::mutex> hold(e.serverLock);
    --e.reserved;
    PlaceFreedLocked(e);
}

// Takes a connection off its address's count; under the lock.
void ReleaseLocked(Engine& e, uint32_t addr) {
    auto client = e.perClient.find(addr);
    if (client != e.perClient.end()) {
        if (--client->second.open <= 0)
            e.perClient.erase(client);
        else if (client->second.open < e.maxPerClient)
            client->second.warned = false;
    }
}

// A connection whose answer is complete no longer counts against its address's cap: what is
// left (the wait for the client's close) is the server's doing, not the client's.
void ReleaseClient(Engine& e, uint32_t addr) {
    std::lock_guard<std::mutex> hold(e.serverLock);
    ReleaseLocked(e, addr);
}

// Closes an accepted connection and takes it off the counts (off its address's count too
// unless released already). Closing under the lock keeps a shut-down from hitting a
// descriptor number that was reused meanwhile.
void CloseConnection(Engine& e, int sock, uint32_t addr, bool released = false) {
    std::lock_guard<std::mutex> hold(e.serverLock);
    auto at = std::find(e.answering.begin(), e.answering.end(), sock);
    if (at != e.answering.end()) {
        *at = e.answering.back();
        e.answering.pop_back();
    }
    net::Close(sock);
    if (!released) ReleaseLocked(e, addr);
    if (--e.clientCount <= 0) e.clientsDone.notify_all();
    PlaceFreedLocked(e);
}

// Best effort for a connection the server cannot take: what the client sent is read away (so
// the close does not turn into a reset that loses the answer), the 503 answer goes out if the
// socket takes it at once, and the connection is closed by the caller. The refusal gets its
// access-log line like any answer, with the numeric address: no lookup for a refused client.
void Refuse(Engine& e, int sock, uint32_t addr) {
    char scratch[4096];
    int error = 0;
    std::string first;
    for (int i = 0; i < 16; ++i) {
        const ssize_t n = net::Receive(sock, scratch, sizeof scratch, error);
        if (n <= 0) break;
        if (first.size() < GetServerLimits().maxHeadBytes)
            first.append(scratch, static_cast<size_t>(n));
    }
    const ssize_t sent = net::SendSome(sock, e.refusal.data(), e.refusal.size(), error);
    net::ShutdownSend(sock);
    if (!e.accessLog.IsOpen()) return;
    try {
        tagHSCONNECTION c;
        c.remoteHost = net::AddressText(addr);
        const size_t eol = first.find_first_of("\r\n");
        if (eol != std::string::npos) c.requestLine = first.substr(0, eol);
        c.statusCode = 503;
        CountSent(c, e.refusal.data(), sent);
        e.accessLog.Append(FormatAccessLogLine(c, std::time(nullptr)));
    } catch (...) {
    }
}

// Shuts down sending, then waits (bounded) for the client to close its end, so the answer is
// not lost to a reset while the client still sends.
void GracefulClose(int sock) {
    const ServerLimits& limits = GetServerLimits();
    net::ShutdownSend(sock);
    const auto deadline = Clock::now() + milliseconds(limits.closeStepMs * limits.closeSteps);
    char scratch[4096];
    for (;;) {
        const auto left = std::chrono::duration_cast<milliseconds>(deadline - Clock::now()).count();
        if (left <= 0) break;
        if (net::WaitReadable(sock, static_cast<int>(left)) <= 0) break;
        int error = 0;
        ssize_t n = net::Receive(sock, scratch, sizeof scratch, error);
        if (n == 0) break;
        if (n < 0 && !net::IsWouldBlock(error)) break;
    }
}

// True when the client closed its end within waitMs (what it still sent is read away).
bool ClosedByClient(int sock, int waitMs) {
    char scratch[4096];
    for (int round = 0; round < 4; ++round) {
        int error = 0;
        const ssize_t n = net::Receive(sock, scratch, sizeof scratch, error);
        if (n == 0) return true;
        if (n < 0 && !net::IsWouldBlock(error)) return true;
        if (n < 0 && net::WaitReadable(sock, waitMs) <= 0) return false;
    }
    return false;
}

// One line in the event log for a request that failed with an exception; never throws.
void LogFailure(const tagHSCONNECTION* c, const char* what) noexcept {
    try {
        std::string line = std::string("Request failed: ") + what;
        if (c && !c->urlPath.empty()) line += " on " + EscapeControls(c->urlPath);
        LogString(line, LogWarning);
    } catch (...) {
    }
}

// Answers one connection on a client thread. Whatever the request throws ends this connection
// only: the client gets a 500 when no head went out yet.
// Hands the rest of a file to the listener, so this thread is free while a slow reader takes
// it. False when the listener no longer takes any (the server stops): c is then unchanged.
bool HandOff(Engine& e, const Ready& r, std::unique_ptr<tagHSCONNECTION>& c) noexcept {
    Ready s;
    s.sock = r.sock;
    s.addr = r.addr;
    s.file = c->restFile;
    s.offset = c->restOffset;
    s.left = c->restLength;
    s.log = std::move(c);
    try {
        // Only the fields of the log line are needed from here on.
        std::vector<char>().swap(s.log->ioBuffer);
        std::unique_lock<std::mutex> hold(e.serverLock);
        if (e.listenerTaking) {
            e.inbox.push_back(std::move(s));
            auto at = std::find(e.answering.begin(), e.answering.end(), r.sock);
            if (at != e.answering.end()) {
                *at = e.answering.back();
                e.answering.pop_back();
            }
            hold.unlock();
            e.wake->Wake();
            return true;
        }
    } catch (...) {
    }
    c = std::move(s.log);
    return false;
}

void ServeConnection(Engine& e, Ready& r) noexcept {
    // A connection closed before it sent a byte gets no answer and no log line.
    if (r.read == HeadRead::Nothing) {
        CloseConnection(e, r.sock, r.addr);
        return;
    }
    std::unique_ptr<tagHSCONNECTION> c;
    bool failed = false;
    try {
        c = std::make_unique<tagHSCONNECTION>();
        c->Preset();
        c->sock = r.sock;
        c->addr = r.addr;
        c->remoteAddr = net::AddressText(r.addr);
        c->pending = std::move(r.rest);
        c->canHandOff = true;
        HandleRequest(*c, r.raw, r.read);
    } catch (const std::exception& error) {
        failed = true;
        LogFailure(c.get(), error.what());
    } catch (...) {
        failed = true;
        LogFailure(c.get(), "unknown exception");
    }
    if (failed && c && c->statusCode == 0) {
        try {
            SendResponseHeader(*c, 500);
        } catch (...) {
        }
    }
    if (c && c->restFile >= 0) {
        if (HandOff(e, r, c)) return;  // the listener logs, releases and closes it
        try {
            SendFileRest(*c);
        } catch (...) {
        }
        if (c->restFile >= 0) ::close(c->restFile);
    }
    if (c && e.accessLog.IsOpen()) {
        try {
            e.accessLog.Append(FormatAccessLogLine(*c, std::time(nullptr)));
        } catch (...) {
        }
    }
    c.reset();
    ReleaseClient(e, r.addr);
    // Nothing was answered to a head that timed out, so nothing can be lost by closing at once.
    if (r.read == HeadRead::TimedOut) {
        CloseConnection(e, r.sock, r.addr, true);
        return;
    }
    net::ShutdownSend(r.sock);
    // A client that has read its answer usually closes at once: then there is nothing to wait
    // for, and nothing to hand over.
    if (ClosedByClient(r.sock, kCloseGraceMs)) {
        CloseConnection(e, r.sock, r.addr, true);
        return;
    }
    // Otherwise the wait for the client's close is the listener's, so this thread is free for
    // the next request; while the server stops there is no listener and the thread waits itself.
    try {
        std::unique_lock<std::mutex> hold(e.serverLock);
        if (!e.stopping.load()) {
            auto at = std::find(e.answering.begin(), e.answering.end(), r.sock);
            Ready closing;
            closing.sock = r.sock;
            closing.addr = r.addr;
            closing.closing = true;
            e.inbox.push_back(std::move(closing));
            if (at != e.answering.end()) {
                *at = e.answering.back();
                e.answering.pop_back();
            }
            hold.unlock();
            e.wake->Wake();
            return;
        }
    } catch (...) {
    }
    GracefulClose(r.sock);
    CloseConnection(e, r.sock, r.addr, true);
}

bool Admit(Engine& e, uint32_t addr, bool& warn);

// The checks of a connection accepted on a reserved place: the client's address must be
// allowed, and within its cap (otherwise it gets 503). True when it was admitted; otherwise it
// was closed and its place given back.
bool Welcome(Engine& e, int sock, uint32_t addr) {
    enum class Verdict { Closed, Refused, Admitted } verdict = Verdict::Closed;
    bool warn = false;
    std::string addrText;
    try {
        addrText = net::AddressText(addr);
        if (!IsClientAllowed(addrText, ServerConfig))
            LogString("Unauthorized Connection Attempt from: " + addrText, LogWarning);
        else
            verdict = Admit(e, addr, warn) ? Verdict::Admitted : Verdict::Refused;
    } catch (...) {  // no memory for the checks: this connection goes
    }
    if (verdict == Verdict::Admitted) return true;
    if (verdict == Verdict::Refused) Refuse(e, sock, addr);
    net::Close(sock);
    ReturnPlace(e);
    if (warn) {
        try {
            LogString("Too Many Connections from: " + addrText, LogWarning);
        } catch (...) {
        }
    }
    return false;
}

// Between answers a client thread takes the next connection waiting on the listening socket
// itself. Under load its head has usually arrived already, and it is answered without passing
// through the listener; a head still on its way is handed to the listener. True when r holds
// a connection to answer.
bool TakeWaiting(Engine& e, Ready& r) {
    if (e.stopping.load() || !ReservePlace(e)) return false;
    uint32_t addr = 0;
    int error = 0;
    int sock = net::Accept(e.listenFd, addr, error);
    // A client that reconnects at once (one after another, as a page's requests come) is
    // usually on its way: a moment's wait saves handing it through the listener.
    if (sock < 0 && net::IsWouldBlock(error)) {
        ++e.acceptWaiters;
        if (net::WaitReadable(e.listenFd, kAcceptGraceMs) > 0)
            sock = net::Accept(e.listenFd, addr, error);
        --e.acceptWaiters;
    }
    if (sock < 0) {
        ReturnPlace(e);
        return false;  // the listener sees the same failure and deals with it
    }
    if (!Welcome(e, sock, addr)) return false;
    r.sock = sock;
    r.addr = addr;
    r.read = HeadRead::Done;
    try {
        const size_t cap = GetServerLimits().maxHeadBytes;
        char buffer[16384];
        ssize_t n = net::Receive(sock, buffer, sizeof buffer, error);
        // A client usually sends its head right after connecting: a moment's wait here saves
        // the trip through the listener.
        if (n < 0 && net::IsWouldBlock(error) && net::WaitReadable(sock, kHeadGraceMs) > 0)
            n = net::Receive(sock, buffer, sizeof buffer, error);
        if (n > 0) {
            r.raw.assign(buffer, static_cast<size_t>(n));
            HeadScanner scanner;
            const size_t end = scanner.Scan(r.raw);
            if (scanner.Malformed()) {
                r.read = HeadRead::Malformed;
                return true;
            }
            if (end != std::string::npos && end <= cap) {
                r.rest.assign(r.raw, end, std::string::npos);
                r.raw.resize(end);
                return true;
            }
            if (end != std::string::npos || r.raw.size() > cap) {
                r.read = HeadRead::TooLarge;
                r.raw.clear();
                return true;
            }
        } else if (!(n < 0 && net::IsWouldBlock(error))) {
            r.read = HeadRead::Nothing;  // closed or failed before a byte came
            return true;
        }
        std::unique_lock<std::mutex> hold(e.serverLock);
        if (!e.stopping.load()) {
            e.inbox.push_back(std::move(r));
            hold.unlock();
            e.wake->Wake();
            return false;
        }
    } catch (...) {
    }
    CloseConnection(e, sock, addr);
    return false;
}

// A client thread answers one gathered head after another. Idle threads beyond the few that
// are kept end after a while without work, so a burst's threads (and their stacks) go away.
void ClientThread(Engine& e, uint64_t key) {
    const ServerLimits& limits = GetServerLimits();
    std::unique_lock<std::mutex> hold(e.serverLock);
    bool justAnswered = false;
    for (;;) {
        Ready r;
        if (!e.queue.empty()) {
            r = std::move(e.queue.front());
            e.queue.pop_front();
        } else if (e.stopping.load()) {
            break;
        } else if (justAnswered) {
            justAnswered = false;
            hold.unlock();
            const bool taken = TakeWaiting(e, r);
            hold.lock();
            if (!taken) continue;
        } else {
            ++e.idleThreads;
            const bool woken = e.work.wait_for(hold, milliseconds(limits.idleThreadMs), [&e] {
                return !e.queue.empty() || e.stopping.load();
            });
            --e.idleThreads;
            if (!woken && e.threads > limits.keptIdleThreads) break;
            continue;
        }
        if (e.cutOff) {
            hold.unlock();
            CloseConnection(e, r.sock, r.addr);
            hold.lock();
            continue;
        }
        e.answering.push_back(r.sock);  // reserved for maxThreads at start: no allocation
        hold.unlock();
        ServeConnection(e, r);
        hold.lock();
        justAnswered = true;
    }
    --e.threads;
    e.finished.push_back(key);
    hold.unlock();
    if (e.wake) e.wake->Wake();  // the listener joins it
}

// Starts one more client thread; under the lock. False when it could not be started.
bool StartThread(Engine& e) {
    const uint64_t key = e.nextThreadKey++;
    try {
        auto slot = e.clients.emplace(key, std::thread()).first;
        try {
            if (e.refuseThreadStarts.load())
                throw std::system_error(
                    std::make_error_code(std::errc::resource_unavailable_try_again));
            slot->second = std::thread(ClientThread, std::ref(e), key);
            ++e.threads;
            return true;
        } catch (...) {
            e.clients.erase(slot);
        }
    } catch (...) {
    }
    return false;
}

// The newest waiting head goes when no thread could be started for it; the others wait for
// threads that are running, if any.
void RefuseNewest(Engine& e, std::unique_lock<std::mutex>& hold) {
    Ready refused = std::move(e.queue.back());
    e.queue.pop_back();
    hold.unlock();
    LogText(LogWarning, "Problems Creating Client Thread");
    Refuse(e, refused.sock, refused.addr);
    CloseConnection(e, refused.sock, refused.addr);
}

// Queues a gathered head for a client thread, starting one when none is free and the pool is
// not full. False when a thread was needed and could not be started: the connection was then
// refused and closed.
bool Dispatch(Engine& e, Ready&& r) {
    std::unique_lock<std::mutex> hold(e.serverLock);
    r.queuedAt = Clock::now();
    e.queue.push_back(std::move(r));
    if (e.queue.size() <= static_cast<size_t>(e.idleThreads)) {
        hold.unlock();
        e.work.notify_one();
        return true;
    }
    // Full, or enough threads to keep the cores busy: the head waits for a thread to come free
    // (GrowStarvedPool adds one when it waits too long).
    if (e.threads >= e.maxThreads || e.threads >= e.eagerThreads) return true;
    if (StartThread(e)) return true;
    RefuseNewest(e, hold);
    return false;
}

// Adds client threads for heads that have waited kStarvedMs while every thread was busy.
// Sets waiting when heads are still queued. False when a thread could not be started.
bool GrowStarvedPool(Engine& e, bool& waiting) {
    std::unique_lock<std::mutex> hold(e.serverLock);
    const auto starved = Clock::now() - milliseconds(kStarvedMs);
    for (int added = 0; added < 16; ++added) {
        waiting = !e.queue.empty();
        if (e.queue.size() <= static_cast<size_t>(e.idleThreads) || e.threads >= e.maxThreads ||
            e.queue.front().queuedAt > starved)
            return true;
        if (!StartThread(e)) {
            RefuseNewest(e, hold);
            return false;
        }
    }
    return true;
}

// Counts a new connection from addr on its reserved place; false when that address has too
// many open already (the place stays taken until the refused connection is closed).
bool Admit(Engine& e, uint32_t addr, bool& warn) {
    std::lock_guard<std::mutex> hold(e.serverLock);
    PerClient& client = e.perClient[addr];
    if (client.open >= e.maxPerClient) {
        warn = !client.warned;
        client.warned = true;
        return false;
    }
    ++client.open;
    --e.reserved;
    ++e.clientCount;
    return true;
}

// The listener thread: accepts, checks the client's address, gathers heads, times them out.
class Listener {
public:
    explicit Listener(Engine& e) : e_(e), limits_(GetServerLimits()) {}
    void Run();

private:
    // A connection whose head is still arriving.
    struct Gathering {
        int sock = -1;
        uint32_t addr = 0;
        bool watched = false;  // in the epoll set
        bool closing = false;  // answered: waiting for the client's close, not for a head
        bool sending = false;  // sending the rest of a file (file, offset, left, log)
        int file = -1;
        int64_t offset = 0;
        int64_t left = 0;
        std::unique_ptr<tagHSCONNECTION> log;  // its restPrefix goes out before the file
        long lastQueued = -1;  // the socket's unsent bytes when last looked at
        Clock::time_point lastProgress;
        std::string raw;
        HeadScanner scanner;
        Clock::time_point deadline;  // the whole head must have arrived by then
        std::multimap<Clock::time_point, int>::iterator timer;
    };

    void AcceptWaiting();
    void Take(int sock, uint32_t addr, std::string raw = std::string());
    void Linger(int sock, uint32_t addr);
    void EndLinger(Gathering& g);
    void Adopt();
    // Reads what has arrived; true when the head is complete (or will not be) and was handed on.
    bool Read(Gathering& g);
    void Retime(Gathering& g);
    void Finish(Gathering& g, HeadRead read, size_t headEnd);
    void ExpireDue(Clock::time_point now);
    int NextWaitMs(Clock::time_point now) const;
    void PauseAccepting(int ms);
    void ResumeAccepting(Clock::time_point now);
    bool HasRoom();
    void StopAtBound();
    void CloseAll();
    // Sends of the rest of a file: started from a hand-over, continued when the socket has
    // room, checked for progress on their timer, ended (logged, released) when done or cut.
    enum class SendEnd { Done, Gone, Stalled, Cut };
    void StartSending(Ready& r);
    bool SendMore(Gathering& g);  // true when the send ended (g is then gone or lingering)
    void CheckStall(Gathering& g, Clock::time_point now);
    void EndSending(Gathering& g, SendEnd how);
    void LogSend(tagHSCONNECTION& log);
    void BeginStop();

    Engine& e_;
    const ServerLimits& limits_;
    net::EventSet events_;
    std::unordered_map<int, Gathering> gathering_;
    std::multimap<Clock::time_point, int> timers_;
    bool acceptPaused_ = false;  // backing off, until acceptResumeAt_
    Clock::time_point acceptResumeAt_;
    bool atBound_ = false;  // the server holds maxConnections: no accepts until one ends
    bool headsWaiting_ = false;  // heads queued for a thread at the end of the last round
    int lastError_ = 0;
    int sending_ = 0;        // gatherings that are sends
    bool stopSeen_ = false;  // the server stops: no accepts, no heads; sends go on for the grace
};

void Listener::Run() {
    if (!events_.ok() || !events_.AddReader(e_.listenFd, static_cast<uint64_t>(e_.listenFd)) ||
        !events_.AddReader(e_.wake->readFd(), static_cast<uint64_t>(e_.wake->readFd()))) {
        LogText(LogFatal, "Error Creating Listener Event Set");
        return;
    }
    {
        std::lock_guard<std::mutex> hold(e_.serverLock);
        e_.listenerTaking = true;
    }
    net::EventSet::Ready ready[256];
    for (;;) {
        if (e_.stopping.load() && !stopSeen_) BeginStop();
        if (stopSeen_) {
            // Sends go on while the stop's grace lasts; then they are cut.
            std::lock_guard<std::mutex> hold(e_.serverLock);
            if (sending_ == 0 || e_.cutOff) {
                e_.listenerTaking = false;
                break;
            }
        }
        Clock::time_point now = Clock::now();
        if (!stopSeen_ && atBound_ && HasRoom()) {
            atBound_ = false;
            if (!acceptPaused_) ResumeAccepting(now);
        }
        if (!stopSeen_ && acceptPaused_ && now >= acceptResumeAt_) {
            acceptPaused_ = false;
            if (!atBound_) ResumeAccepting(now);
        }
        const int n = events_.Wait(ready, 256, NextWaitMs(now));
        if (n < 0) std::this_thread::sleep_for(milliseconds(limits_.acceptBackOffMs));
        for (int i = 0; i < n; ++i) {
            const int fd = static_cast<int>(ready[i].data);
            if (fd == e_.wake->readFd()) {
                e_.wake->Drain();
                ReapFinished(e_);
                Adopt();
            } else if (fd == e_.listenFd) {
                if (stopSeen_) continue;
                // A client thread waiting for it takes the connection without a hand-over.
                if (e_.acceptWaiters.load() > 0)
                    PauseAccepting(kAcceptGraceMs);
                else
                    AcceptWaiting();
            } else if (auto it = gathering_.find(fd); it != gathering_.end()) {
                if (it->second.sending)
                    SendMore(it->second);
                else
                    Read(it->second);
            }
        }
        ExpireDue(Clock::now());
        if (!stopSeen_ && !GrowStarvedPool(e_, headsWaiting_))
            PauseAccepting(limits_.acceptBackOffMs);
    }
    CloseAll();
}

// The stop: no more accepts; heads still arriving and closing waits end now.
void Listener::BeginStop() {
    stopSeen_ = true;
    events_.Remove(e_.listenFd);
    acceptPaused_ = false;
    atBound_ = false;
    headsWaiting_ = false;
    std::vector<int> ending;
    for (auto& [sock, g] : gathering_)
        if (!g.sending) ending.push_back(sock);
    for (int sock : ending) {
        Gathering& g = gathering_[sock];
        if (g.watched) events_.Remove(sock);
        if (g.timer != timers_.end()) timers_.erase(g.timer);
        const uint32_t addr = g.addr;
        const bool released = g.closing;
        gathering_.erase(sock);
        CloseConnection(e_, sock, addr, released);
    }
}

void Listener::StartSending(Ready& r) {
    const int sock = r.sock;
    Gathering* g = nullptr;
    try {
        g = &gathering_[sock];
        g->sock = sock;
        g->addr = r.addr;
        g->sending = true;
        g->file = r.file;
        g->offset = r.offset;
        g->left = r.left;
        g->log = std::move(r.log);
        g->lastQueued = net::UnsentBytes(sock);
        g->lastProgress = Clock::now();
        g->timer = timers_.end();
        g->timer = timers_.emplace(
            g->lastProgress + milliseconds(std::clamp(limits_.sendWaitMs / 10, 1, 1000)), sock);
    } catch (...) {
        if (g) gathering_.erase(sock);
        net::Close(r.file);
        CloseConnection(e_, sock, r.addr);
        return;
    }
    ++sending_;
    if (SendMore(*g)) return;
    g->watched = events_.AddWriter(sock, static_cast<uint64_t>(sock));
    if (!g->watched) EndSending(*g, SendEnd::Gone);
}

bool Listener::SendMore(Gathering& g) {
    std::string& prefix = g.log->restPrefix;
    while (!prefix.empty()) {
        int error = 0;
        const ssize_t n = net::SendSome(g.sock, prefix.data(), prefix.size(), error);
        if (n > 0) {
            const int64_t head = std::min<int64_t>(g.log->restHeadBytes, n);
            g.log->restHeadBytes -= head;
            g.log->bytesSent += n - head;
            prefix.erase(0, static_cast<size_t>(n));
            g.lastProgress = Clock::now();
            continue;
        }
        if (net::IsWouldBlock(error)) {
            g.lastQueued = net::UnsentBytes(g.sock);
            return false;
        }
        EndSending(g, SendEnd::Gone);
        return true;
    }
    // A bounded amount per round, so one fast reader cannot hold up the others.
    for (int round = 0; round < 16 && g.left > 0; ++round) {
        int error = 0;
        const ssize_t n = net::SendFileSome(
            g.sock, g.file, g.offset, static_cast<size_t>(std::min<int64_t>(g.left, 256 << 10)),
            error);
        if (n > 0) {
            g.left -= n;
            g.log->bytesSent += n;
            g.lastProgress = Clock::now();
            continue;
        }
        if (n < 0 && net::IsWouldBlock(error)) break;
        // The file shrank meanwhile (it is sent as far as it goes), or the client is gone.
        EndSending(g, n == 0 ? SendEnd::Done : SendEnd::Gone);
        return true;
    }
    if (g.left <= 0) {
        EndSending(g, SendEnd::Done);
        return true;
    }
    g.lastQueued = net::UnsentBytes(g.sock);
    return false;
}

// A reader that takes its bytes slowly empties the socket's queue a little at a time, long
// before the socket reports room again: that counts as progress.
void Listener::CheckStall(Gathering& g, Clock::time_point now) {
    const long queued = net::UnsentBytes(g.sock);
    if (queued >= 0 && (g.lastQueued < 0 || queued < g.lastQueued)) g.lastProgress = now;
    g.lastQueued = queued;
    if (now - g.lastProgress >= milliseconds(limits_.sendWaitMs)) {
        EndSending(g, SendEnd::Stalled);
        return;
    }
    if (g.timer != timers_.end()) timers_.erase(g.timer);
    g.timer = timers_.end();
    try {
        g.timer = timers_.emplace(now + milliseconds(std::clamp(limits_.sendWaitMs / 10, 1, 1000)),
                                  g.sock);
    } catch (...) {
        EndSending(g, SendEnd::Cut);
    }
}

void Listener::LogSend(tagHSCONNECTION& log) {
    if (!e_.accessLog.IsOpen()) return;
    try {
        e_.accessLog.Append(FormatAccessLogLine(log, std::time(nullptr)));
    } catch (...) {
    }
}

void Listener::EndSending(Gathering& g, SendEnd how) {
    if (g.watched) events_.Remove(g.sock);
    g.watched = false;
    if (g.timer != timers_.end()) timers_.erase(g.timer);
    g.timer = timers_.end();
    net::Close(g.file);
    g.file = -1;
    --sending_;
    try {
        if (how == SendEnd::Gone)
            LogString("Client Disconnected on " + EscapeControls(g.log->urlPath), LogWarning);
        else if (how == SendEnd::Stalled)
            LogText(LogWarning, "Error WSAWaitonSend");
    } catch (...) {
    }
    LogSend(*g.log);
    g.log.reset();
    g.sending = false;
    const int sock = g.sock;
    const uint32_t addr = g.addr;
    // The answer is complete: the connection no longer counts against its address.
    ReleaseClient(e_, addr);
    if (how != SendEnd::Done || stopSeen_) {
        gathering_.erase(sock);
        CloseConnection(e_, sock, addr, true);
        return;
    }
    // As after any answer: the client's close is awaited, so the answer is not lost to a reset.
    net::ShutdownSend(sock);
    g.closing = true;
    try {
        g.timer = timers_.emplace(
            Clock::now() + milliseconds(limits_.closeStepMs * limits_.closeSteps), sock);
    } catch (...) {
        EndLinger(g);
        return;
    }
    if (Read(g)) return;
    g.watched = events_.AddReader(sock, static_cast<uint64_t>(sock));
    if (!g.watched) EndLinger(g);
}

void Listener::AcceptWaiting() {
    // A bounded number per round, so heads that are arriving are read in between.
    for (int round = 0; round < 256; ++round) {
        if (!ReservePlace(e_)) {
            StopAtBound();
            return;
        }
        uint32_t addr = 0;
        int error = 0;
        const int sock = net::Accept(e_.listenFd, addr, error);
        if (sock < 0) {
            ReturnPlace(e_);
            if (net::IsWouldBlock(error)) return;
            // Only stopping ends the listener; a failure is logged once until accepts work again.
            if (error != EINTR && error != ECONNABORTED && error != lastError_) {
                LogString(std::string("Error on Accept: ") + std::strerror(error), LogWarning);
                lastError_ = error;
            }
            if (net::AcceptNeedsBackOff(error) || !net::IsTransientAcceptError(error)) {
                PauseAccepting(limits_.acceptBackOffMs);
                return;
            }
            continue;
        }
        lastError_ = 0;
        if (Welcome(e_, sock, addr)) Take(sock, addr);
    }
}

void Listener::Take(int sock, uint32_t addr, std::string raw) {
    Gathering* g = nullptr;
    try {
        g = &gathering_[sock];
        g->sock = sock;
        g->addr = addr;
        g->raw = std::move(raw);
        g->scanner.Scan(g->raw);
        g->deadline = Clock::now() + milliseconds(limits_.headDeadlineMs);
        g->timer = timers_.end();
        Retime(*g);
    } catch (...) {
        if (g) {
            if (g->timer != timers_.end()) timers_.erase(g->timer);
            gathering_.erase(sock);
        }
        CloseConnection(e_, sock, addr);
        return;
    }
    // The head has often arrived with the connection: read before watching.
    if (Read(*g)) return;
    g->watched = events_.AddReader(sock, static_cast<uint64_t>(sock));
    if (!g->watched) Finish(*g, HeadRead::TimedOut, 0);
}

bool Listener::Read(Gathering& g) {
    char buffer[16384];
    if (g.closing) {
        for (int round = 0; round < 8; ++round) {
            int error = 0;
            const ssize_t n = net::Receive(g.sock, buffer, sizeof buffer, error);
            if (n < 0 && net::IsWouldBlock(error)) return false;
            if (n <= 0) {
                EndLinger(g);
                return true;
            }
        }
        return false;  // still sending: the rest is read in a later round
    }
    bool moved = false;
    // A bounded number of reads per round, so one fast sender cannot hold up the others.
    for (int round = 0; round < 8; ++round) {
        int error = 0;
        const ssize_t n = net::Receive(g.sock, buffer, sizeof buffer, error);
        if (n < 0 && net::IsWouldBlock(error)) break;
        // The end of the stream or a failed read ends the head: nothing to answer when no
        // byte came (or the connection failed), and a head cut short is not run.
        if (n <= 0) {
            Finish(g, n == 0 && !g.raw.empty() ? HeadRead::Truncated : HeadRead::Nothing, 0);
            return true;
        }
        moved = true;
        try {
            g.raw.append(buffer, static_cast<size_t>(n));
        } catch (...) {
            Finish(g, HeadRead::TimedOut, 0);
            return true;
        }
        const size_t end = g.scanner.Scan(g.raw);
        if (g.scanner.Malformed()) {
            Finish(g, HeadRead::Malformed, 0);
            return true;
        }
        if (end != std::string::npos && end <= limits_.maxHeadBytes) {
            Finish(g, HeadRead::Done, end);
            return true;
        }
        if (end != std::string::npos || g.raw.size() > limits_.maxHeadBytes) {
            Finish(g, HeadRead::TooLarge, 0);
            return true;
        }
    }
    if (moved) {
        try {
            Retime(g);
        } catch (...) {
            Finish(g, HeadRead::TimedOut, 0);
            return true;
        }
    }
    return false;
}

// The connection times out at its head deadline or after the read wait without a byte,
// whichever comes first.
void Listener::Retime(Gathering& g) {
    const auto silence = Clock::now() + milliseconds(limits_.readWaitMs);
    if (g.timer != timers_.end()) timers_.erase(g.timer);
    g.timer = timers_.end();
    g.timer = timers_.emplace(std::min(silence, g.deadline), g.sock);
}

void Listener::Finish(Gathering& g, HeadRead read, size_t headEnd) {
    if (g.watched) events_.Remove(g.sock);
    if (g.timer != timers_.end()) timers_.erase(g.timer);
    const int sock = g.sock;
    const uint32_t addr = g.addr;
    bool queued = false;
    try {
        Ready r;
        r.sock = sock;
        r.addr = addr;
        r.read = read;
        if (read == HeadRead::Done) {
            r.rest.assign(g.raw, headEnd, std::string::npos);
            r.raw = std::move(g.raw);
            r.raw.resize(headEnd);
        } else if (read == HeadRead::Truncated || read == HeadRead::Malformed) {
            r.raw = std::move(g.raw);
        }
        gathering_.erase(sock);
        queued = true;
        if (!Dispatch(e_, std::move(r))) PauseAccepting(limits_.acceptBackOffMs);
    } catch (...) {
        if (!queued) {
            gathering_.erase(sock);
            CloseConnection(e_, sock, addr);
        }
    }
}

void Listener::ExpireDue(Clock::time_point now) {
    while (!timers_.empty() && timers_.begin()->first <= now) {
        auto it = gathering_.find(timers_.begin()->second);
        if (it == gathering_.end()) {
            timers_.erase(timers_.begin());
            continue;
        }
        if (it->second.sending)
            CheckStall(it->second, now);
        else if (it->second.closing)
            EndLinger(it->second);
        else
            Finish(it->second, HeadRead::TimedOut, 0);
    }
}

int Listener::NextWaitMs(Clock::time_point now) const {
    Clock::time_point next = now + milliseconds(1000);
    if (!timers_.empty()) next = std::min(next, timers_.begin()->first);
    if (acceptPaused_) next = std::min(next, acceptResumeAt_);
    if (headsWaiting_) next = std::min(next, now + milliseconds(kStarvedMs));
    if (next <= now) return 0;
    // Rounded up, so a timer is not woken for a moment before it is due.
    return static_cast<int>(std::chrono::duration_cast<milliseconds>(next - now).count()) + 1;
}

// Out of descriptors, memory or threads (or a client thread is about to take the connection):
// the waiting connections stay in the backlog for a while, and heads that are arriving are
// still read meanwhile.
void Listener::PauseAccepting(int ms) {
    if (acceptPaused_) return;
    const bool paused =
        atBound_ || events_.Pause(e_.listenFd, static_cast<uint64_t>(e_.listenFd));
    if (!paused) {
        std::this_thread::sleep_for(milliseconds(ms));
        return;
    }
    acceptPaused_ = true;
    acceptResumeAt_ = Clock::now() + milliseconds(ms);
}

// When the listening socket cannot go back into the event set, accepting is tried again after
// the back-off.
void Listener::ResumeAccepting(Clock::time_point now) {
    if (events_.Resume(e_.listenFd, static_cast<uint64_t>(e_.listenFd))) return;
    acceptPaused_ = true;
    acceptResumeAt_ = now + milliseconds(limits_.acceptBackOffMs);
}

bool Listener::HasRoom() {
    std::lock_guard<std::mutex> hold(e_.serverLock);
    return HasRoomLocked(e_);
}

// At the bound the waiting connections stay in the system's backlog (neither accepted nor
// dropped) until a place comes free and wakes the listener.
void Listener::StopAtBound() {
    if (atBound_) return;
    if (!acceptPaused_ && !events_.Pause(e_.listenFd, static_cast<uint64_t>(e_.listenFd))) {
        PauseAccepting(limits_.acceptBackOffMs);  // looked at again after the back-off
        return;
    }
    atBound_ = true;
}

// Connections whose heads client threads began to read.
void Listener::Adopt() {
    std::deque<Ready> arrived;
    {
        std::lock_guard<std::mutex> hold(e_.serverLock);
        arrived.swap(e_.inbox);
    }
    for (Ready& r : arrived) {
        if (r.log)
            StartSending(r);
        else if (stopSeen_)
            CloseConnection(e_, r.sock, r.addr, r.closing);
        else if (r.closing)
            Linger(r.sock, r.addr);
        else
            Take(r.sock, r.addr, std::move(r.raw));
    }
}

// Waits (bounded) for the client to close its end after the answer, reading away what it
// still sends, so the answer is not lost to a reset.
void Listener::Linger(int sock, uint32_t addr) {
    Gathering* g = nullptr;
    try {
        g = &gathering_[sock];
        g->sock = sock;
        g->addr = addr;
        g->closing = true;
        g->timer = timers_.end();
        g->timer = timers_.emplace(
            Clock::now() + milliseconds(limits_.closeStepMs * limits_.closeSteps), sock);
    } catch (...) {
        if (g) gathering_.erase(sock);
        CloseConnection(e_, sock, addr, true);
        return;
    }
    if (Read(*g)) return;
    g->watched = events_.AddReader(sock, static_cast<uint64_t>(sock));
    if (!g->watched) EndLinger(*g);
}

void Listener::EndLinger(Gathering& g) {
    if (g.watched) events_.Remove(g.sock);
    if (g.timer != timers_.end()) timers_.erase(g.timer);
    const int sock = g.sock;
    const uint32_t addr = g.addr;
    gathering_.erase(sock);
    CloseConnection(e_, sock, addr, true);
}

// At stop: heads still arriving get no answer.
void Listener::CloseAll() {
    std::deque<Ready> arrived;
    {
        std::lock_guard<std::mutex> hold(e_.serverLock);
        arrived.swap(e_.inbox);
    }
    // Sends still running are cut: their log lines say how far they got.
    for (Ready& r : arrived) {
        if (r.log) {
            net::Close(r.file);
            LogSend(*r.log);
        }
        CloseConnection(e_, r.sock, r.addr, r.closing);
    }
    for (auto& [sock, g] : gathering_) {
        if (g.watched) events_.Remove(sock);
        if (g.sending) {
            net::Close(g.file);
            LogSend(*g.log);
        }
        CloseConnection(e_, sock, g.addr, g.closing);
    }
    gathering_.clear();
    timers_.clear();
}

void ListenerThread(Engine& e) {
    try {
        Listener listener(e);
        listener.Run();
    } catch (const std::exception& error) {
        LogString(std::string("Listener ended: ") + error.what(), LogFatal);
    } catch (...) {
        LogText(LogFatal, "Listener ended");
    }
    // Only a stop ends the listener. Without it no connection is taken any more while the
    // server still looks running, so the program ends, as a start that fails does.
    if (!e.stopping.load()) {
        LogText(LogFatal, "WebServer Listener Ended: Exiting");
        std::_Exit(kListenerLostExit);
    }
}

// The bound on connections held at once: servermaxconnections, within what the descriptor
// limit leaves after a reserve for what the threads open beside their connections (files,
// CGI pipes, logs); 0 (or less) takes all of that.
int ConnectionBound(int configured, int maxThreads) {
    rlimit limit{};
    long descriptors = 1024;
    if (::getrlimit(RLIMIT_NOFILE, &limit) == 0)
        descriptors = limit.rlim_cur == RLIM_INFINITY
                          ? std::numeric_limits<int>::max()
                          : static_cast<long>(std::min<rlim_t>(
                                limit.rlim_cur, std::numeric_limits<int>::max()));
    const long reserve = std::min(descriptors / 2, 64 + 4L * maxThreads);
    const int most = static_cast<int>(std::max(1L, descriptors - reserve));
    if (configured <= 0) return most;
    if (configured > most) {
        LogString("servermaxconnections " + std::to_string(configured) +
                      " is beyond the descriptor limit; " + std::to_string(most) + " are held",
                  LogWarning);
        return most;
    }
    return configured;
}

std::string BuildRefusal() {
    tagHSCONNECTION c;
    c.Preset();
    return BuildResponseHead(c, 503);
}

int InitWebServer(Engine& e) {
    e.running = false;
    e.stopping = false;
    e.cutOff = false;
    e.clientCount = 0;
    e.maxThreads = ServerConfig.maxThreads > 0 ? ServerConfig.maxThreads : 256;
    // 0 (or less) sets no cap, for a server that sees all its clients from one address.
    e.maxPerClient =
        ServerConfig.maxPerClient > 0 ? ServerConfig.maxPerClient : std::numeric_limits<int>::max();
    e.maxConnections = ConnectionBound(ServerConfig.maxConnections, e.maxThreads);
    e.reserved = 0;
    e.roomWanted = false;
    const int cores = static_cast<int>(std::thread::hardware_concurrency());
    e.eagerThreads = std::min(e.maxThreads, std::max(8, 2 * cores));
    e.answering.clear();
    e.answering.reserve(static_cast<size_t>(e.maxThreads));
    e.refusal = BuildRefusal();

    ServerDirKeys.clear();
    for (const auto& [key, rules] : RulesByDir) {
        ServerDirKeys.push_back(key);
        tagHSFILESTAT st;
        FileStat(rules.pathName, st);
        if (!st.exists || !st.isDir) {
            LogString("WebServer Directory: " + key + "\r\nFolder Not Found: " + rules.pathName,
                      LogFatal);
            if (key == "/") return 3;
        }
    }
    ServerDirKeys.Sort();
    WarnPlainPasswords();

    if (!ServerConfig.logFile.empty() && !e.accessLog.Open(ServerConfig.logFile))
        LogText(LogWarning, "Error Opening WebServer Access Logfile");

    const std::string hostName = net::LocalHostName();
    if (ServerConfig.host.empty()) ServerConfig.host = hostName;
    const std::string address = net::FirstIPv4Address(hostName);
    if (!address.empty()) ServerConfig.address = address;

    const char* stage = "";
    e.listenFd = net::ListenTcp(ServerConfig.port, stage);
    if (e.listenFd < 0) {
        if (std::strcmp(stage, "socket") == 0)
            LogText(LogFatal, "Error Creating Listen Socket");
        else if (std::strcmp(stage, "bind") == 0)
            LogText(LogFatal, "Error on Bind. Server Port in Use?");
        else
            LogText(LogFatal, "Error on Listen");
        return 3;
    }
    e.port = net::BoundPort(e.listenFd);
    e.wake = std::make_unique<net::WakePipe>();
    if (!e.wake->ok()) {
        LogText(LogFatal, "Creating Listener Thread");
        return 3;
    }

    if (e.accessLog.IsOpen()) {
        try {
            e.accessLog.Start();
        } catch (const std::system_error&) {
            LogText(LogFatal, "Creating Logger Thread");
            return 3;
        }
    }
    try {
        e.listener = std::thread(ListenerThread, std::ref(e));
    } catch (const std::system_error&) {
        LogText(LogFatal, "Creating Listener Thread");
        return 3;
    }
    e.running = true;
    LogText(LogStatus, "WebServer Started");
    return 0;
}

}  // namespace

int StartWebServer() {
    Engine& e = TheEngine();
    FillServerTables();
    int result = InitWebServer(e);
    e.running = true;
    if (result >= 2) StopWebServer();
    return result;
}

void StopWebServer() { StopEngine(TheEngine()); }

namespace {

void StopEngine(Engine& e) {
    if (!e.running.exchange(false)) return;
    const ServerLimits& limits = GetServerLimits();
    e.stopping = true;
    // The listener stops accepting at once but goes on sending for the grace below.
    if (e.wake) e.wake->Wake();

    std::map<uint64_t, std::thread> clients;
    {
        std::unique_lock<std::mutex> hold(e.serverLock);
        e.work.notify_all();
        const bool done =
            e.clientsDone.wait_for(hold, milliseconds(limits.stopStepMs * limits.stopSteps),
                                   [&e] { return e.clientCount <= 0; });
        if (!done) {
            // The grace is over: answers still running are cut off, and CGI programs (with
            // whatever they started) are ended, so the joins below end at once.
            e.cutOff = true;
            hold.unlock();
            LogText(LogWarning, "Some client threads were left running");
            KillCgiGroups();
            StopTagWriters();  // a tag write begun after the shell's wait
            hold.lock();
            for (int sock : e.answering) ::shutdown(sock, SHUT_RDWR);
            std::deque<Ready> waiting;
            waiting.swap(e.queue);
            hold.unlock();
            for (Ready& r : waiting) CloseConnection(e, r.sock, r.addr);
            hold.lock();
        }
    }
    if (e.wake) e.wake->Wake();
    if (e.listener.joinable()) e.listener.join();
    {
        std::unique_lock<std::mutex> hold(e.serverLock);
        e.work.notify_all();
        clients.swap(e.clients);
        e.finished.clear();
    }
    for (auto& [key, t] : clients) t.join();
    // Every thread is joined and every connection closed: nothing else touches these.
    e.threads = 0;
    e.idleThreads = 0;
    e.perClient.clear();
    net::Close(e.listenFd);
    e.listenFd = -1;
    e.port = 0;

    e.accessLog.Stop();
    e.wake.reset();
    LogText(LogStatus, "WebServer Stopped");
}

}  // namespace

int WebServerPort() { return TheEngine().port; }

int WebServerClientCount() {
    Engine& e = TheEngine();
    std::lock_guard<std::mutex> hold(e.serverLock);
    return e.clientCount;
}

int WebServerThreadCount() {
    Engine& e = TheEngine();
    std::lock_guard<std::mutex> hold(e.serverLock);
    return e.threads;
}

void RefuseClientThreadStarts(bool refuse) { TheEngine().refuseThreadStarts = refuse; }

}  // namespace lum
