// Text helpers shared by both programs: record fields, tokens, slashes, escaping, case folding.
// Everything works on bytes; only ASCII letters are ever folded, so UTF-8 sequences pass untouched.
#include "core/text.h"

#include <algorithm>
#include <climits>
#include <cstdint>
#include <cstring>

namespace lum {

std::string ToLowerAscii(std::string_view text) {
    std::string lowered(text);
    MakeLowerAscii(lowered);
    return lowered;
}

void MakeLowerAscii(std::string& text) {
    for (char& c : text) c = ToLowerAscii(c);
}

// Orders like strcmp on ASCII-folded bytes. When one string is a folded prefix of the other, the
// shorter sorts first, so "ab" against "ABc" returns -1; a differing byte returns the difference
// of the folded values instead, so only the sign is meaningful.
int CompareNoCase(std::string_view a, std::string_view b) {
    const size_t common = std::min(a.size(), b.size());
    size_t i = 0;
    // Sorted paths share long prefixes: skip bytes that are equal as they stand, 8 at a time.
    while (i + 8 <= common && std::memcmp(a.data() + i, b.data() + i, 8) == 0) i += 8;
    // Folding starts at the first 8-byte block that differs as raw bytes; "Photos/A" against
    // "photos/a" differs in block 0, so every byte is folded and they compare equal.
    for (; i < common; ++i) {
        // Compare as unsigned bytes so that bytes above 127 sort after ASCII.
        const int ca = static_cast<unsigned char>(ToLowerAscii(a[i]));
        const int cb = static_cast<unsigned char>(ToLowerAscii(b[i]));
        if (ca != cb) return ca - cb;
    }
    if (a.size() == b.size()) return 0;
    return a.size() < b.size() ? -1 : 1;
}

// A brute-force scan from `from`. It returns npos when from lies past the end or the needle cannot
// fit in what is left; the check is written as size minus from, which cannot wrap because from <=
// size is tested first. An empty needle matches at from.
size_t FindNoCase(std::string_view haystack, std::string_view needle, size_t from) {
    if (from > haystack.size() || needle.size() > haystack.size() - from)
        return std::string_view::npos;
    // The last start index at which the whole needle still fits: haystack "abc" and needle "bc"
    // give 1.
    const size_t last = haystack.size() - needle.size();
    for (size_t i = from; i <= last; ++i) {
        size_t k = 0;
        while (k < needle.size() && ToLowerAscii(haystack[i + k]) == ToLowerAscii(needle[k])) ++k;
        if (k == needle.size()) return i;
    }
    return std::string_view::npos;
}

bool IsSpaceByte(char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

void TrimRight(std::string& text) {
    size_t end = text.size();
    while (end > 0 && IsSpaceByte(text[end - 1])) --end;
    text.erase(end);
}

void TrimLeft(std::string& text) {
    size_t begin = 0;
    while (begin < text.size() && IsSpaceByte(text[begin])) ++begin;
    text.erase(0, begin);
}

void Trim(std::string& text) {
    TrimRight(text);
    TrimLeft(text);
}

// n bars give n+1 fields and empty pieces are kept, so "a||b" gives "a", "", "b". Joining with '|'
// restores the text exactly.
void SplitFields(std::string_view text, CArrayEx<std::string>& fields) {
    fields.clear();
    size_t start = 0;
    for (;;) {
        const size_t bar = text.find('|', start);
        if (bar == std::string_view::npos) break;
        fields.emplace_back(text.substr(start, bar - start));
        start = bar + 1;
    }
    // The piece after the last '|' always counts, so "" gives one empty field.
    fields.emplace_back(text.substr(start));
}

std::string JoinFields(const CArrayEx<std::string>& fields) {
    std::string joined;
    for (size_t i = 0; i < fields.size(); ++i) {
        if (i > 0) joined += '|';
        joined += fields[i];
    }
    return joined;
}


// A byte is raised at the start and after a space, comma, full stop or bar; no other byte is
// lowered. "new york,usa" becomes "New York,Usa".
void TitleCase(std::string& text) {
    bool raiseNext = true;
    for (char& c : text) {
        if (raiseNext) c = ToUpperAscii(c);
        raiseNext = (c == ' ' || c == ',' || c == '.' || c == '|');
    }
}

// head ends at the first separator and rest starts after the whole run of separators: "a,, b" with
// ", " gives "a" and "b". Text without a separator is all head; a leading separator gives an empty
// head.
void SplitAtAny(std::string_view text, std::string_view separators, std::string& head,
                std::string& rest) {
    const size_t at = text.find_first_of(separators);
    if (at == std::string_view::npos) {
        head.assign(text);
        rest.clear();
        return;
    }
    head.assign(text.substr(0, at));
    const size_t after = text.find_first_not_of(separators, at);
    if (after == std::string_view::npos) {
        rest.clear();
    } else {
        rest.assign(text.substr(after));
    }
}

std::string PopToken(std::string& text) { return PopTokenBy(text, "\r\n\t=, "); }

// Removes the token and the run of separators after it from text, so "key = value" returns "key"
// and leaves "value". Without a separator the whole text is swapped out and text is left empty, so
// repeated calls always end.
std::string PopTokenBy(std::string& text, std::string_view separators) {
    const size_t at = text.find_first_of(separators);
    if (at == std::string::npos) {
        std::string whole;
        whole.swap(text);
        return whole;
    }
    std::string token = text.substr(0, at);
    const size_t after = text.find_first_not_of(separators, at);
    text.erase(0, after == std::string::npos ? text.size() : after);
    return token;
}

// Backslashes are turned first, so both flags see forward slashes. Append leaves empty text empty;
// with kSlashStrip, "C:\dir\" becomes "C:/dir".
void NormaliseSlashes(std::string& text, int flags) {
    std::replace(text.begin(), text.end(), '\\', '/');
    if ((flags & kSlashAppend) && !text.empty() && text.back() != '/') text += '/';
    if (flags & kSlashStrip) {
        // The root keeps its one slash: "/" names a folder, "" names nothing.
        while (text.size() > 1 && text.back() == '/') text.pop_back();
    }
}

// Reads digits up to the first non-digit; empty text or a non-digit start gives 0. The test before
// each step returns INT64_MAX instead of letting value*10+digit overflow.
int64_t LeadingDigits(std::string_view text) {
    int64_t value = 0;
    for (char c : text) {
        if (c < '0' || c > '9') break;
        const int digit = c - '0';
        if (value > (INT64_MAX - digit) / 10) return INT64_MAX;
        value = value * 10 + digit;
    }
    return value;
}

// One optional sign, then digits: "-12abc" gives -12, "99999999999" gives INT_MAX, and "- 5" gives
// 0 because the blank ends the digits.
int LeadingInt(std::string_view text) {
    bool negative = false;
    if (!text.empty() && (text.front() == '+' || text.front() == '-')) {
        negative = text.front() == '-';
        text.remove_prefix(1);
    }
    // INT64_MAX is far beyond int on either side, so the clamp below sees a held value too.
    const int64_t value = negative ? -LeadingDigits(text) : LeadingDigits(text);
    return static_cast<int>(std::clamp<int64_t>(value, INT_MIN, INT_MAX));
}

int WholeNumber(std::string_view text) {
    while (!text.empty() && IsSpaceByte(text.front())) text.remove_prefix(1);
    return LeadingInt(text);
}

const char* XmlEntity(char c) {
    switch (c) {
        case '&':
            return "&amp;";
        case '"':
            return "&quot;";
        case '\'':
            return "&apos;";
        case '>':
            return "&gt;";
        case '<':
            return "&lt;";
        default:
            return nullptr;
    }
}

std::string XmlEscape(std::string_view text) {
    std::string escaped;
    escaped.reserve(text.size());
    for (char c : text) {
        if (const char* entity = XmlEntity(c)) {
            escaped += entity;
        } else {
            escaped += c;
        }
    }
    return escaped;
}

bool HasControlBytes(std::string_view text, std::string_view allowed) {
    for (char c : text)
        if (IsControlByte(static_cast<unsigned char>(c)) && allowed.find(c) == allowed.npos)
            return true;
    return false;
}

// Each control byte, and with kQuotesToo each '"' and '\\', becomes \x plus two upper-case hex
// digits of the unsigned byte, so a quote becomes \x22. Being unsigned keeps b >> 4 within 0 to
// 15.
void AppendEscapedControls(std::string& out, std::string_view text, EscapeSet set) {
    static const char kHex[] = "0123456789ABCDEF";
    const bool quotes = set == EscapeSet::kQuotesToo;
    for (char ch : text) {
        const auto b = static_cast<unsigned char>(ch);
        if (IsControlByte(b) || (quotes && (ch == '"' || ch == '\\'))) {
            out += "\\x";
            out += kHex[b >> 4];
            out += kHex[b & 15];
        } else {
            out += ch;
        }
    }
}

std::string EscapeControls(std::string_view text, EscapeSet set) {
    std::string out;
    out.reserve(text.size());
    AppendEscapedControls(out, text, set);
    return out;
}

void BlankControlBytes(std::string& text) {
    for (char& c : text)
        if (IsControlByte(static_cast<unsigned char>(c))) c = ' ';
}

// After this the text holds no control byte and no '|', so it can be stored as one field that
// SplitFields will not cut.
void CleanFieldText(std::string& text) {
    BlankControlBytes(text);
    std::replace(text.begin(), text.end(), '|', '$');
}

// Keeps the found character: "a/b/c" with '/' gives "a/b/"; empty when it is absent.
std::string UpToLast(std::string_view text, char c) {
    const size_t at = text.rfind(c);
    if (at == std::string_view::npos) return {};
    return std::string(text.substr(0, at + 1));
}

// No slash gives "."; a slash only at the front gives "/"; otherwise the part before the last
// slash, so "a/b/" gives "a/b".
std::string FolderOf(std::string_view path) {
    const size_t slash = path.rfind('/');
    if (slash == std::string_view::npos) return ".";
    return slash == 0 ? "/" : std::string(path.substr(0, slash));
}

// Ties are broken bytewise, so "ABC" sorts before "abc" and any two distinct strings get a fixed
// order.
int CompareNoCaseForSort(std::string_view a, std::string_view b) {
    const int result = CompareNoCase(a, b);
    if (result != 0) return result;
    return a.compare(b);
}

// The first byte is skipped so a leading slash is not counted: "/a/b" and "a/b" both give 1.
int CountSlashes(std::string_view text) {
    if (text.size() < 2) return 0;
    return static_cast<int>(std::count(text.begin() + 1, text.end(), '/'));
}

// Trailing slashes are dropped first, then the text is kept through the last slash left: "a/b/"
// gives "a/", "/a" gives "/", and "a" or "/" give "".
std::string ParentPath(std::string_view folder) {
    while (!folder.empty() && folder.back() == '/') folder.remove_suffix(1);
    const size_t at = folder.rfind('/');
    if (at == std::string_view::npos) return {};
    return std::string(folder.substr(0, at + 1));
}

bool IsUtf8(std::string_view text) {
    const auto* p = reinterpret_cast<const unsigned char*>(text.data());
    const auto* end = p + text.size();
    while (p < end) {
        const unsigned char c = *p;
        int more = 0;
        uint32_t code = 0;
        if (c < 0x80) {
            ++p;
            continue;
        } else if (c >= 0xc2 && c <= 0xdf) {
            more = 1;
            code = c & 0x1f;
        } else if (c >= 0xe0 && c <= 0xef) {
            more = 2;
            code = c & 0x0f;
        } else if (c >= 0xf0 && c <= 0xf4) {
            more = 3;
            code = c & 0x07;
        } else {
            return false;
        }
        // end minus p counts the lead byte too, so a sequence is cut short when fewer than more+1
        // bytes remain.
        if (end - p <= more) return false;
        for (int i = 1; i <= more; ++i) {
            if ((p[i] & 0xc0) != 0x80) return false;
            code = (code << 6) | (p[i] & 0x3f);
        }
        // Rejects overlong 3- and 4-byte forms, values above 0x10FFFF and surrogates; E0 80 80
        // decodes to 0, below 0x800, and fails.
        if ((more == 2 && code < 0x800) || (more == 3 && code < 0x10000) || code > 0x10ffff ||
            (code >= 0xd800 && code <= 0xdfff))
            return false;
        p += more + 1;
    }
    return true;
}

std::string Latin1ToUtf8(std::string_view text) {
    std::string out;
    out.reserve(text.size() * 2);
    for (unsigned char c : text) {
        if (c < 0x80) {
            out += static_cast<char>(c);
        } else {
            // Each byte from 0x80 up becomes two bytes: 0xE9 becomes C3 A9, so doubling the
            // reserve covers the longest result.
            out += static_cast<char>(0xc0 | (c >> 6));
            out += static_cast<char>(0x80 | (c & 0x3f));
        }
    }
    return out;
}

// An absent declaration gives kNone, the three listed values map to kUtf8 or kLatin1, and any
// other value that is present gives kOther.
IptcCharacterSet ReadIptcCharacterSet(std::optional<std::string_view> declaration) {
    if (!declaration) return IptcCharacterSet::kNone;
    if (*declaration == "\x1b%G") return IptcCharacterSet::kUtf8;
    if (*declaration == "\x1b.A" || *declaration == "\x1b-A") return IptcCharacterSet::kLatin1;
    return IptcCharacterSet::kOther;
}

std::string IptcTextToUtf8(std::string_view text, IptcCharacterSet set) {
    if (set == IptcCharacterSet::kLatin1) return Latin1ToUtf8(text);
    // Declared UTF-8 is copied without a check; with no declaration or an unknown one, valid UTF-8
    // is kept and anything else is read as Latin-1.
    if (set == IptcCharacterSet::kUtf8 || IsUtf8(text)) return std::string(text);
    return Latin1ToUtf8(text);
}

}  // namespace lum
