// The connection record that carries one request from accept to close, and the ordered map
// of response header lines.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/collections.h"
#include "core/version.h"
#include "core/web.h"
#include "server/limits.h"
#include "server/photo_folders.h"

namespace lum {

// Response header lines by lower-case name. Lines go out in a fixed order that depends only on
// the names: by bucket (a 17-bucket hash of the name), most recently added first within one
// bucket. Replacing a line keeps its place.
class ResponseHeaders {
public:
    void Set(std::string_view name, std::string_view line);
    void Remove(std::string_view name);
    const std::string* Find(std::string_view name) const;
    void Clear() { entries_.clear(); }
    size_t size() const { return entries_.size(); }

    struct Entry {
        std::string name;
        std::string line;
        uint64_t added = 0;
    };
    // The entries in wire order.
    std::vector<const Entry*> Ordered() const;

private:
    static unsigned Bucket(std::string_view name);
    std::vector<Entry> entries_;
    uint64_t next_ = 0;
};

inline constexpr const char* kServerVersion = kVersion;

struct tagHSCONNECTION {
    int sock = -1;
    uint32_t addr = 0;  // IPv4, network order
    tagHSFILESTAT stat;
    std::string header;  // the head as received, CRs removed, ending in two line feeds
    std::string remoteHost;
    std::string remoteAddr;
    std::string requestLine;
    std::string method;
    std::string urlPath;
    std::string referer;
    std::string userAgent;
    std::string relPath;
    std::string extraPath;
    std::string scriptPath;
    std::string translatedPath;
    std::string query;
    std::string targetHost;  // the host of a target sent as an absolute URL; empty for a path
    std::string filePath;
    std::string location;
    std::string contentType;
    int parsed = 0;
    std::string cookie;  // all Cookie headers, joined with "; "
    std::string authorization;
    std::string user;
    int64_t contentLength = 0;
    int64_t sendLength = 0;
    int64_t lastModified = 0;  // seconds since 1970, UTC; 0 for none
    int statusCode = 0;
    int64_t bytesSent = 0;
    std::string interpreter;
    // Where the file or folder found lies among the guarded folders, and whether the walk
    // to it passed no link (so that its place is known without asking for its real path).
    GuardedPlace place;
    bool placeSure = true;
    // The head comes from a CGI program, which keeps its own head lines.
    bool programHead = false;
    // The request headers passed to CGI programs, as variable name and value, in header order.
    std::vector<std::pair<std::string, std::string>> cgiVars;
    std::string dir = "/";
    ResponseHeaders respHeaders;
    std::vector<char> ioBuffer = std::vector<char>(kIoBufferSize);

    // A HEAD request: SendData lets the response head through and drops everything after it,
    // so every kind of answer goes out as the head a GET would get. headMatched counts the
    // bytes of the head's closing CR LF CR LF seen so far; 4 once the head is out.
    bool headOnly = false;
    int headMatched = 0;
    // Likewise for the bytes that went out, so that bytesSent counts what followed the head.
    int sentHeadMatched = 0;

    // Set by the engine when its event loop can take over sending the rest of a file.
    bool canHandOff = false;
    // The rest of a file left for the event loop when the socket was full (restFile -1: none):
    // the descriptor belongs to this record's owner, who sends from restOffset and closes it.
    int restFile = -1;
    int64_t restOffset = 0;
    int64_t restLength = 0;
    // Bytes of the head and first block the socket did not take yet, sent before the file;
    // the first restHeadBytes of them are head, not counted in bytesSent.
    std::string restPrefix;
    int64_t restHeadBytes = 0;

    // Bytes read after the head that belong to the body. The rest of a body is read only by a
    // CGI program's run, as the program takes it.
    std::string pending;

    // The presets every record gets before its client thread starts.
    void Preset();
};

}  // namespace lum
