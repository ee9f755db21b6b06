// Helpers the benchmarks share: a clock, a timed shell command, a median and a loopback GET.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

namespace lum::bench {

inline double Now() {
    return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

// Runs a peer's command line (ours, fixed by the benchmark) and returns its wall time; a
// failing command is reported but still timed, so one bad run does not hide the others.
inline double RunSeconds(const std::string& command) {
    const double start = Now();
    const int status = std::system(command.c_str());
    const double seconds = Now() - start;
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0)
        std::fprintf(stderr, "warning: exit status %d from: %s\n", status, command.c_str());
    return seconds;
}

inline double Median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

// The whole answer of one HTTP/1.0 GET on 127.0.0.1; head holds further head lines, each ending
// in "\r\n". Empty when the connection fails.
inline std::string FetchLocal(int port, const std::string& target, const std::string& head = "") {
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    std::string answer;
    if (connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0) {
        const std::string request = "GET " + target + " HTTP/1.0\r\n" + head + "\r\n";
        if (send(fd, request.data(), request.size(), MSG_NOSIGNAL) ==
            static_cast<ssize_t>(request.size())) {
            char buffer[65536];
            ssize_t n;
            while ((n = recv(fd, buffer, sizeof buffer, 0)) > 0) answer.append(buffer, n);
        }
    }
    close(fd);
    return answer;
}

}  // namespace lum::bench
