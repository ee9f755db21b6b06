// How far the tag writer has applied "tx.log": a small state file beside the log, held under
// an exclusive flock for the whole run so tag writers started at once take turns.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <string>
#include <vector>

namespace lum::tagwriter {

// One line before the offset that a run left pending: its start and the offset after its
// line feed. The next run tries it again before any new line.
struct HeldLine {
    uint64_t start = 0;
    uint64_t end = 0;
    bool operator==(const HeldLine&) const = default;
};

// A pending line holds back only the later lines of its own image, and each of those is held
// too; beyond this many held lines a run stops at the next pending line instead.
inline constexpr size_t kMaxHeldLines = 1000;

// Where the next new line starts, and which log that offset belongs to: the log's device and
// inode, and a hash of the bytes just before the offset. A log that was replaced, truncated
// or rewritten no longer matches and is applied again from its beginning. held lists the
// lines before the offset still waiting, in log order.
struct LogPosition {
    uint64_t offset = 0;
    uint64_t device = 0;
    uint64_t inode = 0;
    uint64_t tailHash = 0;
    std::vector<HeldLine> held;
};

// The bytes before an offset that LogPosition::tailHash covers.
inline constexpr size_t kTailBytes = 256;
uint64_t HashBytes(const char* data, size_t size);

// The text of a state file and back; Parse gives false for anything it did not write.
std::string FormatPosition(const LogPosition& position);
bool ParsePosition(const std::string& text, LogPosition& position);

class ProgressFile {
public:
    ProgressFile() = default;
    ~ProgressFile();
    ProgressFile(const ProgressFile&) = delete;
    ProgressFile& operator=(const ProgressFile&) = delete;

    // Opens (creating) the state file and waits for its exclusive lock. False, with error
    // set, when it cannot be opened or locked.
    bool OpenAndLock(const std::string& path, std::string& error);
    // The stored position; a zero position when the file is new or unreadable.
    LogPosition Read() const;
    // Stores position (in place: the lock belongs to this file, so it cannot be renamed).
    bool Write(const LogPosition& position);
    // Makes the stored position lasting.
    void Sync();

private:
    int fd_ = -1;
};

}  // namespace lum::tagwriter
