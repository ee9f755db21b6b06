// "mimes.dat" (extension to MIME type or CGI interpreter) and "keywords.dat" (the five
// history lists of the web application).
#pragma once

#include <list>
#include <mutex>
#include <string>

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

// 0 when read, 3 when the file could not be opened (posted as LogFatal).
int LoadMimes();
int LoadKeywords();
// 0 when written (temp file and rename), 3 when it could not be written.
int SaveKeywords();

}  // namespace lum
