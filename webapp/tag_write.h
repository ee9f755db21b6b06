// The two requests that change the catalogue: the tag write of one image (c=ts) and the update
// of one image (c=us). Each appends its transaction line, runs the tag writer and, when it
// reports the line applied, sets the file times and rewrites the record in memory and in its
// slot with what the written file reads; the answer is plain text ending in one answer line.
#pragma once

#include <string>
#include <string_view>

#include "webapp/page.h"

namespace lum {

inline constexpr const char* kCrossSiteAnswer = "X403 Cross-site request refused\r\n";
inline constexpr const char* kCatalogueBusyAnswer =
    "X503 The catalogue is being rebuilt; try again\r\n";
inline constexpr const char* kNoDataAnswer = "X204 NO DATA\r\n";
inline constexpr const char* kOpeningDatabaseAnswer = "X500 Opening database\r\n";
inline constexpr const char* kTxLogAnswer = "X500 Writing transaction log\r\n";
inline constexpr const char* kTagWriterTimeoutAnswer = "X500 Tag writer timed out\r\n";
inline constexpr const char* kRankingAnswer =
    "X400 Ranking must be one digit from 0 to 9, or empty\r\n";
inline constexpr const char* kImageFileRefusedAnswer =
    "X403 Not a regular file inside the image folder\r\n";
// A Tag page made before the record last changed would undo that change with its old values.
inline constexpr const char* kChangedSinceAnswer =
    "X409 This photo was changed since this page was opened\r\n";

// What the Tag page shows of a record (title, keywords, ranking, city, state, country) as a
// short text that changes whenever one of them does. The page sends it back with a save (was),
// so a save of a photo changed since the page was made is refused.
std::string RecordStamp(std::string_view record);

// The answer when the tag writer did not apply the request's line.
std::string TagWriterFailedAnswer(const std::string& reason);
// The answer when the line waits for a later run, saying why in words.
std::string NotSavedYetAnswer(const std::string& reason);

// The body of a tag write: the 80 history lines, then the answer line.
std::string DoWriteTags(const PageRequest& request, const tagHSCATALOGUE& page);
// The body of an update: the answer line.
std::string DoUpdate(const PageRequest& request, const tagHSCATALOGUE& page);

// The 80 history lines: 8 phrases, 24 keywords (sorted), 24 titles, 24 places, each title-cased
// and XML-escaped, padded with empty lines.
std::string HistoryLines();


}  // namespace lum
