// The pool of client threads: each answers one connection after another, taken from the queue
// of complete heads or, between answers, accepted by itself; it hands the event loop what would
// only make it wait (a head still arriving, the wait for the client's close, the rest of a file
// a full socket cannot take). The pool grows for heads kept waiting, up to servermaxthreads,
// and shrinks again when idle.
#include <algorithm>
#include <ctime>
#include <exception>
#include <string>
#include <system_error>
#include <vector>

#include "core/log.h"
#include "core/text.h"
#include "server/engine_state.h"
#include "server/limits.h"
#include "server/response.h"

namespace lum::engine {

namespace {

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

// Hands the rest of a file to the event loop, so this thread is free while a slow reader takes
// it. False when the loop no longer takes any (the server stops): c is then unchanged.
bool HandOff(Engine& e, const Handover& r, std::unique_ptr<tagHSCONNECTION>& c) noexcept {
    Handover s;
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
        if (e.loopTaking) {
            e.inbox.push_back(std::move(s));
            RemoveAnsweringLocked(e, r.sock);
            hold.unlock();
            e.wake->Wake();
            return true;
        }
    } catch (...) {
    }
    c = std::move(s.log);
    return false;
}

// Answers one connection on a client thread. Whatever the request throws ends this connection
// only: the client gets a 500 when no head went out yet.
void ServeConnection(Engine& e, Handover& r) noexcept {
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
        if (HandOff(e, r, c)) return;  // the event loop logs, releases and closes it
        try {
            SendFileRest(*c);
        } catch (...) {
        }
        if (c->restFile >= 0) ::close(c->restFile);
    }
    // The answer is complete: its place under the address's cap is free before anything else
    // is done, as a client that has its answer may reconnect at once.
    ReleaseClient(e, r.addr, r.sock);
    if (c && e.accessLog.IsOpen()) {
        try {
            e.accessLog.Append(FormatAccessLogLine(*c, std::time(nullptr)));
        } catch (...) {
        }
    }
    c.reset();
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
    // Otherwise the wait for the client's close is the event loop's, so this thread is free for
    // the next request; while the server stops there is no loop and the thread waits itself.
    try {
        std::unique_lock<std::mutex> hold(e.serverLock);
        if (!e.stopping.load()) {
            Handover closing;
            closing.sock = r.sock;
            closing.addr = r.addr;
            closing.closing = true;
            e.inbox.push_back(std::move(closing));
            RemoveAnsweringLocked(e, r.sock);
            hold.unlock();
            e.wake->Wake();
            return;
        }
    } catch (...) {
    }
    GracefulClose(r.sock);
    CloseConnection(e, r.sock, r.addr, true);
}

// Between answers a client thread takes the next connection waiting on the listening socket
// itself. Under load its head has usually arrived already, and it is answered without passing
// through the event loop; a head still on its way is handed to the loop. True when r holds a
// connection to answer.
bool TakeWaiting(Engine& e, Handover& r) {
    if (e.stopping.load() || !ReservePlace(e)) return false;
    uint32_t addr = 0;
    int error = 0;
    int sock = net::Accept(e.listenFd, addr, error);
    // A client that reconnects at once (one after another, as a page's requests come) is
    // usually on its way: a moment's wait saves handing it through the event loop.
    if (sock < 0 && net::IsWouldBlock(error)) {
        ++e.acceptWaiters;
        if (net::WaitReadable(e.listenFd, kAcceptGraceMs) > 0)
            sock = net::Accept(e.listenFd, addr, error);
        --e.acceptWaiters;
    }
    if (sock < 0) {
        ReturnPlace(e);
        return false;  // the event loop sees the same failure and deals with it
    }
    if (!Welcome(e, sock, addr)) return false;
    r.sock = sock;
    r.addr = addr;
    r.read = HeadRead::Done;
    try {
        if (ReadFirstBytes(sock, r)) return true;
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
        Handover r;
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
    if (e.wake) e.wake->Wake();  // the event loop joins it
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
    Handover refused = std::move(e.queue.back());
    e.queue.pop_back();
    hold.unlock();
    LogText(LogWarning, "Problems Creating Client Thread");
    Refuse(e, refused.sock, refused.addr);
    CloseConnection(e, refused.sock, refused.addr);
}

}  // namespace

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

// The socket is no longer answered on a client thread; under the lock.
void RemoveAnsweringLocked(Engine& e, int sock) {
    auto at = std::find(e.answering.begin(), e.answering.end(), sock);
    if (at != e.answering.end()) {
        *at = e.answering.back();
        e.answering.pop_back();
    }
}

// Queues a gathered head for a client thread, starting one when none is free and the pool is
// not full. False when a thread was needed and could not be started: the connection was then
// refused and closed.
bool Dispatch(Engine& e, Handover&& r) {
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

}  // namespace lum::engine
