// The test HTTP client.
#include "tests/support/http_client.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>

#include "core/text.h"

namespace lum::test {

std::string HttpReply::Header(const std::string& name) const {
    for (const auto& h : headers) {
        size_t colon = h.find(':');
        if (colon != std::string::npos && CompareNoCase(h.substr(0, colon), name) == 0) {
            size_t v = colon + 1;
            while (v < h.size() && h[v] == ' ') ++v;
            return h.substr(v);
        }
    }
    return std::string();
}

int ConnectLocal(int port, int receiveBuffer) {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return -1;
    // Set before connect, so the smaller buffer holds from the connection's start. A failure to
    // set it is not reported.
    if (receiveBuffer > 0)
        ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &receiveBuffer, sizeof receiveBuffer);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<uint16_t>(port));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

bool SendAll(int fd, const std::string& bytes) {
    size_t done = 0;
    while (done < bytes.size()) {
        // MSG_NOSIGNAL makes a write to a peer that has closed return an error instead of raising
        // a SIGPIPE that would end the test process. Short sends go round the loop.
        ssize_t n = ::send(fd, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
        if (n <= 0) return false;
        done += static_cast<size_t>(n);
    }
    return true;
}

std::string ReadAll(int fd, int timeoutMs) {
    std::string out;
    // Counted as time without a byte: a large answer on a loaded machine is not cut short.
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    char buffer[65536];
    for (;;) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                        deadline - std::chrono::steady_clock::now())
                        .count();
        if (left <= 0) break;
        pollfd p{fd, POLLIN, 0};
        // A poll timeout or error ends the read with whatever has arrived so far. The caller gets
        // no error.
        if (::poll(&p, 1, static_cast<int>(left)) <= 0) break;
        ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
        if (n <= 0) break;
        out.append(buffer, static_cast<size_t>(n));
        deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    }
    return out;
}

HttpReply ParseReply(const std::string& raw) {
    HttpReply reply;
    reply.raw = raw;
    // Without a blank line the whole reply counts as head, and body stays empty.
    size_t end = raw.find("\r\n\r\n");
    std::string head = raw.substr(0, end);
    if (end != std::string::npos) reply.body = raw.substr(end + 4);
    size_t at = 0;
    bool first = true;
    // The <= bound also takes a last line that has no CRLF. For "HTTP/1.1 200 OK\r\nA: b" the
    // first pass sets the status line and the second adds "A: b". Empty lines after the first are
    // dropped.
    while (at <= head.size()) {
        size_t eol = head.find("\r\n", at);
        if (eol == std::string::npos) eol = head.size();
        std::string line = head.substr(at, eol - at);
        if (first)
            reply.statusLine = line;
        else if (!line.empty())
            reply.headers.push_back(line);
        first = false;
        at = eol + 2;
    }
    return reply;
}

HttpReply Exchange(int port, const std::string& request, int timeoutMs) {
    int fd = ConnectLocal(port);
    if (fd < 0) return HttpReply{};
    // Half-closing the write side tells the server the request is complete, while the reply can
    // still be read. A failed send still goes on to read.
    SendAll(fd, request);
    ::shutdown(fd, SHUT_WR);
    std::string raw = ReadAll(fd, timeoutMs);
    ::close(fd);
    return ParseReply(raw);
}

}  // namespace lum::test
