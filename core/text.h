// Text helpers shared by both programs: record fields, tokens, slashes, escaping, case folding.
// Text is bytes; every case-insensitive operation folds ASCII letters only.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/collections.h"

namespace lum {

// English three-letter day and month names, for the dates of logs, HTTP heads and listings that
// must not follow the user's locale.
inline constexpr const char* kDayNames[7] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
inline constexpr const char* kMonthNames[12] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                                "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

// ASCII case folding, independent of the locale. Inline: searches and sorts call them per byte.
inline char ToLowerAscii(char c) {
    return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
}
inline char ToUpperAscii(char c) {
    return (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c;
}
std::string ToLowerAscii(std::string_view text);
void MakeLowerAscii(std::string& text);
// Negative, 0 or positive, comparing without regard to ASCII case.
int CompareNoCase(std::string_view a, std::string_view b);
// Finds needle in haystack without regard to ASCII case; npos when absent.
size_t FindNoCase(std::string_view haystack, std::string_view needle, size_t from = 0);

// White space as the trims of the catalogue and configuration readers see it:
// blank, TAB, LF, VT, FF, CR.
bool IsSpaceByte(char c);
void TrimRight(std::string& text);
void TrimLeft(std::string& text);
void Trim(std::string& text);

// Record fields.
void SplitFields(std::string_view text, CArrayEx<std::string>& fields);
std::string JoinFields(const CArrayEx<std::string>& fields);

void TitleCase(std::string& text);
void SplitAtAny(std::string_view text, std::string_view separators, std::string& head,
                std::string& rest);
std::string PopToken(std::string& text);
std::string PopTokenBy(std::string& text, std::string_view separators);

// Flag 1 appends a trailing '/', flag 2 strips every trailing '/' ("/" stays "/").
// Backslashes always become '/'; flag 4 (the Windows backslash form) is accepted and
// ignored, since paths here always use '/'.
enum : int { kSlashAppend = 1, kSlashStrip = 2, kSlashBackslash = 4 };
void NormaliseSlashes(std::string& text, int flags);

// Control bytes: the C0 controls (below 0x20) and DEL.
inline bool IsControlByte(unsigned char c) { return c < 0x20 || c == 0x7F; }
// True when text holds a control byte other than the ones listed in allowed (for example
// "\t" for a header value, which may hold HTAB).
bool HasControlBytes(std::string_view text, std::string_view allowed = {});

// The entity for & " ' > <, else null: what every XML and HTML escaper writes for them.
const char* XmlEntity(char c);
std::string XmlEscape(std::string_view text);
// Texts on their way into a log: control bytes written as \xHH, so one entry stays one line.
// kQuotesToo, for the event log and the access log, writes '"' and '\\' so too: a quote would
// end a field early, a backslash could look like an escape. kControlsOnly is for the tag
// writer's log, whose own lines quote values.
enum class EscapeSet { kQuotesToo, kControlsOnly };
void AppendEscapedControls(std::string& out, std::string_view text,
                           EscapeSet set = EscapeSet::kQuotesToo);
std::string EscapeControls(std::string_view text, EscapeSet set = EscapeSet::kQuotesToo);
// Control bytes become blanks: for texts that must stay on one line of a file or an answer.
void BlankControlBytes(std::string& text);
// The cleaning of a catalogue field text, as the scan stores what it reads: control bytes
// become blanks, '|' (the field separator) becomes '$'.
void CleanFieldText(std::string& text);
// Leading numbers, read while the digits last; 0 when there are none; never overflowing.
// The decimal digits at the very start of text (no blanks, no sign), held at INT64_MAX.
int64_t LeadingDigits(std::string_view text);
// An optional sign, then decimal digits, at the very start of text; held at the ends of int.
int LeadingInt(std::string_view text);
// Blanks (as IsSpaceByte sees them), then LeadingInt: how configuration values and search
// boxes read their numbers.
int WholeNumber(std::string_view text);
std::string UpToLast(std::string_view text, char c);
// The folder of a file path as a program's current folder: the path up to its last '/' (not
// included), "/" for a file in the root, "." for a bare name.
std::string FolderOf(std::string_view path);
// Case-insensitive order with a byte-order tie-break, so sorted output is deterministic.
int CompareNoCaseForSort(std::string_view a, std::string_view b);
int CountSlashes(std::string_view text);
std::string ParentPath(std::string_view folder);

// True when text is well-formed UTF-8 (shortest forms, no surrogates, at most U+10FFFF).
bool IsUtf8(std::string_view text);
// Each byte of text read as a Latin-1 character, written as UTF-8.
std::string Latin1ToUtf8(std::string_view text);

// The character set an IPTC envelope's CodedCharacterSet declares (ISO 2022 escapes): none,
// UTF-8 ("ESC % G"), Latin-1 ("ESC . A" or "ESC - A"), or another one.
enum class IptcCharacterSet { kNone, kUtf8, kLatin1, kOther };
IptcCharacterSet ReadIptcCharacterSet(std::optional<std::string_view> declaration);
// An IPTC text as UTF-8: declared Latin-1 converted, declared UTF-8 as it is; text in no or
// another declared set is taken as UTF-8 when it is valid UTF-8, else as Latin-1 (the usual).
std::string IptcTextToUtf8(std::string_view text, IptcCharacterSet set);

}  // namespace lum
