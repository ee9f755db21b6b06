// "mimes.dat" (extension to MIME type or CGI interpreter) and "keywords.dat" (the five
// history lists of the web application).
#pragma once

#include <array>
#include <list>
#include <mutex>
#include <string>
#include <string_view>

#include "core/collections.h"

namespace lum {

inline constexpr const char* kMimesFileName = "mimes.dat";
inline constexpr const char* kKeywordsFileName = "keywords.dat";
inline constexpr int kHistoryMax = 24;

// Most recent entry first, at most kHistoryMax entries.
using HistoryList = std::list<std::string>;

extern HistoryList TitleHistory;
extern HistoryList PlaceHistory;
extern HistoryList KeywordHistory;    // held in lower case
extern HistoryList KeyphraseHistory;  // held in lower case
extern HistoryList TagHistory;
extern std::mutex HistoryLock;

// The five lists in file order: titles, places, keywords, phrases, tags.
using HistoryGroups = std::array<HistoryList, 5>;

// The MIME table that the text of "mimes.dat" gives: lower-cased extension to type or
// "!interpreter". Pure: safe on any input.
CMapEx<std::string, std::string> ParseMimes(std::string_view text);
// The history lists that the text of "keywords.dat" gives (24 lines per group; the keyword and
// phrase groups lower-cased). Pure: safe on any input.
HistoryGroups ParseKeywords(std::string_view text);

// Read the file and install what its Parse function gives. 0 when read, 3 when the file could
// not be opened or read, a folder of that name included (posted as LogFatal); the MIME table
// is then empty and the history lists stay as they were. A missing "keywords.dat" is a new
// app folder's normal state: one status line, 0, the lists as they were.
int LoadMimes();
int LoadKeywords();
// 0 when written (temp file and rename), 3 when it could not be written.
[[nodiscard]] int SaveKeywords();

}  // namespace lum
