// Response heads, error pages and sending on a non-blocking socket.
#include "server/response.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cinttypes>
#include <cstdio>
#include <vector>

#include "core/config.h"
#include "core/log.h"
#include "core/text.h"
#include "platform/net.h"
#include "server/request.h"

namespace lum {

// Breaks the time into UTC fields with gmtime_r and returns an empty string when that fails, as
// for a time too large for struct tm. The % 7 and % 12 keep the name lookups inside their arrays,
// and tm_year counts from 1900.
std::string FormatHttpDate(std::time_t when) {
    std::tm tm{};
    if (!gmtime_r(&when, &tm)) return std::string();
    char text[64];
    std::snprintf(text, sizeof text, "%s, %02d %s %d %02d:%02d:%02d GMT", kDayNames[tm.tm_wday % 7],
                  tm.tm_mday, kMonthNames[tm.tm_mon % 12], tm.tm_year + 1900, tm.tm_hour, tm.tm_min,
                  tm.tm_sec);
    return text;
}

// The viewport line lets a phone show the page at its own width instead of shrinking a
// desktop-wide page.
std::string MakePageHead(const std::string& title) {
    // The title goes into the page twice as given, in the title element and the h1, so callers
    // must pass text that is already escaped, as BuildResponseHead does with XmlEscape.
    return "<html><head>\n<meta name=\"viewport\" content=\"width=device-width, "
           "initial-scale=1\">\n<title>" +
           title + "</title>\n</head>\n<body bgcolor=\"#ffffff\">\n" + "<h1>\n" + title +
           "\n</h1>\n";
}

// Closes the body and html elements that MakePageHead opens, so callers put these two around a
// page's own paragraphs.
std::string MakePageFoot() {
    return std::string("<hr>\n<p><font size=\"-1\">") + "Lumora Server" + " Version " +
           kServerVersion + "</font></p>\n</body></html>\n";
}

// A status missing from the table gives an empty status, so the line is just "HTTP/1.0 " and CRLF.
// Example: "404 Not Found" with the line "A: b" gives "HTTP/1.0 404 Not Found\r\nA: b\r\n\r\n".
std::string ResponseHead(std::string_view status, std::span<const std::string_view> lines) {
    std::string out = "HTTP/1.0 ";
    out += status;
    out += "\r\n";
    for (std::string_view line : lines) {
        out += line;
        out += "\r\n";
    }
    out += "\r\n";
    return out;
}

// Stored entries are keyed by the lowercase name, and their value is the whole head line. A frame
// header set earlier is kept as it is.
void RefuseFraming(tagHSCONNECTION& c) {
    if (c.respHeaders.Find("x-frame-options") == nullptr)
        c.respHeaders.Set("x-frame-options", "X-Frame-Options: DENY");
    const std::string* policy = c.respHeaders.Find("content-security-policy");
    if (policy == nullptr) {
        c.respHeaders.Set("content-security-policy",
                          "Content-Security-Policy: frame-ancestors 'none'");
    } else if (ToLowerAscii(*policy).find("frame-ancestors") == std::string::npos) {
        c.respHeaders.Set("content-security-policy", *policy + "; frame-ancestors 'none'");
    }
}

std::string BuildResponseHead(tagHSCONNECTION& c, int code, std::string_view detail) {
    // A head written by a CGI program keeps its own framing choices, even on an error code.
    if (code != 200 && !c.programHead) RefuseFraming(c);
    const std::string* text = StatusTexts.Find(code);
    const std::string_view status = text ? std::string_view(*text) : std::string_view();
    c.statusCode = code > 1000 ? code / 10 : code;

    if (code == 401)
        c.respHeaders.Set("www-authenticate",
                          "WWW-Authenticate: Basic Realm=\"" + ServerConfig.host + "\"");
    // Only a 200 with a known non-zero length gets a Content-length here. An error page gets one
    // only for HEAD, from SendAnswer.
    if (code == 200 && c.sendLength != 0)
        c.respHeaders.Set("content-length", "Content-length: " + std::to_string(c.sendLength));
    if (c.lastModified != 0)
        c.respHeaders.Set(
            "last-modified",
            "Last-modified: " + FormatHttpDate(static_cast<std::time_t>(c.lastModified)));
    if (!c.contentType.empty()) c.respHeaders.Set("content-type", "Content-type: " + c.contentType);
    // For an error this replaces any content type the request set, because the body is the
    // server's own HTML page.
    if (code != 200) c.respHeaders.Set("content-type", "Content-type: text/html");
    if (!c.location.empty()) c.respHeaders.Set("location", "Location: " + c.location);

    std::vector<std::string_view> lines;
    // Entries with an empty name or an empty line are left out of the head.
    for (const auto* e : c.respHeaders.Ordered()) {
        if (e->name.empty() || e->line.empty()) continue;
        lines.push_back(e->line);
    }
    std::string out = ResponseHead(status, lines);
    if (code != 200) {
        // The status text and the location are escaped before they enter the HTML. The detail is
        // appended raw, so it must already be HTML.
        out += MakePageHead(XmlEscape("HTTP/1.0 " + std::string(status)));
        if (!c.location.empty()) {
            const std::string loc = XmlEscape(c.location);
            out += "<p>Redirected to: <a href=\"" + loc + "\">" + loc + "</a></p>\n";
        }
        out += detail;
        out += MakePageFoot();
    }
    return out;
}

// The check needs a CRLF before "content-length:", so the status line can never match. The new
// line goes in at end + 2, just after the last header's CRLF. Example: "HTTP/1.0 200 OK\r\nA:
// b\r\n\r\n" has end 21, so the line is inserted at 23.
std::string HeadWithLength(std::string_view head, int64_t length) {
    std::string text(head);
    const std::string lower = ToLowerAscii(text);
    const size_t end = text.rfind("\r\n\r\n");
    if (end == std::string::npos || lower.find("\r\ncontent-length:") < end) return text;
    text.insert(end + 2, "Content-length: " + std::to_string(length) + "\r\n");
    return text;
}

// For HEAD, the body length is what follows the first empty line. Example: an answer of 100 bytes
// whose blank line starts at 36 announces 60.
int64_t SendAnswer(std::string_view answer, tagHSCONNECTION& c) {
    if (!c.headOnly) return SendData(answer.data(), static_cast<int64_t>(answer.size()), c);
    const size_t end = answer.find("\r\n\r\n");
    if (end == std::string_view::npos) return SendData(answer.data(), static_cast<int64_t>(answer.size()), c);
    const std::string head =
        HeadWithLength(answer.substr(0, end + 4), static_cast<int64_t>(answer.size() - end - 4));
    if (SendData(head.data(), static_cast<int64_t>(head.size()), c) < 0) return -1;
    // Returns the full answer size, so callers treat the dropped body as sent, just as SendData
    // does.
    return static_cast<int64_t>(answer.size());
}

// Unlike HeadWithLength, this uses the first empty line, so a CR LF CR LF inside the body is never
// touched. An answer with no empty line comes back unchanged.
std::string WithHeadLines(std::string_view answer, std::span<const std::string_view> lines) {
    std::string out(answer);
    const size_t end = out.find("\r\n\r\n");
    if (end == std::string::npos) return out;
    std::string added;
    for (std::string_view line : lines) {
        added += line;
        added += "\r\n";
    }
    out.insert(end + 2, added);
    return out;
}

void SendResponseHeader(tagHSCONNECTION& c, int code, std::string_view detail) {
    const std::string head = BuildResponseHead(c, code, detail);
    // An error page is a whole answer: a HEAD gets its length.
    if (code != 200) {
        SendAnswer(head, c);
    } else {
        // For 200 only the head goes out here; the caller sends the body next. For HEAD, SendData
        // drops that body.
        SendData(head.data(), static_cast<int64_t>(head.size()), c);
    }
}

namespace {
// Declared here so SendData can call it before its definition further down.
int64_t SendOnSocket(const char* data, int64_t length, tagHSCONNECTION& c);

// The part of data that still belongs to a response head, matched moves through its closing
// CR LF CR LF (4 once the head is over).
int64_t HeadPart(const char* data, int64_t length, int& matched) {
    static constexpr char kEnd[] = "\r\n\r\n";
    int64_t i = 0;
    // matched lives in the connection, so an end split across two sends is still found. Example:
    // "\r\n\r" leaves matched at 3, and then "\n" gives 4 with 1 returned. Once matched is 4,
    // every later call returns 0.
    while (i < length && matched < 4) {
        const char ch = data[i++];
        if (ch == kEnd[matched]) {
            ++matched;
        } else {
            // A stray CR may begin a new end, so the match restarts at 1 rather than 0.
            matched = ch == '\r' ? 1 : 0;
        }
    }
    return i;
}
}  // namespace

void CountSent(tagHSCONNECTION& c, const char* data, int64_t length) {
    if (length <= 0) return;
    // Uses sentHeadMatched, its own counter, so this scan does not disturb the headMatched scan
    // that SendData uses for HEAD.
    c.bytesSent += length - HeadPart(data, length, c.sentHeadMatched);
}

bool ClientGone(const tagHSCONNECTION& c) { return net::PeerGone(c.sock); }

int64_t SendData(const char* data, int64_t length, tagHSCONNECTION& c) {
    if (length <= 0) return 0;
    if (c.headOnly) {
        // Only bytes up to and including the head's end go out. After that, head is 0 and every
        // later piece is dropped.
        const int64_t head = HeadPart(data, length, c.headMatched);
        if (head > 0 && SendOnSocket(data, head, c) < 0) return -1;
        return length;  // the body of a HEAD answer is dropped as if sent
    }
    return SendOnSocket(data, length, c);
}

namespace {
// Waits until the socket takes more; false (logged) when the client went away or took nothing
// for the send wait. The wait counts time without progress: a slow reader empties the socket's
// queue a little at a time, long before the socket reports room to write again.
bool WaitForRoom(tagHSCONNECTION& c) {
    using Clock = std::chrono::steady_clock;
    const int waitMs = GetServerLimits().sendWaitMs;
    // Example: a 30000 ms wait gives 1000 ms slices, and a 5 ms wait gives 1 ms slices. Each slice
    // ends with a check of whether the queue shrank.
    const int sliceMs = std::clamp(waitMs / 10, 1, 1000);
    long queued = net::UnsentBytes(c.sock);
    auto lastProgress = Clock::now();
    for (;;) {
        const auto idle =
            std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - lastProgress)
                .count();
        if (idle >= waitMs) {
            LogText(LogWarning, "Error WSAWaitonSend");
            return false;
        }
        bool hangup = false;
        const int r = net::WaitWritable(
            c.sock, static_cast<int>(std::min<long long>(sliceMs, waitMs - idle)), &hangup);
        if (r < 0) {
            LogText(LogWarning, "Error WSAEnumonSend");
            return false;
        }
        if (hangup) {
            LogString("Client Disconnected on " + EscapeControls(c.urlPath), LogWarning);
            return false;
        }
        if (r > 0) return true;
        const long now = net::UnsentBytes(c.sock);
        // A negative reading means the size is unknown. It never counts as progress, but a known
        // size after an unknown one does.
        if (now >= 0 && (queued < 0 || now < queued)) lastProgress = Clock::now();
        queued = now;
    }
}

int64_t SendOnSocket(const char* data, int64_t length, tagHSCONNECTION& c) {
    int64_t sent = 0;
    while (sent < length) {
        int error = 0;
        ssize_t n = net::SendSome(c.sock, data + sent, static_cast<size_t>(length - sent), error);
        if (n > 0) {
            CountSent(c, data + sent, n);
            sent += n;
            continue;
        }
        // A return of 0, or a would-block, waits for room rather than failing.
        if (n < 0 && !net::IsWouldBlock(error)) {
            LogString("Client Disconnected on " + EscapeControls(c.urlPath), LogWarning);
            return -1;
        }
        if (!WaitForRoom(c)) return -1;
    }
    return sent;
}
}  // namespace

}  // namespace lum

namespace lum {

void SendFileAfterHead(tagHSCONNECTION& c, std::string head, int file, int64_t limit) {
    if (c.headOnly) {
        // The length the body would have had: the file's, or the limit when that is less.
        struct stat st {};
        // Only a regular file's size is trusted. For anything else the head goes out without a
        // Content-length.
        if (::fstat(file, &st) == 0 && S_ISREG(st.st_mode)) {
            const int64_t size = static_cast<int64_t>(st.st_size);
            head = HeadWithLength(head, limit >= 0 && limit < size ? limit : size);
        }
        SendData(head.data(), static_cast<int64_t>(head.size()), c);
        return;
    }
    int64_t left = limit;
    // Reads at most the buffer size or what the limit leaves, and retries when interrupted. A
    // limit already used up returns 0 without reading.
    auto readBlock = [&]() -> ssize_t {
        size_t size = c.ioBuffer.size();
        if (left >= 0 && static_cast<uint64_t>(left) < size) size = static_cast<size_t>(left);
        if (size == 0) return 0;
        for (;;) {
            const ssize_t n = ::read(file, c.ioBuffer.data(), size);
            if (n >= 0 || errno != EINTR) {
                if (n > 0 && left >= 0) left -= n;
                return n;
            }
        }
    };
    ssize_t n = readBlock();
    const int64_t headBytes = static_cast<int64_t>(head.size());
    // The first block rides in the same buffer as the head, so a small file leaves in one send.
    if (n > 0) head.append(c.ioBuffer.data(), static_cast<size_t>(n));
    // The rest goes from the page cache to the socket; what is left when the socket is full
    // (even of the head) is the event loop's, so no thread waits on a slow reader.
    int64_t offset = static_cast<int64_t>(::lseek(file, 0, SEEK_CUR));
    struct stat st {};
    if (offset < 0 || ::fstat(file, &st) != 0) return;
    // offset is already past the first block. Example: a 10000-byte file, a 4096-byte buffer and
    // limit 5000 give left 904, offset 4096 and rest 904. With limit -1, rest is 5904.
    const int64_t toEnd = std::max<int64_t>(0, static_cast<int64_t>(st.st_size) - offset);
    int64_t rest = n <= 0 ? 0 : left >= 0 ? std::min(left, toEnd) : toEnd;
    if (!c.canHandOff) {
        if (SendData(head.data(), static_cast<int64_t>(head.size()), c) < 0 || n <= 0) return;
    } else {
        // Sends without waiting and stops at the first would-block, so the thread never blocks
        // before a hand-off.
        int64_t sent = 0;
        const int64_t total = static_cast<int64_t>(head.size());
        while (sent < total) {
            int error = 0;
            const ssize_t k = net::SendSome(c.sock, head.data() + sent,
                                            static_cast<size_t>(total - sent), error);
            if (k > 0) {
                CountSent(c, head.data() + sent, k);
                sent += k;
                continue;
            }
            if (!net::IsWouldBlock(error)) {
                LogString("Client Disconnected on " + EscapeControls(c.urlPath), LogWarning);
                return;
            }
            break;
        }
        if (sent < total) {
            // The descriptor is duplicated, so the caller can still close its own. restHeadBytes
            // is the part of the original head still unsent. Example: a 200-byte head with 150
            // bytes sent leaves 50.
            c.restFile = ::fcntl(file, F_DUPFD_CLOEXEC, 0);
            if (c.restFile >= 0) {
                c.restPrefix.assign(head, static_cast<size_t>(sent), std::string::npos);
                c.restHeadBytes = std::max<int64_t>(0, headBytes - sent);
                c.restOffset = offset;
                c.restLength = rest;
                return;
            }
            // No descriptor to hand the file over with: this thread sends the rest itself, so
            // the answer is never cut for the server's own shortage.
            if (SendOnSocket(head.data() + sent, total - sent, c) < 0) return;
            c.bytesSent += (total - sent) - std::max<int64_t>(0, headBytes - sent);
        }
        if (n <= 0) return;
    }
    while (rest > 0) {
        int error = 0;
        const ssize_t k = net::SendFileSome(
            c.sock, file, offset, static_cast<size_t>(std::min<int64_t>(rest, 1 << 20)), error);
        if (k > 0) {
            rest -= k;
            c.bytesSent += k;
            continue;
        }
        // The file ended before rest was used up.
        if (k == 0) return;  // the file shrank meanwhile
        if (!net::IsWouldBlock(error)) {
            LogString("Client Disconnected on " + EscapeControls(c.urlPath), LogWarning);
            return;
        }
        // A full socket is handed to the event loop when possible. Otherwise, or when duplicating
        // the descriptor fails, this thread waits for room.
        if (c.canHandOff) {
            c.restFile = ::fcntl(file, F_DUPFD_CLOEXEC, 0);
            if (c.restFile >= 0) {
                c.restOffset = offset;
                c.restLength = rest;
                return;
            }
        }
        if (!WaitForRoom(c)) return;
    }
}

void SendFileRest(tagHSCONNECTION& c) {
    if (c.restFile < 0) return;
    if (!c.restPrefix.empty()) {
        // The prefix is sent with waits. When it fails, restLength is set to 0, so the file part
        // is skipped but the descriptor is still closed.
        if (SendOnSocket(c.restPrefix.data(), static_cast<int64_t>(c.restPrefix.size()), c) < 0)
            c.restLength = 0;
        c.restPrefix.clear();
    }
    while (c.restLength > 0) {
        int error = 0;
        const ssize_t k = net::SendFileSome(
            c.sock, c.restFile, c.restOffset,
            static_cast<size_t>(std::min<int64_t>(c.restLength, 1 << 20)), error);
        if (k > 0) {
            c.restLength -= k;
            c.bytesSent += k;
            continue;
        }
        if (k == 0) break;
        if (!net::IsWouldBlock(error)) {
            LogString("Client Disconnected on " + EscapeControls(c.urlPath), LogWarning);
            break;
        }
        if (!WaitForRoom(c)) break;
    }
    ::close(c.restFile);
    // restFile set to -1 makes a second call return at once.
    c.restFile = -1;
}

}  // namespace lum
