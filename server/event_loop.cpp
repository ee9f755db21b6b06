// The event loop's own round: what is ready is served (the listening socket, the wake pipe,
// each watched connection), timers run out, the pool is grown for heads kept waiting; and its
// parts that are neither heads nor sends: accepting within the bound (backing off when out of
// descriptors, leaving new clients in the backlog at the bound), the hand-overs from client
// threads, the wait for each client's close after its answer, and the stop.
#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <string>
#include <thread>
#include <vector>

#include "core/log.h"
#include "server/event_loop.h"

namespace lum::engine {

void EventLoop::Run() {
    if (!events_.ok() || !events_.AddReader(e_.listenFd, static_cast<uint64_t>(e_.listenFd)) ||
        !events_.AddReader(e_.wake->readFd(), static_cast<uint64_t>(e_.wake->readFd()))) {
        LogText(LogFatal, "Error Creating Listener Event Set");
        return;
    }
    {
        std::lock_guard<std::mutex> hold(e_.serverLock);
        e_.loopTaking = true;
    }
    net::EventSet::Ready ready[256];
    for (;;) {
        if (e_.stopping.load() && !stopSeen_) BeginStop();
        if (stopSeen_) {
            // Sends go on while the stop's grace lasts; then they are cut.
            std::lock_guard<std::mutex> hold(e_.serverLock);
            if (sending_ == 0 || e_.cutOff) {
                e_.loopTaking = false;
                break;
            }
        }
        Clock::time_point now = Clock::now();
        // At the bound, a connection that could be closed to make room lets accepting go on.
        if (!stopSeen_ && atBound_ && (HasRoom() || CanMakeRoom(now))) {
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
            } else if (auto it = watched_.find(fd); it != watched_.end()) {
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
void EventLoop::BeginStop() {
    stopSeen_ = true;
    events_.Remove(e_.listenFd);
    acceptPaused_ = false;
    atBound_ = false;
    headsWaiting_ = false;
    std::vector<int> ending;
    for (auto& [sock, g] : watched_)
        if (!g.sending) ending.push_back(sock);
    for (int sock : ending) {
        Watched& g = watched_[sock];
        Drop(g, g.closing);  // a closing wait gave its address's place back already
    }
}

void EventLoop::AcceptWaiting() {
    // A bounded number per round, so heads that are arriving are read in between.
    for (int round = 0; round < 256; ++round) {
        // Room is made only for a client that is really waiting in the backlog.
        if (!ReservePlace(e_) &&
            !(net::WaitReadable(e_.listenFd, 0) > 0 && MakeRoom() && ReservePlace(e_))) {
            StopAtBound();
            return;
        }
        uint32_t addr = 0;
        int error = 0;
        const int sock = net::Accept(e_.listenFd, addr, error);
        if (sock < 0) {
            ReturnPlace(e_);
            if (net::IsWouldBlock(error)) return;
            // Only stopping ends the loop; a failure is logged once until accepts work again.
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

void EventLoop::ExpireDue(Clock::time_point now) {
    while (!timers_.empty() && timers_.begin()->first <= now) {
        auto it = watched_.find(timers_.begin()->second);
        if (it == watched_.end()) {
            timers_.erase(timers_.begin());
            continue;
        }
        if (it->second.sending)
            CheckStall(it->second, now);
        else if (it->second.closing)
            Drop(it->second, true);
        else
            Finish(it->second, HeadRead::TimedOut, 0);
    }
}

int EventLoop::NextWaitMs(Clock::time_point now) const {
    Clock::time_point next = now + milliseconds(1000);
    if (!timers_.empty()) next = std::min(next, timers_.begin()->first);
    if (acceptPaused_) next = std::min(next, acceptResumeAt_);
    if (atBound_) next = std::min(next, quietAt_);
    if (headsWaiting_) next = std::min(next, now + milliseconds(kStarvedMs));
    if (next <= now) return 0;
    // Rounded up, so a timer is not woken for a moment before it is due.
    return static_cast<int>(std::chrono::duration_cast<milliseconds>(next - now).count()) + 1;
}

// Out of descriptors, memory or threads (or a client thread is about to take the connection):
// the waiting connections stay in the backlog for a while, and heads that are arriving are
// still read meanwhile.
void EventLoop::PauseAccepting(int ms) {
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
void EventLoop::ResumeAccepting(Clock::time_point now) {
    if (events_.Resume(e_.listenFd, static_cast<uint64_t>(e_.listenFd))) return;
    acceptPaused_ = true;
    acceptResumeAt_ = now + milliseconds(limits_.acceptBackOffMs);
}

bool EventLoop::HasRoom() {
    std::lock_guard<std::mutex> hold(e_.serverLock);
    return HasRoomLocked(e_);
}

// At the bound the waiting connections stay in the system's backlog (neither accepted nor
// dropped) until a place comes free and wakes the loop, or a connection goes quiet.
void EventLoop::StopAtBound() {
    if (atBound_) return;
    if (!acceptPaused_ && !events_.Pause(e_.listenFd, static_cast<uint64_t>(e_.listenFd))) {
        PauseAccepting(limits_.acceptBackOffMs);  // looked at again after the back-off
        return;
    }
    atBound_ = true;
}

// As nginx does when its connections run short, only connections that have gone quiet make
// room for new ones, a batch at a time (an eighth of them, at most 32): first closing waits
// whose client has the whole answer and has sent nothing for a while (closed now, they end
// with a plain close, not a reset that could cost the client its answer), then heads whose
// bytes stopped arriving, longest quiet first. A connection whose bytes are still arriving,
// or whose request is being answered or sent, is never closed here: when none is quiet, new
// clients wait in the backlog until a place comes free.
bool EventLoop::MakeRoom() {
    const auto now = Clock::now();
    std::vector<std::pair<Clock::time_point, int>> closing, heads;
    for (const auto& [sock, g] : watched_) {
        if (IsQuiet(g, now)) (g.closing ? closing : heads).emplace_back(g.moved, sock);
    }
    const size_t quiet = closing.size() + heads.size();
    if (quiet == 0) return false;
    size_t batch = std::clamp<size_t>(quiet / 8, 1, 32);
    std::sort(closing.begin(), closing.end());
    std::sort(heads.begin(), heads.end());
    for (auto* list : {&closing, &heads}) {
        for (const auto& [moved, sock] : *list) {
            if (batch == 0) break;
            --batch;
            auto it = watched_.find(sock);
            Watched& g = it->second;
            if (g.closing) {
                Drop(g, true);
                continue;
            }
            // An unanswered connection is logged as a head that timed out would be.
            if (g.watched) events_.Remove(sock);
            if (g.timer != timers_.end()) timers_.erase(g.timer);
            const uint32_t addr = g.addr;
            LogUnanswered(e_, addr, std::string_view(), 0);
            watched_.erase(it);
            CloseConnection(e_, sock, addr);
        }
    }
    if (lastShortWarning_ == Clock::time_point() || now - lastShortWarning_ >= std::chrono::minutes(1)) {
        lastShortWarning_ = now;
        LogText(LogWarning, "Connections Short: Idle Connections Closed");
    }
    return true;
}

bool EventLoop::IsQuiet(const Watched& g, Clock::time_point now) const {
    if (g.sending || now - g.moved < milliseconds(kQuietMs)) return false;
    // A closing wait's client has its answer once it has taken every byte of it.
    return !g.closing || net::UnsentBytes(g.sock) == 0;
}

bool EventLoop::CanMakeRoom(Clock::time_point now) {
    if (now < quietAt_) return false;
    Clock::time_point next = Clock::time_point::max();
    for (const auto& [sock, g] : watched_) {
        if (g.sending) continue;
        if (IsQuiet(g, now)) return true;
        // Still, but its client has not taken the whole answer yet: looked at again shortly.
        const auto at = g.moved + milliseconds(kQuietMs);
        next = std::min(next, at > now ? at : now + milliseconds(limits_.closeStepMs));
    }
    // Not looked at more often than this, however many connections move in between.
    quietAt_ = std::max(next, now + milliseconds(kQuietMs / 10));
    return false;
}

void EventLoop::MayBeQuietAt(Clock::time_point moved) {
    quietAt_ = std::min(quietAt_, moved + milliseconds(kQuietMs));
}

// Connections client threads handed over: heads they began to read, closing waits, sends.
void EventLoop::Adopt() {
    std::deque<Handover> arrived;
    {
        std::lock_guard<std::mutex> hold(e_.serverLock);
        arrived.swap(e_.inbox);
    }
    for (Handover& r : arrived) {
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
void EventLoop::Linger(int sock, uint32_t addr) {
    Watched* g = nullptr;
    try {
        g = &watched_[sock];
        g->sock = sock;
        g->addr = addr;
        g->closing = true;
        g->moved = Clock::now();
        g->timer = timers_.end();
        g->timer = timers_.emplace(
            Clock::now() + milliseconds(limits_.closeStepMs * limits_.closeSteps), sock);
    } catch (...) {
        if (g) watched_.erase(sock);
        CloseConnection(e_, sock, addr, true);
        return;
    }
    MayBeQuietAt(g->moved);
    if (Read(*g)) return;
    g->watched = events_.AddReader(sock, static_cast<uint64_t>(sock));
    if (!g->watched) Drop(*g, true);
}

bool EventLoop::DrainClosing(Watched& g) {
    char buffer[16384];
    for (int round = 0; round < 8; ++round) {
        int error = 0;
        const ssize_t n = net::Receive(g.sock, buffer, sizeof buffer, error);
        if (n < 0 && net::IsWouldBlock(error)) return false;
        if (n <= 0) {
            Drop(g, true);
            return true;
        }
        g.moved = Clock::now();
    }
    return false;  // still sending: the rest is read in a later round
}

void EventLoop::Drop(Watched& g, bool released) {
    if (g.watched) events_.Remove(g.sock);
    if (g.timer != timers_.end()) timers_.erase(g.timer);
    const int sock = g.sock;
    const uint32_t addr = g.addr;
    watched_.erase(sock);
    CloseConnection(e_, sock, addr, released);
}

// At stop: heads still arriving get no answer; sends still running are cut, their log lines
// saying how far they got.
void EventLoop::CloseAll() {
    std::deque<Handover> arrived;
    {
        std::lock_guard<std::mutex> hold(e_.serverLock);
        arrived.swap(e_.inbox);
    }
    for (Handover& r : arrived) {
        if (r.log) {
            net::Close(r.file);
            LogSend(*r.log);
        }
        CloseConnection(e_, r.sock, r.addr, r.closing);
    }
    for (auto& [sock, g] : watched_) {
        if (g.watched) events_.Remove(sock);
        if (g.sending) {
            net::Close(g.file);
            LogSend(*g.log);
        }
        CloseConnection(e_, sock, g.addr, g.closing);
    }
    watched_.clear();
    timers_.clear();
}

void EventLoopThread(Engine& e) {
    try {
        EventLoop loop(e);
        loop.Run();
    } catch (const std::exception& error) {
        LogString(std::string("Listener ended: ") + error.what(), LogFatal);
    } catch (...) {
        LogText(LogFatal, "Listener ended");
    }
    // Only a stop ends the loop. Without it no connection is taken any more while the server
    // still looks running, so the program ends, as a start that fails does.
    if (!e.stopping.load()) {
        LogText(LogFatal, "WebServer Listener Ended: Exiting");
        std::_Exit(kEventLoopLostExit);
    }
}

}  // namespace lum::engine
