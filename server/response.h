// The response head with the server's own error pages, and the only way bytes go out on a
// connection: SendData.
#pragma once

#include <cstdint>
#include <ctime>
#include <initializer_list>
#include <span>
#include <string>
#include <string_view>

#include "server/connection.h"

namespace lum {

// The one way a response head is written: "HTTP/1.0 " + status (e.g. "200 OK"), then each
// header line in the order given, each ended by CRLF, then the empty line.
std::string ResponseHead(std::string_view status, std::span<const std::string_view> lines);
inline std::string ResponseHead(std::string_view status,
                                std::initializer_list<std::string_view> lines) {
    return ResponseHead(status, std::span<const std::string_view>(lines.begin(), lines.size()));
}

// Adds the header lines for the code, builds the head (and, for any code but 200, the error
// page, with the HTML paragraph detail in it) and sends it with one SendData. Records the code
// sent (4031 and 4032 as 403).
// Error pages (any code but 200) are the server's own and refuse to be framed, unless the head
// is a CGI program's.
void SendResponseHeader(tagHSCONNECTION& c, int code, std::string_view detail = {});
// Adds the head lines that keep a page the server makes itself (an error page, a folder
// listing) out of other pages' frames, where a click meant for that page could land on it;
// a Content-Security-Policy already set keeps its value and gains frame-ancestors.
void RefuseFraming(tagHSCONNECTION& c);
// The text SendResponseHeader sends; sets statusCode and the header lines as it does.
std::string BuildResponseHead(tagHSCONNECTION& c, int code, std::string_view detail = {});

// The answer (a whole response) with the head lines added at the end of its head.
std::string WithHeadLines(std::string_view answer, std::span<const std::string_view> lines);

// Sends the whole buffer: returns its length, 0 for a length of 0 or less, or -1 when the
// client went away or took nothing for the send wait (both logged as warnings).
int64_t SendData(const char* data, int64_t length, tagHSCONNECTION& c);

// Counts bytes that went out on c's socket: those after the response head (its CR LF CR LF)
// are added to bytesSent. Every way bytes leave goes through here, so the access log shows the
// body really sent whatever kind of answer it was.
void CountSent(tagHSCONNECTION& c, const char* data, int64_t length);

// True when the client has gone: its connection was reset or is in error. A client that has
// only closed its sending side is still there to read the answer.
bool ClientGone(const tagHSCONNECTION& c);

// Sends a whole answer, head and body together. For HEAD only the head goes out, with a
// Content-length line for the body it stands for when the head has none.
int64_t SendAnswer(std::string_view answer, tagHSCONNECTION& c);
// The head (ending in an empty line) with "Content-length: " + length inserted before its
// empty line, unless it already has a Content-length line.
std::string HeadWithLength(std::string_view head, int64_t length);

// Sends head together with the first block of the open file (one send for a small file), then
// the rest of the file in blocks, counting the file's bytes in bytesSent. Stops at the first
// failed send or read, and after limit bytes of the file when limit is not negative (the
// length the head announced: a file that grows meanwhile sends no more); the caller closes
// the file.
// The file's bytes go out with sendfile. When the socket is full and c.canHandOff is set, the
// rest is left in c (restFile, a descriptor of its own) for the event loop to send, and the
// call returns at once; otherwise it waits here for room.
void SendFileAfterHead(tagHSCONNECTION& c, std::string head, int file, int64_t limit = -1);
// Sends the rest SendFileAfterHead left in c, waiting here for room; closes restFile.
void SendFileRest(tagHSCONNECTION& c);

std::string MakePageHead(const std::string& title);
std::string MakePageFoot();

// "%a, %d %b %Y %H:%M:%S GMT" with English names.
std::string FormatHttpDate(std::time_t when);

}  // namespace lum
