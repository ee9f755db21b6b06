// Reading request heads: the first bytes a client thread reads itself when it takes a
// connection, and the event loop's gathering of heads that arrive in pieces, each bounded in
// size, by a wait without a byte and by a deadline for the whole head.
#include <algorithm>
#include <string>

#include "server/event_loop.h"

namespace lum::engine {

bool ReadFirstBytes(int sock, Handover& r) {
    const size_t cap = GetServerLimits().maxHeadBytes;
    char buffer[16384];
    int error = 0;
    ssize_t n = net::Receive(sock, buffer, sizeof buffer, error);
    // A client usually sends its head right after connecting: a moment's wait here saves
    // the trip through the event loop.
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
        if (scanner.LineTooLong()) {
            r.read = HeadRead::LineTooLong;
            r.raw.clear();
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
    return false;
}

void EventLoop::Take(int sock, uint32_t addr, std::string raw) {
    Watched* g = nullptr;
    try {
        g = &watched_[sock];
        g->sock = sock;
        g->addr = addr;
        g->raw = std::move(raw);
        g->scanner.Scan(g->raw);
        g->moved = Clock::now();
        g->deadline = g->moved + milliseconds(limits_.headDeadlineMs);
        g->timer = timers_.end();
        Retime(*g);
    } catch (...) {
        if (g) {
            if (g->timer != timers_.end()) timers_.erase(g->timer);
            watched_.erase(sock);
        }
        CloseConnection(e_, sock, addr);
        return;
    }
    MayBeQuietAt(g->moved);
    // The head has often arrived with the connection: read before watching.
    if (Read(*g)) return;
    g->watched = events_.AddReader(sock, static_cast<uint64_t>(sock));
    if (!g->watched) Finish(*g, HeadRead::TimedOut, 0);
}

bool EventLoop::Read(Watched& g) {
    if (g.closing) return DrainClosing(g);
    char buffer[16384];
    bool came = false;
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
        came = true;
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
        if (g.scanner.LineTooLong()) {
            Finish(g, HeadRead::LineTooLong, 0);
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
    if (came) {
        g.moved = Clock::now();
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
void EventLoop::Retime(Watched& g) {
    const auto silence = Clock::now() + milliseconds(limits_.readWaitMs);
    if (g.timer != timers_.end()) timers_.erase(g.timer);
    g.timer = timers_.end();
    g.timer = timers_.emplace(std::min(silence, g.deadline), g.sock);
}

// The head is complete, or will not be: it goes to the pool, which answers it (or only logs
// and closes a head that failed).
void EventLoop::Finish(Watched& g, HeadRead read, size_t headEnd) {
    if (g.watched) events_.Remove(g.sock);
    if (g.timer != timers_.end()) timers_.erase(g.timer);
    const int sock = g.sock;
    const uint32_t addr = g.addr;
    bool queued = false;
    try {
        Handover r;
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
        watched_.erase(sock);
        queued = true;
        if (!Dispatch(e_, std::move(r))) PauseAccepting(limits_.acceptBackOffMs);
    } catch (...) {
        if (!queued) {
            watched_.erase(sock);
            CloseConnection(e_, sock, addr);
        }
    }
}

}  // namespace lum::engine
