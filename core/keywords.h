// Keyword clean-up and the history lists' updates: the canonical keyword text (lower-cased,
// trimmed, sorted, without duplicates, title-cased) and the recent titles, places, keywords,
// phrases and tag sets that the tagging pages offer again.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "core/datafiles.h"

namespace lum {

// Replaces every run of blanks (byte 32 only) by one blank.
std::string CollapseBlankRuns(std::string_view text);

// Every letter of a UTF-8 text in lower case (the simple Unicode mapping, the same in every
// locale); bytes that are not UTF-8 stay as they are.
std::string LowerCaseUtf8(std::string_view text);

// The keyword items of a text: blank runs collapsed, split at commas (a leading comma and an
// item of blanks give an empty item; consecutive commas do not), each item lower-cased (every
// letter, not only ASCII) and trimmed, then sorted by byte order without duplicates.
std::vector<std::string> KeywordItems(std::string_view text);

// The canonical keyword text, in place: the items joined by "," and title-cased
// ("sky, sea, " gives ",Sea,Sky"). Records nothing; the desktop program's folder tagging uses it.
void CleanKeywordList(std::string& text);

// Records text at the front of list under HistoryLock: equal entries go, the list keeps at most
// kHistoryMax entries.
void PushHistory(HistoryList& list, const std::string& text);

// CleanKeywordList, and records the single keywords in KeywordHistory and the phrase in
// KeyphraseHistory (both in lower case).
void NormaliseKeywords(std::string& text);

// What one tag write or update records: keywords normalises kw in place (the caller then writes
// that text), then the title, the place "ct|st|cy" and the tag set "hl|kw|ct|st|cy" (blank runs
// collapsed) are recorded.
void UpdateHistory(const std::string& title, std::string& keywords, const std::string& city,
                   const std::string& state, const std::string& country);

}  // namespace lum
