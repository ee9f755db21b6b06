// A small HTTP client for the tests and benchmarks: one request over 127.0.0.1, the whole answer
// back, or the pieces of an exchange (connect, send, read to the end).
#pragma once

#include <string>
#include <vector>

namespace lum::test {

struct HttpReply {
    std::string raw;
    std::string statusLine;
    std::vector<std::string> headers;  // in wire order
    std::string body;

    // The value of the first header of that name (case-insensitive); empty when none.
    std::string Header(const std::string& name) const;
};

// Connects to 127.0.0.1:port; -1 on failure. receiveBuffer > 0 shrinks the socket's buffer.
int ConnectLocal(int port, int receiveBuffer = 0);
// Sends the request bytes and reads until the server closes (at most timeoutMs).
HttpReply Exchange(int port, const std::string& request, int timeoutMs = 5000);
HttpReply ParseReply(const std::string& raw);
bool SendAll(int fd, const std::string& bytes);
// Reads until end of stream or timeoutMs without a byte.
std::string ReadAll(int fd, int timeoutMs);

}  // namespace lum::test
