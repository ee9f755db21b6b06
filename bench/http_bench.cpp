// HTTP benchmark: the web server against nginx (one worker, access log on) serving the same
// 10 KB and 1 MB files to wrk with "Connection: close"; prints requests per second, the ratio
// to nginx, errors, and the server's peak RSS and thread count under load.
//
//   http_bench WORKDIR [SECONDS] [CONNECTIONS]   run the comparison (needs nginx and wrk)
//   http_bench serve FOLDER                      bench-only server: loads FOLDER/lumora.cfg
//                                                and mimes.dat, serves FOLDER/www until SIGTERM
#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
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
#include "server/engine.h"

namespace fs = std::filesystem;

namespace {

int Serve(const std::string& folder) {
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGTERM);
    sigaddset(&set, SIGINT);
    pthread_sigmask(SIG_BLOCK, &set, nullptr);  // before any thread, so only sigwait sees them
    if (chdir(folder.c_str()) != 0) return 1;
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
        int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(static_cast<uint16_t>(port));
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        bool ok = connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
        close(fd);
        if (ok) return true;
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
    long socketErrors = 0;
    long non2xx = 0;
    long requests = 0;
    std::string raw;
};

WrkResult RunWrk(int port, const std::string& file, int seconds, int connections) {
    std::string cmd = "wrk -t4 -c" + std::to_string(connections) + " -d" + std::to_string(seconds) +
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

// Samples the process's peak RSS (VmHWM, kB) and its largest thread count until stopped.
struct Sampler {
    pid_t pid;
    std::atomic<bool> stop{false};
    long peakKb = 0;
    long maxThreads = 0;
    std::thread thread;

    void Start() {
        thread = std::thread([this] {
            while (!stop) {
                std::ifstream in("/proc/" + std::to_string(pid) + "/status");
                std::string line;
                while (std::getline(in, line)) {
                    if (line.rfind("VmHWM:", 0) == 0)
                        peakKb = std::max(peakKb, std::stol(line.substr(6)));
                    if (line.rfind("Threads:", 0) == 0)
                        maxThreads = std::max(maxThreads, std::stol(line.substr(8)));
                }
                std::this_thread::sleep_for(std::chrono::milliseconds(50));
            }
        });
    }
    void Finish() {
        stop = true;
        thread.join();
    }
};

}  // namespace

int main(int argc, char** argv) {
    if (argc >= 3 && std::string(argv[1]) == "serve") return Serve(argv[2]);
    if (argc < 2) {
        std::fprintf(stderr, "usage: %s WORKDIR [SECONDS] [CONNECTIONS]\n", argv[0]);
        return 2;
    }
    const fs::path work = fs::absolute(argv[1]);
    const int seconds = argc > 2 ? std::atoi(argv[2]) : 10;
    const int connections = argc > 3 ? std::atoi(argv[3]) : 64;
    const int ourPort = 18080, nginxPort = 18081;

    fs::remove_all(work);
    fs::create_directories(work / "www");
    fs::create_directories(work / "logs");
    std::ofstream(work / "www" / "10k.bin", std::ios::binary) << std::string(10 * 1024, 'x');
    std::ofstream(work / "www" / "1m.bin", std::ios::binary) << std::string(1024 * 1024, 'y');
    std::ofstream(work / "lumora.cfg")
        << "serverport " << ourPort << "\nservermaxperclient 100000\nserverlog " << (work / "access.log").string() << "\n";
    std::ofstream(work / "mimes.dat") << "bin application/octet-stream\nhtml text/html\n";
    std::ofstream(work / "nginx.conf")
        << "worker_processes 1;\nuser root root;\ndaemon off;\npid "
        << (work / "nginx.pid").string() << ";\nerror_log " << (work / "nginx-error.log").string()
        << ";\nevents { worker_connections 4096; }\nhttp {\n  access_log "
        << (work / "nginx-access.log").string() << ";\n  client_body_temp_path "
        << (work / "tmp").string() << ";\n  proxy_temp_path " << (work / "tmp").string()
        << ";\n  fastcgi_temp_path " << (work / "tmp").string() << ";\n  uwsgi_temp_path "
        << (work / "tmp").string() << ";\n  scgi_temp_path " << (work / "tmp").string()
        << ";\n  sendfile on;\n  server {\n    listen 127.0.0.1:" << nginxPort << ";\n    root "
        << (work / "www").string() << ";\n  }\n}\n";

    const std::string self = fs::canonical("/proc/self/exe").string();
    pid_t ours = Spawn({self, "serve", work.string()}, (work / "server.out").string());
    pid_t nginx = Spawn({"nginx", "-c", (work / "nginx.conf").string(), "-p", work.string()},
                        (work / "nginx.out").string());
    if (!WaitForPort(ourPort) || !WaitForPort(nginxPort)) {
        std::fprintf(stderr, "a server did not start; see %s\n", work.c_str());
        Stop(ours);
        Stop(nginx);
        return 1;
    }

    std::printf("%d s, %d connections, wrk -t4, \"Connection: close\"\n", seconds, connections);
    std::printf("%-8s %12s %12s %7s %14s %14s %10s %8s\n", "file", "ours req/s", "nginx req/s",
                "ratio", "ours errors", "nginx errors", "peak RSS", "threads");
    int failed = 0;
    for (const char* file : {"10k.bin", "1m.bin"}) {
        Sampler sampler{ours};
        sampler.Start();
        WrkResult a = RunWrk(ourPort, file, seconds, connections);
        sampler.Finish();
        WrkResult b = RunWrk(nginxPort, file, seconds, connections);
        const double ratio = b.rps > 0 ? a.rps / b.rps : 0;
        std::printf("%-8s %12.0f %12.0f %7.2f %7ld/%-6ld %7ld/%-6ld %7ld MB %8ld\n", file, a.rps,
                    b.rps, ratio, a.socketErrors, a.non2xx, b.socketErrors, b.non2xx,
                    sampler.peakKb / 1024, sampler.maxThreads);
        if (a.requests == 0) std::fprintf(stderr, "%s\n", a.raw.c_str());
        if (a.socketErrors || a.non2xx) ++failed;
    }
    std::printf("(errors: socket errors/non-2xx responses)\n");
    Stop(ours);
    Stop(nginx);
    return failed ? 1 : 0;
}
