// XML text and link values of the catalogue pages.
#include "webapp/page_text.h"

#include "core/text.h"

namespace lum {

namespace {

// A UTF-8 continuation byte has the form 10xxxxxx, so masking its top two bits leaves exactly
// 0x80.
bool IsContinuation(unsigned char c) { return (c & 0xC0) == 0x80; }

// Writes the byte as '%' and two upper-case hex digits; for example, 0xE9 becomes "%E9".
void AppendPercent(std::string& out, unsigned char c) {
    static const char kHex[] = "0123456789ABCDEF";
    out.push_back('%');
    out.push_back(kHex[c >> 4]);
    out.push_back(kHex[c & 0x0F]);
}

}  // namespace

// Returns the length of the well-formed UTF-8 character at at, or 0 when the bytes there do not
// form one. The lambda yields 0 past the end of the text, which fails the continuation test, so a
// sequence cut off by the end returns 0. Lead bytes 0x80 to 0xC1 and those above 0xF4 fall through
// to 0.
size_t Utf8CharLength(std::string_view text, size_t at) {
    const auto byte = [&](size_t i) -> unsigned char {
        return at + i < text.size() ? static_cast<unsigned char>(text[at + i]) : 0;
    };
    const unsigned char c = byte(0);
    if (c < 0x80) return 1;
    if (c >= 0xC2 && c <= 0xDF) return IsContinuation(byte(1)) ? 2 : 0;
    if (c >= 0xE0 && c <= 0xEF) {
        const unsigned char c1 = byte(1);
        if (!IsContinuation(c1) || !IsContinuation(byte(2))) return 0;
        // A lead byte of 0xE0 with a second byte below 0xA0 would spell a code point that fits in
        // two bytes.
        if (c == 0xE0 && c1 < 0xA0) return 0;  // overlong
        if (c == 0xED && c1 > 0x9F) return 0;  // surrogates
        // U+FFFE and U+FFFF are not XML characters.
        if (c == 0xEF && c1 == 0xBF && (byte(2) == 0xBE || byte(2) == 0xBF)) return 0;
        return 3;
    }
    if (c >= 0xF0 && c <= 0xF4) {
        const unsigned char c1 = byte(1);
        if (!IsContinuation(c1) || !IsContinuation(byte(2)) || !IsContinuation(byte(3))) {
            return 0;
        }
        if (c == 0xF0 && c1 < 0x90) return 0;  // overlong
        if (c == 0xF4 && c1 > 0x8F) return 0;  // above U+10FFFF
        return 4;
    }
    return 0;
}

// An ASCII byte that XmlEntity names becomes its entity, and a tab or a byte IsControlByte accepts
// is copied. Any other control byte is dropped.
void AppendXmlText(std::string& out, std::string_view text) {
    for (size_t at = 0; at < text.size();) {
        const unsigned char c = static_cast<unsigned char>(text[at]);
        if (c < 0x80) {
            if (const char* entity = XmlEntity(static_cast<char>(c))) {
                out += entity;
            } else if (c == '\t' || !IsControlByte(c)) {
                out.push_back(static_cast<char>(c));
            }
            ++at;
            continue;
        }
        const size_t length = Utf8CharLength(text, at);
        if (length > 0) {
            out.append(text, at, length);
            at += length;
        } else {
            // Latin-1: the byte is the code point.
            out.push_back(static_cast<char>(0xC0 | (c >> 6)));
            out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
            ++at;
        }
    }
}

std::string XmlText(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    AppendXmlText(out, text);
    return out;
}

namespace {

// Copies text with valid UTF-8 kept as it is and every other byte above 0x7F, and each ASCII
// byte the caller names, written as %XX: the one loop of the link and the thumbnail address.
template <typename Escapes>
void AppendPercentEncoded(std::string& out, std::string_view text, Escapes escapes) {
    for (size_t at = 0; at < text.size();) {
        const unsigned char c = static_cast<unsigned char>(text[at]);
        if (c >= 0x80) {
            const size_t length = Utf8CharLength(text, at);
            if (length > 0) {
                out.append(text, at, length);
                at += length;
                continue;
            }
            // A byte that starts no valid character is escaped alone, and the next byte is
            // examined afresh.
            AppendPercent(out, c);
        } else if (escapes(c)) {
            AppendPercent(out, c);
        } else {
            out.push_back(static_cast<char>(c));
        }
        ++at;
    }
}

}  // namespace

// '/', '?' and '=' stay as they are. For example, "a&b%" becomes "a%26b%25".
std::string LinkEscape(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    AppendPercentEncoded(out, text, [](unsigned char c) {
        switch (c) {
            case '&':
            case '"':
            case '\'':
            case '>':
            case '<':
            case '\\':
            case '%':
            case '+':
            case '#':
            case ';':
                return true;
            default:
                return IsControlByte(c);
        }
    });
    return out;
}

// '/' is kept so that the folder path stays a path. The 12 reserved bytes cover "/thumbs/" and
// ".jpg". XmlEscape is applied last because the address goes into the XML page.
std::string ThumbUrl(std::string_view relativePath) {
    std::string path;
    path.reserve(relativePath.size() + 12);
    path += "/thumbs/";
    AppendPercentEncoded(path, relativePath, [](unsigned char c) {
        return c == '%' || c == '#' || c == '?' || IsControlByte(c);
    });
    path += ".jpg";
    return XmlEscape(path);
}

}  // namespace lum
