// Request-head parsing on buffers: head end, request line, header lines, target mapping.
#include "server/request.h"

#include "core/config.h"
#include "core/text.h"
#include "server/limits.h"

namespace lum {

int StatusForError(RequestError error) {
    switch (error) {
        case RequestError::None:
            return 200;
        case RequestError::BadMethod:
            return 405;
        case RequestError::LineTooLong:
            return 414;
        case RequestError::TooManyHeaders:
            return 431;
        case RequestError::BodyTooLarge:
            return 413;
        case RequestError::LengthRequired:
            return 411;
        case RequestError::NewerVersion:
            return 505;
        case RequestError::BadVersion:
        case RequestError::BadRequestLine:
        case RequestError::NoHost:
        case RequestError::BadTarget:
        case RequestError::BadHeader:
        case RequestError::BadPath:
        case RequestError::HeadTooLarge:
            return 400;
    }
    return 400;
}

// Methods are case-sensitive, and every one there is is written in capitals.
static bool IsMethodByte(char c) { return (c >= 'A' && c <= 'Z') || c == '-' || c == '_'; }

// Words of a request line (blank- or tab-separated).
static int WordCount(std::string_view line) {
    int words = 0;
    bool inWord = false;
    for (char c : line) {
        const bool blank = c == ' ' || c == '\t' || c == '\r';
        if (!blank && !inWord) ++words;
        inWord = !blank;
    }
    return words;
}

HeadScanner::HeadScanner() : maxLine_(GetServerLimits().maxRequestLineBytes) {}

size_t HeadScanner::Scan(std::string_view all) {
    for (; pos_ < all.size(); ++pos_) {
        char c = all[pos_];
        if (IsControlByte(static_cast<unsigned char>(c)) && c != '\r' && c != '\n' && c != '\t')
            malformed_ = true;
        // A CR that ends nothing may be read as a line end by a proxy in front and not by us,
        // or the other way round: the two would disagree on where a header begins.
        if (afterCr_ && c != '\n') malformed_ = true;
        afterCr_ = c == '\r';
        // Blank lines before the request line are skipped, as a client may send one after the
        // body of an earlier request.
        if (!started_) {
            if (c == '\r' || c == '\n') continue;
            started_ = true;
            lineStart_ = pos_;
        }
        if (inMethod_) {
            if (c == ' ' || c == '\t' || c == '\r' || c == '\n')
                inMethod_ = false;
            else if (!IsMethodByte(c))
                malformed_ = true;
        }
        // A line that begins with a blank continues the one before (an obsolete folding that
        // others unfold and we would not): refused rather than read two ways.
        if (afterLf_ && (c == ' ' || c == '\t')) malformed_ = true;
        if (c == '\r') continue;
        if (c == '\n') {
            if (afterLf_) return ++pos_;
            afterLf_ = true;
            // A request line without a version (the old one-line request) has no head to wait
            // for.
            if (firstLine_) {
                const int words = WordCount(all.substr(lineStart_, pos_ - lineStart_));
                if (words == 1 || words == 2) malformed_ = true;
                firstLine_ = false;
            }
        } else {
            afterLf_ = false;
            if (firstLine_ && pos_ - lineStart_ >= maxLine_) lineTooLong_ = true;
        }
    }
    return std::string_view::npos;
}

const std::string* CgiVariableForHeader(std::string_view lowerName) {
    if (lowerName.empty()) return nullptr;
    for (char c : lowerName) {
        const bool ok = (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-';
        if (!ok) return nullptr;
    }
    return HeaderCgiVars.Find(std::string(lowerName));
}

static bool IsBlankOrTab(char c) { return c == ' ' || c == '\t'; }

static std::string_view TrimBlanks(std::string_view s) {
    while (!s.empty() && IsBlankOrTab(s.front())) s.remove_prefix(1);
    while (!s.empty() && IsBlankOrTab(s.back())) s.remove_suffix(1);
    return s;
}

// A Content-Length value: digits only (a number too large for the count stays the largest,
// and is refused as too large a body). -1 for anything else: a sign, a list, a blank between
// two numbers or a suffix leave the body's end in doubt, and a program might read another
// request out of it.
static int64_t ContentLength(std::string_view value) {
    if (value.empty() || value.find_first_not_of("0123456789") != std::string_view::npos)
        return -1;
    return LeadingDigits(value);
}

// A header name is a token: letters, digits and the marks HTTP allows in one.
static bool IsToken(std::string_view name) {
    if (name.empty()) return false;
    for (char c : name) {
        const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                        std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
        if (!ok) return false;
    }
    return true;
}

// Splits an absolute http or https URL into its host (with port) and the path and query that
// follow it ("/" when none). False for any other form.
static bool SplitAbsoluteTarget(std::string_view target, std::string& host, std::string& rest) {
    const size_t mark = target.find("://");
    if (mark == std::string_view::npos) return false;
    const std::string scheme = ToLowerAscii(target.substr(0, mark));
    if (scheme != "http" && scheme != "https") return false;
    std::string_view after = target.substr(mark + 3);
    const size_t end = after.find_first_of("/?#");
    const std::string_view authority = after.substr(0, end);
    // User information has no place in an http URL, and would let the host be misread.
    if (authority.empty() || authority.find('@') != std::string_view::npos) return false;
    host.assign(authority);
    rest.assign(end == std::string_view::npos ? std::string_view() : after.substr(end));
    if (rest.empty() || rest.front() != '/') rest.insert(0, "/");
    return true;
}

RequestError MapTarget(std::string_view target, std::string& urlPath, std::string& query) {
    target = target.substr(0, target.find('#'));
    size_t q = target.find('?');
    urlPath.assign(target.substr(0, q));
    query.clear();
    if (q != std::string_view::npos) {
        std::string_view rest = target.substr(q);
        while (!rest.empty() && rest.front() == '?') rest.remove_prefix(1);
        query.assign(rest);
    }
    UrlDecode(urlPath);
    // A decoded NUL or line break could cut a file name short or forge a header or log line.
    if (HasControlBytes(urlPath)) {
        urlPath.clear();
        return RequestError::BadPath;
    }
    for (char& c : urlPath)
        if (c == '\\') c = '/';
    CanonicalUrlPath(urlPath);
    return RequestError::None;
}

RequestError ParseRequestHead(std::string_view raw, tagHSCONNECTION& c) {
    const ServerLimits& limits = GetServerLimits();
    c.header.clear();
    c.header.reserve(raw.size());
    bool bareCr = false;
    for (size_t i = 0; i < raw.size(); ++i) {
        if (raw[i] != '\r')
            c.header += raw[i];
        else if (i + 1 == raw.size() || raw[i + 1] != '\n')
            bareCr = true;
    }
    // Blank lines before the request line are skipped.
    c.header.erase(0, std::min(c.header.find_first_not_of('\n'), c.header.size()));

    std::string_view head = c.header;
    size_t lineEnd = head.find('\n');
    const std::string_view whole = head.substr(0, lineEnd);
    std::string_view first = TrimBlanks(whole);
    c.requestLine.assign(first.substr(0, std::min(first.size(), limits.maxRequestLineBytes)));
    if (whole.size() > limits.maxRequestLineBytes) return RequestError::LineTooLong;

    size_t w = 0;
    while (w < first.size() && !IsBlankOrTab(first[w])) ++w;
    c.method.assign(first.substr(0, w));
    std::string_view rest = first.substr(w);
    while (!rest.empty() && IsBlankOrTab(rest.front())) rest.remove_prefix(1);
    size_t t = 0;
    while (t < rest.size() && !IsBlankOrTab(rest[t])) ++t;
    std::string_view target = rest.substr(0, t);
    std::string_view version = TrimBlanks(rest.substr(t));
    // Refused before anything else is taken from the head; the request line stays for the log.
    // A control byte in a head line (HTAB aside) has no place in HTTP, and a NUL or line break
    // in a value could split or forge what is built from it (program environments, log lines).
    if (HasControlBytes(head, "\n\t") || bareCr) return RequestError::BadHeader;

    if (c.method.empty() || c.method.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZ-_") !=
                                std::string::npos)
        return RequestError::BadRequestLine;
    if (c.method != "HEAD" && c.method != "GET" && c.method != "POST")
        return RequestError::BadMethod;
    // A path, or an absolute URL (as a client speaking to a proxy sends it), whose host is
    // judged as a Host header's would be.
    std::string absolutePath;
    if (target.empty()) return RequestError::BadTarget;
    if (target.front() != '/') {
        if (!SplitAbsoluteTarget(target, c.targetHost, absolutePath)) return RequestError::BadTarget;
        target = absolutePath;
    }
    // Exactly "HTTP/" digit "." digit. A line without a version (the one-line request of
    // early HTTP, which would be answered without a head) is refused too.
    const auto isDigit = [](char ch) { return ch >= '0' && ch <= '9'; };
    if (version.size() != 8 || version.substr(0, 5) != "HTTP/" || !isDigit(version[5]) ||
        version[6] != '.' || !isDigit(version[7]) || version[5] == '0')
        return RequestError::BadVersion;
    if (version[5] > '1') return RequestError::NewerVersion;

    bool framed = false;
    bool lengthSeen = false;
    bool hostSeen = false;
    int lines = 0;
    std::string name;
    size_t at = lineEnd == std::string_view::npos ? head.size() : lineEnd + 1;
    while (at < head.size()) {
        size_t end = head.find('\n', at);
        if (end == std::string_view::npos) end = head.size();
        const std::string_view line = head.substr(at, end - at);
        at = end + 1;
        if (line.empty()) continue;
        if (++lines > limits.maxHeaderLines) return RequestError::TooManyHeaders;
        // A header line is a name, a colon and a value. A folded line (read as part of the
        // one before by others), a line without a colon, or a name with a blank in it (read
        // as another name, or none, by others) is refused rather than read two ways.
        const size_t colon = line.find(':');
        if (colon == std::string_view::npos || !IsToken(line.substr(0, colon)))
            return RequestError::BadHeader;
        name.assign(line.substr(0, colon));
        MakeLowerAscii(name);
        const std::string value(TrimBlanks(line.substr(colon + 1)));
        if (name == "cookie") {
            if (!c.cookie.empty()) c.cookie += "; ";
            c.cookie += value;
        } else if (name == "content-length") {
            // One length, of digits only: any other leaves the body's end in doubt.
            c.contentLength = ContentLength(value);
            if (lengthSeen || c.contentLength < 0) {
                c.contentLength = 0;
                return RequestError::BadHeader;
            }
            lengthSeen = true;
        } else if (name == "authorization") {
            c.authorization = value;
        } else if (name == "referer") {
            c.referer = value;
        } else if (name == "user-agent") {
            c.userAgent = value;
        } else if (name == "transfer-encoding") {
            framed = true;
        } else if (name == "host") {
            hostSeen = true;
        }
        if (const std::string* var = CgiVariableForHeader(name)) c.cgiVars.emplace_back(*var, value);
    }
    // HTTP/1.1 asks every request for a Host; HTTP/1.0 came before it.
    if (version[7] != '0' && !hostSeen) return RequestError::NoHost;
    if (framed) return RequestError::LengthRequired;
    return MapTarget(target, c.urlPath, c.query);
}

void FillServerTables() {
    StatusTexts.clear();
    StatusTexts[200] = "200 OK";
    StatusTexts[301] = "301 Moved Permanently";
    StatusTexts[302] = "302 Moved Temporarily";
    StatusTexts[400] = "400 Bad Request";
    StatusTexts[401] = "401 Unauthorized";
    StatusTexts[4031] = "403 Execution Denied";
    StatusTexts[4032] = "403 Directory Listing Denied";
    StatusTexts[403] = "403 Forbidden";
    StatusTexts[404] = "404 Not Found";
    StatusTexts[405] = "405 Method Not Allowed";
    StatusTexts[411] = "411 Length Required";
    StatusTexts[413] = "413 Request Entity Too Large";
    StatusTexts[414] = "414 Request-URI Too Large";
    StatusTexts[421] = "421 Misdirected Request";
    StatusTexts[431] = "431 Request Header Fields Too Large";
    StatusTexts[500] = "500 Server Error";
    // A CGI program's head too long, or no head before its time ran out.
    StatusTexts[502] = "502 Bad Gateway";
    StatusTexts[504] = "504 Gateway Timeout";
    // No client thread for the connection, or too many connections from one address.
    StatusTexts[503] = "503 Service Unavailable";
    StatusTexts[505] = "505 HTTP Version Not Supported";

    HeaderCgiVars.clear();
    HeaderCgiVars["content-length"] = "CONTENT_LENGTH";
    HeaderCgiVars["content-type"] = "CONTENT_TYPE";
    HeaderCgiVars["accept"] = "HTTP_ACCEPT";
    HeaderCgiVars["accept-charset"] = "HTTP_ACCEPT_CHARSET";
    HeaderCgiVars["accept-encoding"] = "HTTP_ACCEPT_ENCODING";
    HeaderCgiVars["accept-language"] = "HTTP_ACCEPT_LANGUAGE";
    HeaderCgiVars["host"] = "HTTP_HOST";
    HeaderCgiVars["referer"] = "HTTP_REFERER";
    HeaderCgiVars["user-agent"] = "HTTP_USER_AGENT";
}

}  // namespace lum
