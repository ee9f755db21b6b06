// One request on one connection: read, parse, map to its virtual directory, authenticate,
// then hand it to the first handler that claims it (web application, CGI, listing, file).
#pragma once

#include <string>

#include "server/connection.h"

namespace lum {

// Reads the request on c.sock and sends the whole answer (or none, when the client times out).
void HandleRequest(tagHSCONNECTION& c);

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
