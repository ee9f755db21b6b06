// Start and stop of the web server. The engine keeps its concerns in files of their own:
// admission.cpp (the bound on connections held, the client checks, the per-address cap),
// head_reader.cpp (request heads), loop_send.cpp (the rest of a file sent to a slow reader),
// event_loop.cpp (the event loop: accepting, hand-overs, closing waits) and pool.cpp (the
// client threads). Connections move between the loop and the pool by three routes: the loop
// gathers a head (epoll, non-blocking sockets) and queues it for the pool; a client thread
// between answers accepts the next connection itself and answers it when its head has already
// arrived; and client threads hand back to the loop what would only make them wait (a head
// still on its way, the wait for the client's close, the rest of a file a full socket cannot
// take). So an idle or slow client, or a slow reader, costs a descriptor and a few bytes, not a
// thread. A single road (the loop gathering every head, the pool only answering) was measured
// against these three routes, interleaved in one run, and lost 13-55% of the requests per
// second for 1 KB and 10 KB files at 1, 64 and 512 connections: each request then crosses
// threads twice, and on a busy machine every crossing waits for a core, while a thread that
// takes the next connection itself crosses none (figures in bench/README.md).
#include "server/engine.h"

#include <sys/socket.h>

#include <cstring>
#include <deque>
#include <limits>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <system_error>
#include <thread>

#include "core/config.h"
#include "core/log.h"
#include "core/tag_writer.h"
#include "core/web.h"
#include "platform/net.h"
#include "server/auth.h"
#include "server/cgi_groups.h"
#include "server/engine_state.h"
#include "server/limits.h"
#include "server/request.h"

namespace lum {

namespace engine {

Engine::~Engine() { StopEngine(*this); }

Engine& TheEngine() {
    static Engine engine;
    return engine;
}

namespace {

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
        e.eventLoop = std::thread(EventLoopThread, std::ref(e));
    } catch (const std::system_error&) {
        LogText(LogFatal, "Creating Listener Thread");
        return 3;
    }
    e.running = true;
    LogText(LogStatus, "WebServer Started");
    return 0;
}

}  // namespace

void StopEngine(Engine& e) {
    if (!e.running.exchange(false)) return;
    const ServerLimits& limits = GetServerLimits();
    e.stopping = true;
    // The event loop stops accepting at once but goes on sending for the grace below.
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
            std::deque<Handover> waiting;
            waiting.swap(e.queue);
            hold.unlock();
            for (Handover& r : waiting) CloseConnection(e, r.sock, r.addr);
            hold.lock();
        }
    }
    if (e.wake) e.wake->Wake();
    if (e.eventLoop.joinable()) e.eventLoop.join();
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

}  // namespace engine

int StartWebServer() {
    engine::Engine& e = engine::TheEngine();
    FillServerTables();
    int result = engine::InitWebServer(e);
    e.running = true;
    if (result >= 2) StopWebServer();
    return result;
}

void StopWebServer() { engine::StopEngine(engine::TheEngine()); }

int WebServerPort() { return engine::TheEngine().port; }

int WebServerClientCount() {
    engine::Engine& e = engine::TheEngine();
    std::lock_guard<std::mutex> hold(e.serverLock);
    return e.clientCount;
}

int WebServerThreadCount() {
    engine::Engine& e = engine::TheEngine();
    std::lock_guard<std::mutex> hold(e.serverLock);
    return e.threads;
}

void RefuseClientThreadStarts(bool refuse) { engine::TheEngine().refuseThreadStarts = refuse; }

}  // namespace lum
