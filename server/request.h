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
    BadMethod,     // a method other than HEAD, GET or POST
    BadRequestLine,  // the request line is not a method (capitals), a target and a version
    BadTarget,     // the target is neither a path nor an http(s) URL of a host
    BadPath,       // the decoded path holds a control byte
    HeadTooLarge,  // no end of head within the cap
    BodyTooLarge,  // Content-Length beyond the cap
    BadHeader,     // a head line holds a control byte other than HTAB, is not a name, a colon
                   // and a value, or a Content-Length is not one number of digits
    NoHost,        // HTTP/1.1 without Host
    LineTooLong,   // the request line is longer than its cap
    TooManyHeaders,  // more header lines than their cap
    LengthRequired,  // a body framed by Transfer-Encoding, which HTTP/1.0 cannot take
    BadVersion,      // the request line ends in something other than one HTTP version
    NewerVersion,    // an HTTP version above 1.x
};
int StatusForError(RequestError error);

// Finds the end of a head fed in pieces: the second of two line feeds in a row, CRs between
// them not counting; blank lines before the request line are skipped. Keeps its place, so
// each byte is looked at once. Bytes that no request head can hold (a control byte other than
// CR, LF and HTAB, a CR not followed by LF, a folded header line, a method that is not a word
// of capitals, as binary data or a TLS hello brings, or a request line without a version)
// make the head malformed at once, and a request line beyond its cap makes it too long, so it
// is refused without waiting for an end that will not come.
class HeadScanner {
public:
    HeadScanner();
    // Returns the offset just past the end of the head within all bytes seen so far, or npos.
    size_t Scan(std::string_view allBytes);
    bool Malformed() const { return malformed_; }
    bool LineTooLong() const { return lineTooLong_; }

private:
    size_t pos_ = 0;
    size_t lineStart_ = 0;  // where the request line begins, once it has
    size_t maxLine_;
    bool started_ = false;  // a byte of the request line came (leading blank lines are skipped)
    bool afterLf_ = false;
    bool afterCr_ = false;
    bool inMethod_ = true;
    bool firstLine_ = true;
    bool malformed_ = false;
    bool lineTooLong_ = false;
};

// Fills header (CRs and leading blank lines removed), requestLine, method, the request
// headers, cgiVars, targetHost, urlPath and query from a raw head. Stops at the first error;
// what was filled before it stays.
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
