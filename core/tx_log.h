// The transaction log "logs/tx.log": the append-only list of tag edits that the external tag
// writer applies to the image files. Both programs append to it the same way.
#pragma once

#include <chrono>
#include <string>
#include <string_view>

namespace lum {

inline constexpr const char* kTxLogFolder = "logs";
inline constexpr const char* kTxLogPath = "logs/tx.log";
// How long an append waits for another writer (the other program, another thread) to finish.
inline constexpr std::chrono::milliseconds kTxLogLockWait{10000};

// Appends text (one or more whole lines) with one write, under a short exclusive flock on the
// file, so writers in either program never interleave and a reader under the same lock never
// sees half a line. The folder is created when missing. A write that does not complete is cut
// back off, so the log only ever grows by whole appends. Returns 0, or the errno of the failure
// (EWOULDBLOCK when the lock was not granted within wait). end, when given, receives the byte
// offset just after the appended text: the tag writer names each line's result by it.
[[nodiscard]] int AppendTxLog(std::string_view text, const std::string& path = kTxLogPath,
                              std::chrono::milliseconds wait = kTxLogLockWait,
                              long long* end = nullptr);

// The path of the line of the log that ends at end (the offset just after its line feed), as
// the tag writer names a line in its results; false when no whole line ends there.
[[nodiscard]] bool TxLogLinePath(long long end, std::string& imagePath,
                                 const std::string& path = kTxLogPath);

// The LogFatal text for a failed append.
std::string TxLogErrorText(const std::string& path = kTxLogPath);

}  // namespace lum
