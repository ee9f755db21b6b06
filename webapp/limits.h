// Limits of the catalogue pages, kept in one place. The pattern limits are a variable so tests
// can lower them; everything else is fixed.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>

namespace lum {

// A page lists at most this many records, however many match.
inline constexpr int kMaxShownRecords = 1000;
// The longest record a catalogue slot admits; work copies of records are cut here.
inline constexpr size_t kRecordWorkArea = 1023;

// Limits for one search of a user's pattern in one field. A search that reaches one of them
// counts as no match, so one pathological pattern cannot stall a client thread.
struct PatternLimits {
    uint32_t match = 1'000'000;  // calls of the internal match function
    uint32_t depth = 10'000;     // backtracking depth
    uint32_t heapKiB = 65'536;   // backtracking memory
};

// The limits the catalogue search uses. Set before requests are served (tests lower them).
extern PatternLimits SearchPatternLimits;

}  // namespace lum

namespace lum {

// The time one search may take over all records. Past it the search ends with the records
// found so far and the page says so, so one costly pattern cannot hold a core for minutes.
// A variable so tests can lower it.
extern std::chrono::milliseconds SearchTimeLimit;

}  // namespace lum
