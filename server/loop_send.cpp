// Sending in the event loop: the rest of a file that a client thread's socket could not take
// goes out with sendfile as the socket has room, a bounded amount per round; a send that makes
// no progress for the send wait is cut, and every send ends with its access-log line and the
// wait for the client's close.
#include <algorithm>
#include <ctime>
#include <string>

#include "core/log.h"
#include "core/text.h"
#include "server/event_loop.h"

namespace lum::engine {

void EventLoop::StartSending(Handover& r) {
    const int sock = r.sock;
    Watched* g = nullptr;
    try {
        g = &watched_[sock];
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
        if (g) watched_.erase(sock);
        net::Close(r.file);
        CloseConnection(e_, sock, r.addr);
        return;
    }
    ++sending_;
    if (SendMore(*g)) return;
    g->watched = events_.AddWriter(sock, static_cast<uint64_t>(sock));
    if (!g->watched) EndSending(*g, SendEnd::Gone);
}

bool EventLoop::SendMore(Watched& g) {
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
void EventLoop::CheckStall(Watched& g, Clock::time_point now) {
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

void EventLoop::LogSend(tagHSCONNECTION& log) {
    if (!e_.accessLog.IsOpen()) return;
    try {
        e_.accessLog.Append(FormatAccessLogLine(log, std::time(nullptr)));
    } catch (...) {
    }
}

void EventLoop::EndSending(Watched& g, SendEnd how) {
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
    const int sock = g.sock;
    const uint32_t addr = g.addr;
    // The answer is complete: the connection no longer counts against its address, before
    // anything else is done, as a client that has its answer may reconnect at once.
    ReleaseClient(e_, addr, sock);
    LogSend(*g.log);
    g.log.reset();
    g.sending = false;
    if (how != SendEnd::Done || stopSeen_) {
        watched_.erase(sock);
        CloseConnection(e_, sock, addr, true);
        return;
    }
    // As after any answer: the client's close is awaited, so the answer is not lost to a reset.
    net::ShutdownSend(sock);
    g.closing = true;
    g.moved = Clock::now();
    MayBeQuietAt(g.moved);
    try {
        g.timer = timers_.emplace(
            Clock::now() + milliseconds(limits_.closeStepMs * limits_.closeSteps), sock);
    } catch (...) {
        Drop(g, true);
        return;
    }
    if (Read(g)) return;
    g.watched = events_.AddReader(sock, static_cast<uint64_t>(sock));
    if (!g.watched) Drop(g, true);
}

}  // namespace lum::engine
