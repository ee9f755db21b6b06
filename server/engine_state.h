// What the parts of the web server engine share: the engine's state under its one lock, the
// record a connection travels in between the event loop and the client threads, and the calls
// each part makes of another. Internal to the engine's files.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_map>
#include <vector>

#include "platform/net.h"
#include "server/access_log.h"
#include "server/connection.h"
#include "server/handler.h"

namespace lum::engine {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

// How long a client thread that took a connection itself waits for its head to begin.
constexpr int kHeadGraceMs = 2;
// How long a client thread waits for the client's close after an answer before it hands the
// wait to the event loop.
constexpr int kCloseGraceMs = 1;
// How long a client thread that has just answered waits for the next connection itself.
constexpr int kAcceptGraceMs = 2;
// Client threads beyond a few per core start only for a head that has waited this long: more
// runnable threads than cores only share them, while threads blocked on slow clients or
// programs do need others beside them.
constexpr int kStarvedMs = 10;
// At the bound only a connection that has been still this long (no byte from its client, and
// it came to the event loop or was answered no sooner) may be closed to make room: bytes
// that are still arriving belong to a request under way.
constexpr int kQuietMs = 1000;
// The exit status of a program whose event loop ended without a stop.
constexpr int kEventLoopLostExit = 3;

// A connection on its way between the event loop and the client threads, in one of four
// stages: a complete (or failed) head waiting for a client thread; a head still arriving,
// handed from a client thread to the event loop; an answered connection whose close the event
// loop is to await; the rest of a file for the event loop to send.
struct Handover {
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
    std::vector<int> socks;  // its connections whose answers are not complete yet
    bool warned = false;     // the refusal was logged since the count was last below the cap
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
    std::string refusal;     // the 503 answer, built once at start
    std::unique_ptr<net::WakePipe> wake;
    std::thread eventLoop;
    AccessLog accessLog;

    // Guards everything below.
    std::mutex serverLock;
    std::condition_variable work;         // idle client threads wait here for a head
    std::condition_variable clientsDone;  // the last connection closed
    int clientCount = 0;                  // connections accepted and not yet closed
    int reserved = 0;         // places taken for accepts under way, within maxConnections
    bool roomWanted = false;  // the event loop stopped accepting at maxConnections
    int threads = 0;          // client threads running
    int idleThreads = 0;      // of them waiting for work
    std::deque<Handover> queue;   // complete heads waiting for a client thread
    std::deque<Handover> inbox;   // from client threads to the event loop
    bool loopTaking = false;  // the event loop runs and takes hand-overs (sends included)
    std::unordered_map<uint32_t, PerClient> perClient;
    std::vector<int> answering;  // sockets client threads answer on; never above maxThreads
    bool cutOff = false;         // the stop's grace ran out
    uint64_t nextThreadKey = 0;
    std::map<uint64_t, std::thread> clients;
    std::vector<uint64_t> finished;

    // A program that ends without stopping the server still joins its threads.
    ~Engine();
};

Engine& TheEngine();
void StopEngine(Engine& e);

// Admission and bounds (admission.cpp).
bool HasRoomLocked(Engine& e);
bool ReservePlace(Engine& e);
void ReturnPlace(Engine& e);
void ReleaseClient(Engine& e, uint32_t addr, int sock);
void CloseConnection(Engine& e, int sock, uint32_t addr, bool released = false);
void Refuse(Engine& e, int sock, uint32_t addr);
// The access-log line of a connection the server did not answer with a request's answer: the
// numeric address (no lookup), the first line of what it sent, status.
// sentData/sentBytes: what of an answer the socket took, for the byte count.
void LogUnanswered(Engine& e, uint32_t addr, std::string_view firstBytes, int status,
                   const char* sentData = nullptr, ssize_t sentBytes = 0);
bool Welcome(Engine& e, int sock, uint32_t addr);
int ConnectionBound(int configured, int maxThreads);
std::string BuildRefusal();

// Reading heads (head_reader.cpp): the first bytes a client thread reads itself. True when
// the head is complete or failed (r.raw, r.rest and r.read tell which); false when it is
// still arriving, with what came so far in r.raw.
bool ReadFirstBytes(int sock, Handover& r);

// The pool (pool.cpp).
void ReapFinished(Engine& e);
bool Dispatch(Engine& e, Handover&& r);
bool GrowStarvedPool(Engine& e, bool& waiting);
void RemoveAnsweringLocked(Engine& e, int sock);

// The event loop (event_loop.cpp).
void EventLoopThread(Engine& e);

}  // namespace lum::engine
