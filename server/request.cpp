// Request-head parsing on buffers: head end, request line, header lines, target mapping.
#include "server/request.h"

#include "core/config.h"
#include "core/text.h"

namespace lum {

int StatusForError(RequestError error) {
    switch (error) {
        case RequestError::None:
            return 200;
        case RequestError::BadMethod:
            return 405;
        case RequestError::BodyTooLarge:
            return 413;
        case RequestError::LengthRequired:
            return 411;
        case RequestError::NewerVersion:
            return 505;
        case RequestError::BadVersion:
        case RequestError::BadTarget:
        case RequestError::BadHeader:
        case RequestError::BadPath:
        case RequestError::HeadTooLarge:
            return 400;
    }
    return 400;
}

static bool IsMethodByte(char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '-' || c == '_';
}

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

size_t HeadScanner::Scan(std::string_view all) {
    for (; pos_ < all.size(); ++pos_) {
        char c = all[pos_];
        if (IsControlByte(static_cast<unsigned char>(c)) && c != '\r' && c != '\n' && c != '\t')
            malformed_ = true;
        // A CR that ends nothing may be read as a line end by a proxy in front and not by us,
        // or the other way round: the two would disagree on where a header begins.
        if (afterCr_ && c != '\n') malformed_ = true;
        afterCr_ = c == '\r';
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
            // for; an empty one is left to the head's end.
            if (firstLine_) {
                const int words = WordCount(all.substr(0, pos_));
                if (words == 1 || words == 2) malformed_ = true;
                firstLine_ = false;
            }
        } else {
            afterLf_ = false;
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

// Takes one Content-Length value into length: its leading number, or the one number of a
// comma list whose members all agree. False when it disagrees with itself or with a length
// seen before.
static bool AgreedLength(std::string_view value, bool& seen, int64_t& length) {
    size_t start = 0;
    for (;;) {
        const size_t comma = value.find(',', start);
        const int64_t member = LeadingDigits(TrimBlanks(value.substr(start, comma - start)));
        if (seen && member != length) return false;
        seen = true;
        length = member;
        if (comma == std::string_view::npos) return true;
        start = comma + 1;
    }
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
    c.header.clear();
    c.header.reserve(raw.size());
    bool bareCr = false;
    for (size_t i = 0; i < raw.size(); ++i) {
        if (raw[i] != '\r')
            c.header += raw[i];
        else if (i + 1 == raw.size() || raw[i + 1] != '\n')
            bareCr = true;
    }

    std::string_view head = c.header;
    size_t lineEnd = head.find('\n');
    std::string_view first = TrimBlanks(head.substr(0, lineEnd));
    c.requestLine.assign(first);

    size_t w = 0;
    while (w < first.size() && !IsBlankOrTab(first[w])) ++w;
    c.method.assign(first.substr(0, w));
    for (char& ch : c.method) ch = ToUpperAscii(ch);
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

    if (c.method != "HEAD" && c.method != "GET" && c.method != "POST")
        return RequestError::BadMethod;
    if (target.empty() || target.front() != '/') return RequestError::BadTarget;
    // Exactly "HTTP/" digit "." digit. A line without a version (the one-line request of
    // early HTTP, which would be answered without a head) is refused too.
    const auto isDigit = [](char ch) { return ch >= '0' && ch <= '9'; };
    if (version.size() != 8 || version.substr(0, 5) != "HTTP/" || !isDigit(version[5]) ||
        version[6] != '.' || !isDigit(version[7]) || version[5] == '0')
        return RequestError::BadVersion;
    if (version[5] > '1') return RequestError::NewerVersion;

    bool framed = false;
    bool lengthSeen = false;
    std::string line, name, value;
    size_t at = lineEnd == std::string_view::npos ? head.size() : lineEnd + 1;
    while (at < head.size()) {
        size_t end = head.find('\n', at);
        if (end == std::string_view::npos) end = head.size();
        line.assign(head.substr(at, end - at));
        at = end + 1;
        // A folded line, read as its own header here and as part of the one before by others.
        if (!line.empty() && IsBlankOrTab(line.front())) return RequestError::BadHeader;
        Trim(line);
        if (line.empty()) continue;
        SplitAtAny(line, ": \t", name, value);
        MakeLowerAscii(name);
        if (name == "cookie") {
            if (!c.cookie.empty()) c.cookie += "; ";
            c.cookie += value;
        } else if (name == "content-length") {
            // Lengths that disagree (two headers, or a list) leave the body's end in doubt:
            // a program might read another request out of it.
            if (!AgreedLength(value, lengthSeen, c.contentLength)) return RequestError::BadHeader;
        } else if (name == "authorization") {
            c.authorization = value;
        } else if (name == "referer") {
            c.referer = value;
        } else if (name == "user-agent") {
            c.userAgent = value;
        } else if (name == "transfer-encoding") {
            framed = true;
        }
        if (const std::string* var = CgiVariableForHeader(name)) c.cgiVars.emplace_back(*var, value);
    }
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
    StatusTexts[421] = "421 Misdirected Request";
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
