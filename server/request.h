// The request-head parser: finds the end of a head in received bytes and splits a head into
// the request members of a connection record. Works on buffers only, never on a socket.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "core/text.h"
#include "server/connection.h"

namespace lum {

// What can be wrong with a request; turned into a status code only when the answer is sent.
enum class RequestError {
    None,
    BadMethod,     // not HEAD, GET or POST
    BadTarget,     // the target does not begin with '/'
    BadPath,       // the decoded path holds a control byte
    HeadTooLarge,  // no end of head within the cap
    BodyTooLarge,  // Content-Length beyond the cap
    BadHeader,     // a head line holds a control byte other than HTAB
    LengthRequired,  // a body framed by Transfer-Encoding, which HTTP/1.0 cannot take
    BadVersion,      // the request line ends in something other than one HTTP version
    NewerVersion,    // an HTTP version above 1.x
};
int StatusForError(RequestError error);

// Finds the end of a head fed in pieces: the second of two line feeds in a row, CRs between
// them not counting. Keeps its place, so each byte is looked at once. Bytes that no request
// head can hold (a control byte other than CR, LF and HTAB, a CR not followed by LF, a folded
// header line, a method that is not a word, as binary data or a TLS hello brings, or a request
// line without a version) make the head malformed at once, so it is refused without waiting
// for an end that will not come.
class HeadScanner {
public:
    // Returns the offset just past the end of the head within all bytes seen so far, or npos.
    size_t Scan(std::string_view allBytes);
    bool Malformed() const { return malformed_; }

private:
    size_t pos_ = 0;
    bool afterLf_ = false;
    bool afterCr_ = false;
    bool inMethod_ = true;
    bool firstLine_ = true;
    bool malformed_ = false;
};

// Fills header (CRs removed), requestLine, method, the request headers, cgiVars, urlPath and
// query from a raw head. Stops at the first error; what was filled before it stays.
RequestError ParseRequestHead(std::string_view rawHead, tagHSCONNECTION& c);

// Splits a request target into its path and its query (the fragment dropped), then decodes the
// path and makes it canonical. BadPath when the decoded path holds a control byte.
RequestError MapTarget(std::string_view target, std::string& urlPath, std::string& query);

// The CGI variable that carries a request header, or null when the header is not passed on.
// Only names of letters, digits and '-' qualify, and only those of HeaderCgiVars.
const std::string* CgiVariableForHeader(std::string_view lowerName);

// Fills StatusTexts and HeaderCgiVars (emptied first).
void FillServerTables();

}  // namespace lum
