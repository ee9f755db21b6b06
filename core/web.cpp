// Helpers for what arrives over HTTP: percent coding, canonical URL paths, Base64, query and
// SSI attribute lookup, and the file lookup behind the web server's folder and file checks.
#include "core/web.h"

#include <sys/stat.h>

#include <algorithm>

#include "core/text.h"

namespace lum {

namespace {

// Digits are not checked: a byte at or above 'A' reads as its low four bits plus 9, anything
// else as its low four bits, so 0-9, A-F and a-f all come out right.
int HexValue(char c) {
    const unsigned char code = static_cast<unsigned char>(c);
    return (code & 0x0F) + (code >= 'A' ? 9 : 0);
}

bool IsUrlSafe(char c) {
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
    return std::string_view("\\~!@()$_+-=./").find(c) != std::string_view::npos;
}

// -1 for a byte outside the standard Base64 alphabet.
int Base64Value(char c) {
    if (c >= 'A' && c <= 'Z') return c - 'A';
    if (c >= 'a' && c <= 'z') return c - 'a' + 26;
    if (c >= '0' && c <= '9') return c - '0' + 52;
    if (c == '+') return 62;
    if (c == '/') return 63;
    return -1;
}

}  // namespace

void UrlDecode(std::string& text) {
    std::string decoded;
    decoded.reserve(text.size());
    size_t i = 0;
    while (i < text.size()) {
        if (text[i] == '%' && i + 2 < text.size()) {
            const int byte = HexValue(text[i + 1]) * 16 + HexValue(text[i + 2]);
            decoded += static_cast<char>(byte & 0xFF);
            i += 3;  // the new byte is not decoded again: "%2541" gives "%41"
        } else {
            decoded += text[i++];
        }
    }
    text.swap(decoded);
}

std::string UrlEncode(std::string_view text) {
    static const char kHex[] = "0123456789ABCDEF";
    std::string encoded;
    encoded.reserve(text.size());
    for (char c : text) {
        if (IsUrlSafe(c)) {
            encoded += c;
        } else {
            const unsigned char byte = static_cast<unsigned char>(c);
            encoded += '%';
            encoded += kHex[byte >> 4];
            encoded += kHex[byte & 0x0F];
        }
    }
    return encoded;
}

void CanonicalUrlPath(std::string& path) {
    std::replace(path.begin(), path.end(), '\\', '/');
    if (path.empty() || path[0] != '/') path.insert(0, 1, '/');

    // Collapse every run of '/' into one.
    path.erase(
        std::unique(path.begin(), path.end(), [](char a, char b) { return a == '/' && b == '/'; }),
        path.end());

    // A last "." or ".." segment is a folder like any other: "/a/.." names "/", "/a/." names
    // "/a/". Giving it its slash lets the two rules below treat it as they treat the others.
    if (path.ends_with("/..") || path.ends_with("/.")) path += '/';

    for (size_t at; (at = path.find("/./")) != std::string::npos;) path.replace(at, 3, "/");

    // Each "/../" takes the segment before it; at the root it only loses "/..", so the path
    // can never climb above its first '/'.
    size_t from = 0;
    for (size_t at; (at = path.find("/../", from)) != std::string::npos;) {
        if (at == 0) {
            path.erase(0, 3);
            from = 0;
        } else {
            const size_t segment = path.rfind('/', at - 1);
            path.erase(segment, at + 3 - segment);
            from = segment;
        }
    }
}

void Base64Decode(std::string_view encoded, std::string& decoded) {
    decoded.clear();
    unsigned int bits = 0;
    int bitCount = 0;
    for (char c : encoded) {
        const int value = Base64Value(c);
        if (value < 0) break;  // padding, a blank or any other byte ends the data
        bits = (bits << 6) | static_cast<unsigned int>(value);
        bitCount += 6;
        if (bitCount >= 8) {
            bitCount -= 8;
            decoded += static_cast<char>((bits >> bitCount) & 0xFF);
        }
    }
    const size_t nul = decoded.find('\0');
    if (nul != std::string::npos) decoded.erase(nul);
}

int GetQueryParam(std::string_view query, std::string_view name, std::string& value) {
    value.clear();
    size_t start = 0;
    for (;;) {
        const std::string_view rest = query.substr(start);
        if (rest.size() > name.size() && rest[name.size()] == '=' &&
            CompareNoCase(rest.substr(0, name.size()), name) == 0) {
            const std::string_view tail = rest.substr(name.size() + 1);
            value.assign(tail.substr(0, tail.find('&')));
            return 1;
        }
        const size_t amp = query.find('&', start);
        if (amp == std::string_view::npos) return 0;
        start = amp + 1;
    }
}

int GetTagAttribute(std::string_view directive, std::string_view name, std::string& value) {
    value.clear();
    const size_t found = FindNoCase(directive, name);
    if (found == std::string_view::npos) return 0;

    const size_t equals = directive.find('=', found + name.size());
    if (equals == std::string_view::npos) return 0;

    size_t i = equals + 1;
    while (i < directive.size() && directive[i] == ' ') ++i;
    if (i == directive.size()) return 0;

    char end = ' ';
    if (directive[i] == '"' || directive[i] == '\'') end = directive[i++];
    while (i < directive.size() && directive[i] != end && directive[i] != '>')
        value += directive[i++];
    return 1;
}

std::string FileStat(std::string_view path, tagHSFILESTAT& record) {
    std::string normalised(path);
    while (normalised.size() > 1 && normalised.back() == '/') normalised.pop_back();

    record = tagHSFILESTAT{};
    // A path with a NUL in it cannot name a file; stat would silently look up its prefix.
    if (normalised.find('\0') != std::string::npos) return normalised;

    // A link costs a second call; a plain path only the one.
    struct stat info {};
    if (::lstat(normalised.c_str(), &info) != 0) return normalised;
    if (S_ISLNK(info.st_mode)) {
        record.isLink = 1;
        if (::stat(normalised.c_str(), &info) != 0) return normalised;
    }

    record.exists = 1;
    record.device = static_cast<uint64_t>(info.st_dev);
    record.inode = static_cast<uint64_t>(info.st_ino);
    record.isDir = S_ISDIR(info.st_mode) ? 1 : 0;
    // A folder's st_size is a file-system detail, not a size to show: folders report 0.
    record.size = record.isDir ? 0 : static_cast<int64_t>(info.st_size);
    record.modified = static_cast<int32_t>(static_cast<uint32_t>(info.st_mtime));
    return normalised;
}

}  // namespace lum
