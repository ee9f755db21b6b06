// Listener, client threads and start/stop of the web server.
#include "server/engine.h"

#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <system_error>
#include <thread>
#include <vector>

#include "core/config.h"
#include "core/log.h"
#include "core/web.h"
#include "platform/net.h"
#include "server/access_log.h"
#include "server/auth.h"
#include "server/connection.h"
#include "server/handler.h"
#include "server/request.h"

namespace lum {

namespace {

struct Engine {
    std::atomic<bool> running{false};
    std::atomic<bool> stopping{false};
    int listenFd = -1;
    int port = 0;
    std::unique_ptr<net::WakePipe> wake;
    std::thread listener;
    AccessLog accessLog;

    // Guards everything below.
    std::mutex serverLock;
    std::condition_variable work;         // idle client threads wait here for a connection
    std::condition_variable clientsDone;  // the client count went down
    int clientCount = 0;                  // connections accepted and not yet closed
    int idleThreads = 0;
    std::deque<std::unique_ptr<tagHSCONNECTION>> queue;
    std::map<std::thread::id, std::thread> clients;
    std::vector<std::thread::id> finished;

    // A program that ends without stopping the server still joins its threads.
    ~Engine();
};

void StopEngine(Engine& e);
Engine::~Engine() { StopEngine(*this); }

Engine& TheEngine() {
    static Engine engine;
    return engine;
}

// Joins the client threads that have ended; called by the listener between accepts.
void ReapFinished(Engine& e) {
    std::vector<std::thread> done;
    {
        std::lock_guard<std::mutex> hold(e.serverLock);
        for (const auto& id : e.finished) {
            auto it = e.clients.find(id);
            if (it == e.clients.end()) continue;
            done.push_back(std::move(it->second));
            e.clients.erase(it);
        }
        e.finished.clear();
    }
    for (auto& t : done) t.join();
}

// Shuts down sending, then waits (bounded) for the client to close its end, so the answer is
// not lost to a reset while the client still sends.
void GracefulClose(int sock) {
    const ServerLimits& limits = GetServerLimits();
    net::ShutdownSend(sock);
    const auto deadline = std::chrono::steady_clock::now() +
                          std::chrono::milliseconds(limits.closeStepMs * limits.closeSteps);
    char scratch[4096];
    for (;;) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                              deadline - std::chrono::steady_clock::now())
                              .count();
        if (left <= 0) break;
        if (net::WaitReadable(sock, static_cast<int>(left)) <= 0) break;
        int error = 0;
        ssize_t n = net::Receive(sock, scratch, sizeof scratch, error);
        if (n == 0) break;
        if (n < 0 && !net::IsWouldBlock(error)) break;
    }
    net::Close(sock);
}

void ServeConnection(Engine& e, tagHSCONNECTION& c) {
    HandleRequest(c);
    GracefulClose(c.sock);
    c.sock = -1;
    if (e.accessLog.IsOpen()) e.accessLog.Append(FormatAccessLogLine(c, std::time(nullptr)));
}

std::unique_ptr<tagHSCONNECTION> NewConnection(int sock, uint32_t addr,
                                               const std::string& addrText) {
    auto c = std::make_unique<tagHSCONNECTION>();
    c->Preset();
    c->sock = sock;
    c->addr = addr;
    c->remoteAddr = addrText;
    return c;
}

// A connection already waiting on the listening socket, or null. Failures are left to the
// listener, which reports them.
std::unique_ptr<tagHSCONNECTION> AcceptWaiting(Engine& e) {
    for (;;) {
        uint32_t addr = 0;
        int error = 0;
        int sock = net::Accept(e.listenFd, addr, error);
        if (sock < 0) return nullptr;
        const std::string addrText = net::AddressText(addr);
        if (IsClientAllowed(addrText, ServerConfig)) return NewConnection(sock, addr, addrText);
        net::Close(sock);
        LogString("Unauthorized Connection Attempt from: " + addrText, LogWarning);
    }
}

// A client thread serves one connection at a time. Starting a thread costs far more than
// a request, so a thread that has finished takes the next waiting connection itself, or waits
// for the listener to hand it one, as long as not too many are waiting already. A connection
// never waits for a busy thread.
void ClientThread(Engine& e) {
    const int maxIdle = GetServerLimits().maxIdleClientThreads;
    std::unique_lock<std::mutex> hold(e.serverLock);
    for (;;) {
        e.work.wait(hold, [&e] { return !e.queue.empty() || e.stopping.load(); });
        if (e.queue.empty()) break;
        std::unique_ptr<tagHSCONNECTION> c = std::move(e.queue.front());
        e.queue.pop_front();
        hold.unlock();
        // One connection ends as the next begins, so the client count stays as it is.
        while (c) {
            ServeConnection(e, *c);
            c = e.stopping.load() ? nullptr : AcceptWaiting(e);
        }
        hold.lock();
        --e.clientCount;
        e.clientsDone.notify_all();
        if (e.idleThreads >= maxIdle || e.stopping.load()) break;
        ++e.idleThreads;
    }
    e.finished.push_back(std::this_thread::get_id());
}

void Serve(Engine& e, int sock, uint32_t addr, const std::string& addrText) {
    auto c = NewConnection(sock, addr, addrText);
    std::unique_lock<std::mutex> hold(e.serverLock);
    ++e.clientCount;
    e.queue.push_back(std::move(c));
    if (e.idleThreads > 0) {
        --e.idleThreads;
        hold.unlock();  // so the thread that wakes does not block on the lock at once
        e.work.notify_one();
        return;
    }
    try {
        std::thread t(ClientThread, std::ref(e));
        const auto id = t.get_id();
        e.clients.emplace(id, std::move(t));
    } catch (const std::system_error&) {
        e.queue.pop_back();
        --e.clientCount;
        net::Close(sock);
        LogText(LogWarning, "Problems Creating Client Thread");
    }
}

void ListenerThread(Engine& e) {
    const ServerLimits& limits = GetServerLimits();
    int lastError = 0;
    while (!e.stopping.load()) {
        bool listenReady = false, woken = false;
        int r = net::WaitEitherReadable(e.listenFd, e.wake->readFd(), limits.acceptBackOffMs * 10,
                                        listenReady, woken);
        ReapFinished(e);
        if (woken || e.stopping.load()) break;
        if (r <= 0 || !listenReady) continue;

        // Take every connection that is waiting before polling again.
        for (;;) {
            uint32_t addr = 0;
            int error = 0;
            int sock = net::Accept(e.listenFd, addr, error);
            if (sock < 0) {
                if (net::IsWouldBlock(error)) break;
                // Only stopping ends the listener; a failure is logged once until accepts work
                // again.
                if (error != EINTR && error != ECONNABORTED && error != lastError) {
                    LogString(std::string("Error on Accept: ") + std::strerror(error), LogWarning);
                    lastError = error;
                }
                if (net::AcceptNeedsBackOff(error) || !net::IsTransientAcceptError(error)) {
                    std::this_thread::sleep_for(std::chrono::milliseconds(limits.acceptBackOffMs));
                    break;
                }
                continue;
            }
            lastError = 0;
            const std::string addrText = net::AddressText(addr);
            if (!IsClientAllowed(addrText, ServerConfig)) {
                net::Close(sock);
                LogString("Unauthorized Connection Attempt from: " + addrText, LogWarning);
                continue;
            }
            Serve(e, sock, addr, addrText);
        }
    }
}

int InitWebServer(Engine& e) {
    e.running = false;
    e.stopping = false;
    e.clientCount = 0;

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
    if (e.wake) e.wake->Wake();
    if (e.listener.joinable()) e.listener.join();

    std::map<std::thread::id, std::thread> clients;
    {
        std::unique_lock<std::mutex> hold(e.serverLock);
        e.work.notify_all();
        const bool done = e.clientsDone.wait_for(
            hold, std::chrono::milliseconds(limits.stopStepMs * limits.stopSteps),
            [&e] { return e.clientCount <= 0; });
        if (!done) {
            hold.unlock();
            LogText(LogWarning, "Some client threads were left running");
            hold.lock();
        }
        e.work.notify_all();
        clients.swap(e.clients);
        e.finished.clear();
        e.idleThreads = 0;
    }
    // Every client wait is bounded, so these joins end.
    for (auto& [id, t] : clients) t.join();
    // Closed only now: client threads take waiting connections from it until they stop.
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

}  // namespace lum
