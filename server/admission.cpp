// Admission and bounds: the places under servermaxconnections (taken before each accept, given
// back at each close), the client address checks and the per-address cap with its 503, and
// the bound itself as the descriptor limit allows it.
#include <sys/resource.h>

#include <algorithm>
#include <ctime>
#include <limits>
#include <string>

#include "core/config.h"
#include "core/log.h"
#include "platform/net.h"
#include "server/auth.h"
#include "server/engine_state.h"
#include "server/limits.h"
#include "server/response.h"

namespace lum::engine {

namespace {

// A place came free; under the lock. Wakes the event loop when it waits for one.
void PlaceFreedLocked(Engine& e) {
    if (e.roomWanted && e.clientCount + e.reserved < e.maxConnections) {
        e.roomWanted = false;
        if (e.wake) e.wake->Wake();
    }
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

}  // namespace

// Room for one more connection; under the lock. Otherwise the event loop is to be woken when a
// place comes free.
bool HasRoomLocked(Engine& e) {
    if (e.clientCount + e.reserved < e.maxConnections) return true;
    e.roomWanted = true;
    return false;
}

// Takes a place for one more connection before it is accepted, so the event loop and client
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

// A connection whose answer is complete no longer counts against its address's cap: what is
// left (the wait for the client's close) is the server's doing, not the client's.
void ReleaseClient(Engine& e, uint32_t addr) {
    std::lock_guard<std::mutex> hold(e.serverLock);
    ReleaseLocked(e, addr);
}

// Closes an accepted connection and takes it off the counts (off its address's count too
// unless released already). Closing under the lock keeps a shut-down from hitting a
// descriptor number that was reused meanwhile.
void CloseConnection(Engine& e, int sock, uint32_t addr, bool released) {
    std::lock_guard<std::mutex> hold(e.serverLock);
    RemoveAnsweringLocked(e, sock);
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
    net::SendSome(sock, e.refusal.data(), e.refusal.size(), error);
    net::ShutdownSend(sock);
    if (!e.accessLog.IsOpen()) return;
    try {
        tagHSCONNECTION c;
        c.remoteHost = net::AddressText(addr);
        const size_t eol = first.find_first_of("\r\n");
        if (eol != std::string::npos) c.requestLine = first.substr(0, eol);
        c.statusCode = 503;
        e.accessLog.Append(FormatAccessLogLine(c, std::time(nullptr)));
    } catch (...) {
    }
}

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

// The 503 answer, built once at start.
std::string BuildRefusal() {
    tagHSCONNECTION c;
    c.Preset();
    return BuildResponseHead(c, 503);
}

}  // namespace lum::engine
