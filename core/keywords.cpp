// Keyword clean-up and the history lists' updates. Each push takes HistoryLock alone and for
// the list change only, so no thread ever waits for another lock while holding it.
#include "core/keywords.h"

#include <locale.h>
#include <wctype.h>

#include <algorithm>
#include <cstdint>
#include <mutex>

#include "core/text.h"

namespace lum {

namespace {

// Drops entries from the back beyond the cap. HistoryLock is held by the caller.
void CapHistory(HistoryList& list) {
    while (list.size() > static_cast<size_t>(kHistoryMax)) list.pop_back();
}

std::string JoinItems(const std::vector<std::string>& items) {
    std::string joined;
    for (size_t i = 0; i < items.size(); ++i) {
        if (i > 0) joined += ',';
        joined += items[i];
    }
    return joined;
}

// The letters' lower case comes from the C.UTF-8 tables, whatever locale the process has set.
locale_t Utf8Locale() {
    static const locale_t locale = ::newlocale(LC_CTYPE_MASK, "C.UTF-8", static_cast<locale_t>(0));
    return locale;
}

// The code point of the UTF-8 sequence at text[at], and its length; 0 when the bytes there are
// not one well-formed sequence.
size_t DecodeUtf8(std::string_view text, size_t at, uint32_t& code) {
    const auto byte = [&](size_t i) { return static_cast<unsigned char>(text[at + i]); };
    const unsigned char lead = byte(0);
    size_t length;
    uint32_t min;
    if (lead < 0x80) {
        code = lead;
        return 1;
    } else if (lead >= 0xC2 && lead <= 0xDF) {
        length = 2, code = lead & 0x1Fu, min = 0x80;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
        length = 3, code = lead & 0x0Fu, min = 0x800;
    } else if (lead >= 0xF0 && lead <= 0xF4) {
        length = 4, code = lead & 0x07u, min = 0x10000;
    } else {
        return 0;
    }
    if (at + length > text.size()) return 0;
    for (size_t i = 1; i < length; ++i) {
        if ((byte(i) & 0xC0u) != 0x80u) return 0;
        code = (code << 6) | (byte(i) & 0x3Fu);
    }
    if (code < min || code > 0x10FFFF || (code >= 0xD800 && code <= 0xDFFF)) return 0;
    return length;
}

void EncodeUtf8(uint32_t code, std::string& out) {
    if (code < 0x80) {
        out += static_cast<char>(code);
    } else if (code < 0x800) {
        out += static_cast<char>(0xC0 | (code >> 6));
        out += static_cast<char>(0x80 | (code & 0x3F));
    } else if (code < 0x10000) {
        out += static_cast<char>(0xE0 | (code >> 12));
        out += static_cast<char>(0x80 | ((code >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (code & 0x3F));
    } else {
        out += static_cast<char>(0xF0 | (code >> 18));
        out += static_cast<char>(0x80 | ((code >> 12) & 0x3F));
        out += static_cast<char>(0x80 | ((code >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (code & 0x3F));
    }
}

}  // namespace

std::string LowerCaseUtf8(std::string_view text) {
    const locale_t locale = Utf8Locale();
    std::string out;
    out.reserve(text.size());
    for (size_t at = 0; at < text.size();) {
        uint32_t code = 0;
        const size_t length = DecodeUtf8(text, at, code);
        if (length == 0) {
            out += text[at++];  // not UTF-8: the byte stays as it is
            continue;
        }
        if (code < 0x80) {
            out += ToLowerAscii(static_cast<char>(code));
        } else if (locale == static_cast<locale_t>(0)) {
            out.append(text.substr(at, length));
        } else {
            const auto lower = static_cast<uint32_t>(::towlower_l(static_cast<wint_t>(code), locale));
            // Only a letter that stays a valid scalar value is replaced.
            if (lower == 0 || lower > 0x10FFFF || (lower >= 0xD800 && lower <= 0xDFFF)) {
                out.append(text.substr(at, length));
            } else {
                EncodeUtf8(lower, out);
            }
        }
        at += length;
    }
    return out;
}

std::string CollapseBlankRuns(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (char c : text) {
        if (c == ' ' && !out.empty() && out.back() == ' ') continue;
        out += c;
    }
    return out;
}

std::vector<std::string> KeywordItems(std::string_view text) {
    std::string rest = CollapseBlankRuns(text);
    std::vector<std::string> items;
    while (!rest.empty()) {
        std::string item = LowerCaseUtf8(PopTokenBy(rest, ","));
        Trim(item);
        items.push_back(std::move(item));
    }
    std::sort(items.begin(), items.end());
    items.erase(std::unique(items.begin(), items.end()), items.end());
    return items;
}

void CleanKeywordList(std::string& text) {
    text = JoinItems(KeywordItems(text));
    TitleCase(text);
}

void PushHistory(HistoryList& list, const std::string& text) {
    std::lock_guard<std::mutex> lock(HistoryLock);
    list.remove(text);
    list.push_front(text);
    CapHistory(list);
}

void NormaliseKeywords(std::string& text) {
    const std::vector<std::string> items = KeywordItems(text);
    {
        // In sort order, each to the front: the request's keywords stand first, the last
        // in sort order first.
        std::lock_guard<std::mutex> lock(HistoryLock);
        for (const std::string& item : items) {
            KeywordHistory.remove(item);
            if (!item.empty()) KeywordHistory.push_front(item);
        }
        CapHistory(KeywordHistory);
    }
    text = JoinItems(items);
    if (!text.empty()) PushHistory(KeyphraseHistory, text);
    TitleCase(text);
}

void UpdateHistory(const std::string& title, std::string& keywords, const std::string& city,
                   const std::string& state, const std::string& country) {
    NormaliseKeywords(keywords);
    if (!title.empty()) PushHistory(TitleHistory, title);
    PushHistory(PlaceHistory, city + "|" + state + "|" + country);
    PushHistory(TagHistory,
                CollapseBlankRuns(title + "|" + keywords + "|" + city + "|" + state + "|" + country));
}

}  // namespace lum
