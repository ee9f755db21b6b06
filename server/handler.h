// One request on one connection: read, parse, map to its virtual directory, authenticate,
// then hand it to the first handler that claims it (web application, CGI, listing, file).
#pragma once

#include <string>
#include <string_view>

#include "server/connection.h"

namespace lum {

// How the gathering of a request head ended.
enum class HeadRead {
    Done,       // the head is complete
    TimedOut,   // the head did not arrive in time: no answer
    TooLarge,   // the head passed its size cap: 400
    Truncated,  // the client ended its stream before the end of the head: 400, not run
    Malformed,  // bytes no request head holds (binary data, a TLS hello): 400 at once
    LineTooLong,  // the request line passed its cap: 414 at once
    Nothing,    // the client ended its stream (or failed) without a byte: closed silently
};

// Answers the request whose head (raw, CRs kept, without the bytes after it) was gathered on
// c.sock; bytes read after the head are in c.pending. Reads the body when there is one.
void HandleRequest(tagHSCONNECTION& c, std::string_view raw, HeadRead read);

// Everything after reading: answers a request whose head and body are already in c.
void AnswerRequest(tagHSCONNECTION& c);

// True for a POST that announces a body. Only CGI programs take one; any other answer is
// given without reading it.
inline bool HasRequestBody(const tagHSCONNECTION& c) {
    return c.method == "POST" && c.contentLength > 0;
}

// The key of the longest virtual directory that the path falls in; empty when none.
std::string FindServerDir(const std::string& urlPath);

}  // namespace lum
