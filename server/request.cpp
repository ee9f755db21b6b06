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

size_t HeadScanner::Scan(std::string_view all) {
    for (; pos_ < all.size(); ++pos_) {
        char c = all[pos_];
        if (IsControlByte(static_cast<unsigned char>(c)) && c != '\r' && c != '\n' && c != '\t')
            malformed_ = true;
        if (inMethod_) {
            if (c == ' ' || c == '\t' || c == '\r' || c == '\n')
                inMethod_ = false;
            else if (!IsMethodByte(c))
                malformed_ = true;
        }
        if (c == '\r') continue;
        if (c == '\n') {
            if (afterLf_) return ++pos_;
            afterLf_ = true;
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
    for (char ch : raw)
        if (ch != '\r') c.header += ch;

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
    if (HasControlBytes(head, "\n\t")) return RequestError::BadHeader;

    if (c.method != "HEAD" && c.method != "GET" && c.method != "POST")
        return RequestError::BadMethod;
    if (target.empty() || target.front() != '/') return RequestError::BadTarget;
    // No version is a simple request, served as 1.0; else exactly "HTTP/major.minor".
    if (!version.empty()) {
        if (version.substr(0, 5) != "HTTP/") return RequestError::BadVersion;
        const std::string_view number = version.substr(5);
        const size_t dot = number.find('.');
        const auto digits = [](std::string_view d) {
            if (d.empty() || d.size() > 3) return false;
            for (char ch : d)
                if (ch < '0' || ch > '9') return false;
            return true;
        };
        if (dot == std::string_view::npos || !digits(number.substr(0, dot)) ||
            !digits(number.substr(dot + 1)))
            return RequestError::BadVersion;
        const int major = static_cast<int>(LeadingDigits(number.substr(0, dot)));
        if (major == 0) return RequestError::BadVersion;
        if (major > 1) return RequestError::NewerVersion;
    }

    bool framed = false;
    std::string line, name, value;
    size_t at = lineEnd == std::string_view::npos ? head.size() : lineEnd + 1;
    while (at < head.size()) {
        size_t end = head.find('\n', at);
        if (end == std::string_view::npos) end = head.size();
        line.assign(head.substr(at, end - at));
        at = end + 1;
        Trim(line);
        if (line.empty()) continue;
        SplitAtAny(line, ": \t", name, value);
        MakeLowerAscii(name);
        if (name == "cookie") {
            if (!c.cookie.empty()) c.cookie += "; ";
            c.cookie += value;
        } else if (name == "content-length") {
            c.contentLength = LeadingDigits(value);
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
