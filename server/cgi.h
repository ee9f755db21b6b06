// CGI/1.1 programs: the environment a program is given, the reading of the head it prints,
// and one run that feeds it the request body and relays its output through the server.
#pragma once

#include <chrono>
#include <cstdint>
#include <cstddef>
#include <functional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "platform/spawn.h"

namespace lum {

// Limits of a CGI run, in one place; CgiLimits lets tests inject their own.
inline constexpr std::size_t kCgiMaxHead = 64 * 1024;
inline constexpr int kCgiDefaultTimeoutSeconds = 60;
inline constexpr std::chrono::milliseconds kCgiExitGrace{1000};

// Answers a CGI run may give besides 200 and 302; the server's status table needs their texts
// ("500 Server Error", "502 Bad Gateway", "504 Gateway Timeout").
inline constexpr int kCgiStartFailed = 500;
inline constexpr int kCgiHeadTooLong = 502;
inline constexpr int kCgiTimedOut = 504;
// The request body ended before its Content-Length (the client stopped sending or went away).
inline constexpr int kCgiBodyIncomplete = 400;

// What a run needs to know of the request; the server fills it from its connection record.
struct CgiRequest {
    std::string filePath;     // the program file
    std::string interpreter;  // the MIME type without its '!'
    std::string workDir;      // the child's current folder; empty: the program file's folder
    bool included = false;    // inside a server-parsed page: output goes into the page, no head
    std::string method;
    // The body bytes that came with the head; the rest is read through CgiCallbacks while the
    // program runs. A POST program gets exactly contentLength bytes, nothing else does.
    std::string body;
    int64_t contentLength = 0;
    std::string user;
    std::string cookie;
    std::string dirKey;       // key of the request's virtual directory ("/cgi/")
    std::string dirPathName;  // its folder
    std::string remoteAddr;
    std::string remoteHost;
    std::string urlPath;  // decoded and canonical, without the query
    std::string query;
    std::string scriptPath;
    std::string extraPath;
    std::string translatedPath;
    // The request headers passed on, as variable name and value, in header order.
    std::vector<std::pair<std::string, std::string>> cgiVars;
};

// An environment with one entry per name, in the order names first appeared; setting a name
// again replaces its value where it stands.
class CgiEnvironment {
public:
    void Set(std::string_view name, std::string_view value);
    const std::string* Find(std::string_view name) const;
    // The entries in order, as the spawner takes them.
    const SpawnEnvironment& Entries() const { return entries_; }
    std::size_t Size() const { return entries_.size(); }

private:
    SpawnEnvironment entries_;
    std::unordered_map<std::string, std::size_t> index_;
};

// Builds the environment of a run: the serverenv variables (or, when there are none, the
// process environment given), then the request's and the server's CGI variables. Header
// entries whose name is not a variable name or whose value holds a control byte other than
// HTAB are left out. CONTENT_LENGTH is the number of body bytes the program gets (POST only).
CgiEnvironment BuildCgiEnvironment(const CgiRequest& request,
                                   const char* const* processEnvironment);

// The program's head as response header entries: lower-case name and the whole line, one entry
// per name (a later line replaces an earlier one), except that every Set-Cookie line is kept,
// joined by CR LF into the one "set-cookie" entry.
struct CgiHead {
    std::vector<std::pair<std::string, std::string>> headers;
    bool hasContentType = false;
    bool hasLocation = false;
};
CgiHead ParseCgiHead(std::string_view head);

// Finds where the program's head ends in its output as it arrives: CRs are dropped and two
// line feeds in a row end the head. Bytes after the head are left to the caller.
class CgiHeadReader {
public:
    explicit CgiHeadReader(std::size_t maxHead = kCgiMaxHead) : maxHead_(maxHead) {}
    // Takes bytes of output; returns how many belong to the head (all of them until Done).
    std::size_t Feed(const char* data, std::size_t size);
    bool Done() const { return done_; }
    // More than maxHead bytes came without the end of the head.
    bool TooLong() const { return tooLong_; }
    const std::string& Head() const { return head_; }

private:
    std::size_t maxHead_;
    std::size_t taken_ = 0;
    std::string head_;
    bool lastWasLineFeed_ = false;
    bool done_ = false;
    bool tooLong_ = false;
};

// The server's side of one run.
struct CgiCallbacks {
    // Plain mode only: sends the response head with the status (200, 302, or one of the kCgi
    // codes above, then with an empty head) and the program's header entries, which go into the
    // response head's lines replacing any of the same name. The answer carries no length, no
    // modification time and no content type of the server's own.
    std::function<void(int status, const CgiHead& head)> sendHead;
    // Sends output to the client (also in included mode); false when the client is gone.
    std::function<bool(const char* data, std::size_t size)> sendBody;
    // The client's connection, watched while the program runs so that a client who hangs up
    // ends a silent program too; -1 for none.
    int clientFd = -1;
    // Reads more of a POST body (see PumpInput::read) when bodyFd polls readable; without it
    // the body is only what CgiRequest::body holds.
    std::function<long(char* data, std::size_t size, int& error)> receiveBody;
    int bodyFd = -1;
    // Longest wait for more of the body; zero or less is no limit.
    std::chrono::milliseconds bodyWait{0};
};

struct CgiLimits {
    std::chrono::milliseconds idle{kCgiDefaultTimeoutSeconds * 1000};
    std::size_t maxHead = kCgiMaxHead;
    std::chrono::milliseconds exitGrace = kCgiExitGrace;
};
// The limits of the configuration: idle time from "cgitimeout" (seconds; 0 or less: 60).
CgiLimits ConfiguredCgiLimits();

// Runs the program on its file and relays its output. Returns 1 when the program ran (whatever
// it produced), 0 when it could not be started (plain mode then answers 500). The child is
// always reaped before this returns; a child that is killed takes its process group with it.
int RunCgi(const CgiRequest& request, const CgiCallbacks& callbacks,
           const CgiLimits& limits = ConfiguredCgiLimits());

}  // namespace lum
