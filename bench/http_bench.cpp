// HTTP benchmark: the web server against nginx with one worker and with "auto" workers (access
// logs on), on the same run:
//   - 10,000 idle connections: threads, RSS and a fresh request's latency while they are held;
//   - 2,000 clients reading a 16 KB file at 1 KB/s: how many got every byte, and how long it took;
//   - 2,000 clients reading a 200 MB file at 1 KB/s for 35 s: the bytes delivered, a fresh
//     request's time beside them and the server's threads;
//   - throughput with wrk ("Connection: close") at 1, 64 and 512 connections for 1 KB, 10 KB,
//     1 MB and 20 MB files: requests per second, the ratio to nginx with one worker, p99 latency.
//
//   http_bench WORKDIR [SECONDS [PARTS [POOLS]]]  run the comparison (needs nginx and wrk);
//                                                PARTS: any of idle,slow,large,small,big
//                                                (default all; small: 1 KB and 10 KB rows,
//                                                big: 1 MB and 20 MB rows); POOLS: the
//                                                servermaxthreads of each instance of ours
//                                                (comma list, default the built-in default;
//                                                N@PROGRAM runs that instance from another
//                                                build's http_bench, "other" in the tables,
//                                                to compare two builds in one run)
//   http_bench serve FOLDER                      bench-only server: loads FOLDER/lumora.cfg
//                                                and mimes.dat, serves FOLDER/www until SIGTERM
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "core/config.h"
#include "core/datafiles.h"
#include "platform/net.h"
#include "server/engine.h"
#include "tests/support/http_client.h"

namespace fs = std::filesystem;

namespace {

int Serve(const std::string& folder) {
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGTERM);
    sigaddset(&set, SIGINT);
    pthread_sigmask(SIG_BLOCK, &set, nullptr);  // before any thread, so only sigwait sees them
    if (chdir(folder.c_str()) != 0) return 1;
    lum::net::RaiseDescriptorLimit();
    lum::LoadConfiguration();
    lum::LoadMimes();
    auto& root = lum::RulesByDir["/"];
    root.dir = "/";
    root.execute = 0;
    root.indexOptions = 1;
    root.indexPages.push_back("index.html");
    root.pathName = (fs::path(folder) / "www").string();
    if (lum::StartWebServer() != 0) return 3;
    int sig = 0;
    sigwait(&set, &sig);
    lum::StopWebServer();
    return 0;
}

bool WaitForPort(int port) {
    for (int i = 0; i < 100; ++i) {
        const int fd = lum::test::ConnectLocal(port);
        if (fd >= 0) {
            close(fd);
            return true;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return false;
}

pid_t Spawn(const std::vector<std::string>& args, const std::string& logPath) {
    pid_t pid = fork();
    if (pid == 0) {
        FILE* log = std::fopen(logPath.c_str(), "w");
        if (log) {
            dup2(fileno(log), 1);
            dup2(fileno(log), 2);
        }
        std::vector<char*> argv;
        for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
        argv.push_back(nullptr);
        execvp(argv[0], argv.data());
        _exit(127);
    }
    return pid;
}

void Stop(pid_t pid) {
    if (pid <= 0) return;
    kill(pid, SIGTERM);
    int status = 0;
    waitpid(pid, &status, 0);
}

struct WrkResult {
    double rps = 0;
    double p99Ms = 0;
    long socketErrors = 0;
    long non2xx = 0;
    long requests = 0;
    std::string raw;
};

WrkResult RunWrk(int port, const std::string& file, int seconds, int connections) {
    const int threads = connections < 4 ? connections : 4;
    std::string cmd = "wrk --latency --timeout 30s -t" + std::to_string(threads) + " -c" +
                      std::to_string(connections) + " -d" + std::to_string(seconds) +
                      "s -H 'Connection: close' http://127.0.0.1:" + std::to_string(port) + "/" +
                      file + " 2>&1";
    WrkResult r;
    FILE* p = popen(cmd.c_str(), "r");
    if (!p) return r;
    char buf[4096];
    while (size_t n = fread(buf, 1, sizeof buf, p)) r.raw.append(buf, n);
    pclose(p);
    std::smatch m;
    if (std::regex_search(r.raw, m, std::regex(R"(Requests/sec:\s+([\d.]+))")))
        r.rps = std::stod(m[1]);
    if (std::regex_search(r.raw, m, std::regex(R"(99%\s+([\d.]+)(us|ms|s))"))) {
        const double unit = m[2] == "us" ? 0.001 : m[2] == "ms" ? 1.0 : 1000.0;
        r.p99Ms = std::stod(m[1]) * unit;
    }
    if (std::regex_search(r.raw, m, std::regex(R"((\d+) requests in)")))
        r.requests = std::stol(m[1]);
    if (std::regex_search(r.raw, m, std::regex(R"(Non-2xx or 3xx responses: (\d+))")))
        r.non2xx = std::stol(m[1]);
    if (std::regex_search(
            r.raw, m,
            std::regex(R"(Socket errors: connect (\d+), read (\d+), write (\d+), timeout (\d+))")))
        r.socketErrors = std::stol(m[1]) + std::stol(m[2]) + std::stol(m[3]) + std::stol(m[4]);
    return r;
}

// A slow reader's connection: a 1 KB receive buffer, request sent; -1 when it failed.
int SlowReader(int port, const std::string& request) {
    const int fd = lum::test::ConnectLocal(port, 1024);
    if (fd >= 0 && !lum::test::SendAll(fd, request)) {
        close(fd);
        return -1;
    }
    return fd;
}

// Threads and resident memory (kB) of a process and its children (nginx's workers).
void TreeUsage(pid_t root, long& threads, long& rssKb) {
    threads = 0;
    rssKb = 0;
    for (const auto& entry : fs::directory_iterator("/proc")) {
        const std::string name = entry.path().filename().string();
        if (name.empty() || !std::isdigit(static_cast<unsigned char>(name[0]))) continue;
        std::ifstream in(entry.path() / "status");
        std::string line;
        long pid = std::stol(name), ppid = -1, t = 0, rss = 0;
        while (std::getline(in, line)) {
            if (line.rfind("PPid:", 0) == 0) ppid = std::stol(line.substr(5));
            if (line.rfind("Threads:", 0) == 0) t = std::stol(line.substr(8));
            if (line.rfind("VmRSS:", 0) == 0) rss = std::stol(line.substr(6));
        }
        if (pid == root || ppid == root) {
            threads += t;
            rssKb += rss;
        }
    }
}

// One GET; milliseconds until the whole answer arrived (-1 when none came).
double TimedGet(int port, const std::string& target) {
    const auto start = std::chrono::steady_clock::now();
    int fd = lum::test::ConnectLocal(port);
    if (fd < 0) return -1;
    const std::string request = "GET " + target + " HTTP/1.0\r\n\r\n";
    if (send(fd, request.data(), request.size(), MSG_NOSIGNAL) < 0) {
        close(fd);
        return -1;
    }
    char buf[65536];
    std::string got;
    pollfd p{fd, POLLIN, 0};
    while (poll(&p, 1, 10000) > 0) {
        ssize_t n = recv(fd, buf, sizeof buf, 0);
        if (n <= 0) break;
        got.append(buf, static_cast<size_t>(n));
    }
    close(fd);
    if (got.rfind("HTTP/1.", 0) != 0 || got.find(" 200 ") == std::string::npos) return -1;
    return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start)
        .count();
}

struct IdleResult {
    int held = 0;
    long threads = 0, rssKb = 0;
    double freshMs = -1;
};

// Holds idle connections (no byte sent), then measures the server and one fresh request.
IdleResult RunIdle(pid_t server, int port, int count) {
    IdleResult r;
    std::vector<int> fds;
    fds.reserve(static_cast<size_t>(count));
    for (int i = 0; i < count; ++i) {
        int fd = lum::test::ConnectLocal(port);
        if (fd < 0) break;
        fds.push_back(fd);
    }
    r.held = static_cast<int>(fds.size());
    std::this_thread::sleep_for(std::chrono::seconds(1));
    TreeUsage(server, r.threads, r.rssKb);
    // The best of three, so one scheduling hiccup on a busy machine does not decide.
    for (int i = 0; i < 3; ++i) {
        const double ms = TimedGet(port, "/1k.bin");
        if (ms >= 0 && (r.freshMs < 0 || ms < r.freshMs)) r.freshMs = ms;
    }
    for (int fd : fds) close(fd);
    std::this_thread::sleep_for(std::chrono::seconds(1));
    return r;
}

struct SlowResult {
    int complete = 0;
    int clients = 0;
    double seconds = 0;
    long peakThreads = 0;
};

// Clients that each read one file at about 1 KB/s (100 bytes every 100 ms) from a small
// receive buffer; a client is complete when the whole body (the length its head gave) arrived.
SlowResult RunSlow(pid_t server, int port, int clients, int limitSeconds) {
    struct Client {
        int fd = -1;
        std::string got;
        bool done = false;
    };
    SlowResult r;
    r.clients = clients;
    std::vector<Client> all(static_cast<size_t>(clients));
    const std::string request = "GET /16k.bin HTTP/1.0\r\n\r\n";
    for (auto& c : all) {
        c.fd = SlowReader(port, request);
        c.done = c.fd < 0;
    }
    const auto start = std::chrono::steady_clock::now();
    const auto end = start + std::chrono::seconds(limitSeconds);
    int open = clients;
    while (open > 0 && std::chrono::steady_clock::now() < end) {
        long threads = 0, rss = 0;
        TreeUsage(server, threads, rss);
        r.peakThreads = std::max(r.peakThreads, threads);
        open = 0;
        for (auto& c : all) {
            if (c.done) continue;
            char buf[100];
            ssize_t n = recv(c.fd, buf, sizeof buf, MSG_DONTWAIT);
            if (n > 0) c.got.append(buf, static_cast<size_t>(n));
            if (n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK)) {
                c.done = true;
                close(c.fd);
                c.fd = -1;
                const size_t body = c.got.find("\r\n\r\n");
                if (body != std::string::npos && c.got.find(" 200 ") != std::string::npos &&
                    c.got.size() - body - 4 == 16 * 1024)
                    ++r.complete;
                continue;
            }
            ++open;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    r.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    for (auto& c : all)
        if (c.fd >= 0) close(c.fd);
    std::this_thread::sleep_for(std::chrono::seconds(1));
    return r;
}

struct LargeResult {
    int clients = 0;
    double megabytes = 0;  // bytes delivered to all readers
    int started = 0;       // readers that got a head
    double freshMs = -1;   // median of three fresh 1 KB GETs made beside them
    long peakThreads = 0;
};

// Clients that each ask for the 200 MB file and read it at about 1 KB/s (100 bytes every
// 100 ms from a 1 KB receive buffer) for limitSeconds; three fresh GETs of 1 KB are made
// beside them once they all wait.
LargeResult RunLarge(pid_t server, int port, int clients, int limitSeconds) {
    LargeResult r;
    r.clients = clients;
    std::vector<int> fds;
    std::vector<int64_t> got(static_cast<size_t>(clients), 0);
    std::vector<bool> head(static_cast<size_t>(clients), false);
    const std::string request = "GET /200m.bin HTTP/1.0\r\n\r\n";
    for (int i = 0; i < clients; ++i) fds.push_back(SlowReader(port, request));
    const auto start = std::chrono::steady_clock::now();
    const auto end = start + std::chrono::seconds(limitSeconds);
    std::vector<double> fresh;
    std::thread asker([&] {
        // Once every reader has had time to start its answer.
        std::this_thread::sleep_for(std::chrono::seconds(std::min(10, limitSeconds / 2)));
        for (int i = 0; i < 3; ++i) {
            fresh.push_back(TimedGet(port, "/1k.bin"));
            std::this_thread::sleep_for(std::chrono::seconds(1));
        }
    });
    while (std::chrono::steady_clock::now() < end) {
        long threads = 0, rss = 0;
        TreeUsage(server, threads, rss);
        r.peakThreads = std::max(r.peakThreads, threads);
        for (int i = 0; i < clients; ++i) {
            if (fds[i] < 0) continue;
            char buf[100];
            const ssize_t n = recv(fds[i], buf, sizeof buf, MSG_DONTWAIT);
            if (n > 0) {
                got[i] += n;
                head[i] = true;
            } else if (n == 0 || (errno != EAGAIN && errno != EWOULDBLOCK)) {
                close(fds[i]);
                fds[i] = -1;
            }
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    asker.join();
    for (int i = 0; i < clients; ++i) {
        r.megabytes += static_cast<double>(got[i]) / 1e6;
        if (head[i]) ++r.started;
        if (fds[i] >= 0) close(fds[i]);
    }
    bool anyFailed = false;
    for (double ms : fresh) anyFailed |= ms < 0;
    std::sort(fresh.begin(), fresh.end());
    r.freshMs = anyFailed || fresh.empty() ? -1 : fresh[fresh.size() / 2];
    std::this_thread::sleep_for(std::chrono::seconds(2));
    return r;
}

std::string NginxConfig(const fs::path& work, const std::string& name, const std::string& workers,
                        int port) {
    const std::string tmp = (work / "tmp").string();
    std::ostringstream c;
    c << "worker_processes " << workers << ";\nworker_rlimit_nofile 40000;\nuser root root;\n"
      << "daemon off;\npid " << (work / (name + ".pid")).string() << ";\nerror_log "
      << (work / (name + "-error.log")).string()
      << ";\nevents { worker_connections 20000; }\nhttp {\n  access_log "
      << (work / (name + "-access.log")).string() << ";\n  client_body_temp_path " << tmp
      << ";\n  proxy_temp_path " << tmp << ";\n  fastcgi_temp_path " << tmp
      << ";\n  uwsgi_temp_path " << tmp << ";\n  scgi_temp_path " << tmp
      << ";\n  sendfile on;\n  server {\n    listen 127.0.0.1:" << port << ";\n    root "
      << (work / "www").string() << ";\n  }\n}\n";
    return c.str();
}

}  // namespace

int main(int argc, char** argv) {
    if (argc >= 3 && std::string(argv[1]) == "serve") return Serve(argv[2]);
    if (argc < 2) {
        std::fprintf(stderr, "usage: %s WORKDIR [SECONDS]\n", argv[0]);
        return 2;
    }
    const fs::path work = fs::absolute(argv[1]);
    const int seconds = argc > 2 ? std::atoi(argv[2]) : 10;
    const std::string parts = argc > 3 ? argv[3] : "idle,slow,large,small,big";
    const auto part = [&parts](const char* name) {
        return ("," + parts + ",").find("," + std::string(name) + ",") != std::string::npos;
    };
    std::vector<int> pools;
    std::vector<std::string> programs;  // "" : this program's own serve mode
    if (argc > 4) {
        std::stringstream list(argv[4]);
        for (std::string item; std::getline(list, item, ',');) {
            const size_t at = item.find('@');
            pools.push_back(std::atoi(item.substr(0, at).c_str()));
            programs.push_back(at == std::string::npos ? std::string() : item.substr(at + 1));
        }
    }
    if (pools.empty()) {
        pools.push_back(0);  // 0: the server's own default
        programs.emplace_back();
    }
    const int ourPort = 18080, nginxPort = 18091, autoPort = 18092;
    lum::net::RaiseDescriptorLimit();  // the idle and slow clients live in this process

    fs::remove_all(work);
    fs::create_directories(work / "www");
    fs::create_directories(work / "logs");
    fs::create_directories(work / "tmp");
    const struct {
        const char* name;
        size_t size;
    } files[] = {{"1k.bin", 1024},
                 {"10k.bin", 10 * 1024},
                 {"1m.bin", 1024 * 1024},
                 {"20m.bin", 20 * 1024 * 1024}};
    for (const auto& f : files)
        std::ofstream(work / "www" / f.name, std::ios::binary) << std::string(f.size, 'x');
    std::ofstream(work / "www" / "16k.bin", std::ios::binary) << std::string(16 * 1024, 's');
    if (part("large")) {
        std::ofstream big(work / "www" / "200m.bin", std::ios::binary);
        const std::string block(1 << 20, 'L');
        for (int i = 0; i < 200; ++i) big << block;
    }
    // Each instance of ours serves the same www from a folder of its own (its own pool size).
    for (size_t i = 0; i < pools.size(); ++i) {
        const fs::path folder = work / ("ours" + std::to_string(i));
        fs::create_directories(folder / "logs");
        fs::create_symlink(work / "www", folder / "www");
        std::ofstream cfg(folder / "lumora.cfg");
        cfg << "serverport " << ourPort + static_cast<int>(i)
            << "\nservermaxperclient 0\nserverlog " << (folder / "access.log").string() << "\n";
        if (pools[i] > 0) cfg << "servermaxthreads " << pools[i] << "\n";
        std::ofstream(folder / "mimes.dat") << "bin application/octet-stream\nhtml text/html\n";
    }
    std::ofstream(work / "nginx1.conf") << NginxConfig(work, "nginx1", "1", nginxPort);
    std::ofstream(work / "nginxauto.conf") << NginxConfig(work, "nginxauto", "auto", autoPort);

    const std::string self = fs::canonical("/proc/self/exe").string();
    struct Server {
        std::string name;
        pid_t pid;
        int port;
    };
    std::vector<Server> servers;
    bool started = true;
    for (size_t i = 0; i < pools.size(); ++i) {
        const fs::path folder = work / ("ours" + std::to_string(i));
        std::string name = programs[i].empty() ? "ours" : "other";
        if (pools[i] > 0) name += " " + std::to_string(pools[i]);
        const std::string program = programs[i].empty() ? self : programs[i];
        servers.push_back({name, Spawn({program, "serve", folder.string()}, (folder / "server.out").string()),
                           ourPort + static_cast<int>(i)});
    }
    pid_t nginx = Spawn({"nginx", "-c", (work / "nginx1.conf").string(), "-p", work.string()},
                        (work / "nginx1.out").string());
    pid_t nginxAuto =
        Spawn({"nginx", "-c", (work / "nginxauto.conf").string(), "-p", work.string()},
              (work / "nginxauto.out").string());
    servers.push_back({"nginx 1", nginx, nginxPort});
    servers.push_back({"nginx auto", nginxAuto, autoPort});
    for (const auto& sv : servers) started = started && WaitForPort(sv.port);
    const auto stopAll = [&servers] {
        for (const auto& sv : servers) Stop(sv.pid);
    };
    if (!started) {
        std::fprintf(stderr, "a server did not start; see %s\n", work.c_str());
        stopAll();
        return 1;
    }
    const size_t nginxAt = pools.size();  // servers[nginxAt] is nginx with one worker

    if (part("idle")) {
    std::printf("10,000 idle connections (nothing sent), then one GET of 1 KB (best of 3)\n");
    std::printf("%-11s %7s %8s %10s %10s\n", "server", "held", "threads", "RSS", "fresh GET");
    for (const auto& sv : servers) {
        const IdleResult r = RunIdle(sv.pid, sv.port, 10000);
        std::printf("%-11s %7d %8ld %7ld MB %7.2f ms\n", sv.name.c_str(), r.held, r.threads,
                    r.rssKb / 1024, r.freshMs);
    }
    std::fflush(stdout);
    }

    if (part("slow")) {
    std::printf("\n2,000 clients reading 16 KB at 1 KB/s (limit 90 s)\n");
    std::printf("%-11s %9s %9s %12s\n", "server", "complete", "seconds", "peak threads");
    for (const auto& sv : servers) {
        const SlowResult r = RunSlow(sv.pid, sv.port, 2000, 90);
        std::printf("%-11s %4d/%-4d %9.1f %12ld\n", sv.name.c_str(), r.complete, r.clients,
                    r.seconds, r.peakThreads);
        std::fflush(stdout);
    }
    }

    if (part("large")) {
        std::printf("\n2,000 clients reading 200 MB at 1 KB/s for 35 s, 3 fresh GETs of 1 KB beside "
                    "them (median)\n");
        std::printf("%-11s %10s %9s %10s %12s\n", "server", "MB", "started", "fresh GET",
                    "peak threads");
        for (const auto& sv : servers) {
            const LargeResult r = RunLarge(sv.pid, sv.port, 2000, 35);
            std::printf("%-11s %10.1f %4d/%-4d %7.1f ms %12ld\n", sv.name.c_str(), r.megabytes,
                        r.started, r.clients, r.freshMs, r.peakThreads);
            std::fflush(stdout);
        }
    }

    std::printf(
        "\nThroughput: %d s per row (20 MB: at least 20 s), wrk -t min(4, connections), "
        "\"Connection: close\"\n",
        seconds);
    std::printf("%-8s %5s %-11s %10s %6s %10s %6s %8s\n", "file", "conns", "server", "req/s",
                "ratio", "p99", "p99 x", "errors");
    int failed = 0;
    for (int connections : {1, 64, 512}) {
        for (const auto& f : files) {
            const bool big = f.size >= 1024 * 1024;
            if (!(big ? part("big") : part("small"))) continue;
            if (big && connections == 1 && !part("small")) continue;
            // A 20 MB answer takes seconds when hundreds share the link: a longer row, or it
            // would count only the few that began early.
            const int rowSeconds = f.size > 1024 * 1024 ? std::max(seconds, 20) : seconds;
            std::vector<WrkResult> r;
            for (const auto& sv : servers) r.push_back(RunWrk(sv.port, f.name, rowSeconds, connections));
            const WrkResult& base = r[nginxAt];
            for (size_t k = 0; k < servers.size(); ++k) {
                const double ratio = base.rps > 0 ? r[k].rps / base.rps : 0;
                const double p99x = base.p99Ms > 0 ? r[k].p99Ms / base.p99Ms : 0;
                const long errors = r[k].socketErrors + r[k].non2xx;
                std::printf("%-8s %5d %-11s %10.0f %6.2f %8.1fms %6.2f %8ld\n", f.name,
                            connections, servers[k].name.c_str(), r[k].rps, ratio, r[k].p99Ms,
                            p99x, errors);
                if (r[k].requests == 0) std::fprintf(stderr, "%s\n", r[k].raw.c_str());
                if (errors && k < nginxAt) ++failed;
            }
            std::fflush(stdout);
        }
    }
    std::printf("(ratio and p99 x: against nginx with one worker; errors: socket errors + "
                "non-2xx answers)\n");
    stopAll();
    return failed ? 1 : 0;
}
