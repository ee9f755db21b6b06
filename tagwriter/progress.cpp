/*
 * Keeps the log position in a small text file under an exclusive flock. The file holds a header
 * line, a line of offset, device, inode and tail hash, then one "start end" line per held range.
 * FormatPosition and ParsePosition convert between that text and LogPosition. OpenAndLock must
 * succeed before Read, Write or Sync, which all use its descriptor.
 */
#include "tagwriter/progress.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstring>

namespace lum::tagwriter {

namespace {
// FormatPosition writes only this header; ParsePosition also accepts kFirstHeader followed by the
// same lines.
constexpr const char* kHeader = "lumora-tagwriter position 2";
// The form before held lines, still read.
constexpr const char* kFirstHeader = "lumora-tagwriter position 1";
// Room for the header, the position and every held line.
constexpr size_t kMaxStateBytes = 512 + kMaxHeldLines * 42;
}

uint64_t HashBytes(const char* data, size_t size) {
    // The 64-bit FNV-1a offset basis and prime; empty input hashes to the basis.
    uint64_t hash = 1469598103934665603ull;  // FNV-1a
    for (size_t i = 0; i < size; ++i) {
        hash ^= static_cast<unsigned char>(data[i]);
        hash *= 1099511628211ull;
    }
    return hash;
}

std::string FormatPosition(const LogPosition& p) {
    char text[200];
    std::snprintf(text, sizeof text, "%s\n%" PRIu64 " %" PRIu64 " %" PRIu64 " %" PRIu64 "\n",
                  kHeader, p.offset, p.device, p.inode, p.tailHash);
    std::string out = text;
    for (const HeldLine& line : p.held) {
        std::snprintf(text, sizeof text, "%" PRIu64 " %" PRIu64 "\n", line.start, line.end);
        out += text;
    }
    return out;
}

bool ParsePosition(const std::string& text, LogPosition& p) {
    const std::string header = std::string(kHeader) + "\n";
    const std::string firstHeader = std::string(kFirstHeader) + "\n";
    size_t at = 0;
    if (text.compare(0, header.size(), header) == 0) {
        at = header.size();
    } else if (text.compare(0, firstHeader.size(), firstHeader) == 0) {
        at = firstHeader.size();
    } else {
        return false;
    }
    LogPosition read;
    char end = 0;
    int used = 0;
    // The character right after the fourth number must be a newline; %n, which n does not count,
    // gives how far the scan got.
    const int n = std::sscanf(text.c_str() + at,
                              "%" SCNu64 " %" SCNu64 " %" SCNu64 " %" SCNu64 "%c%n", &read.offset,
                              &read.device, &read.inode, &read.tailHash, &end, &used);
    if (n != 5 || end != '\n') return false;
    at += static_cast<size_t>(used);
    // Held lines, each inside the applied part and after the one before it.
    uint64_t last = 0;
    // Any bad held line fails the whole parse and leaves p untouched. Example: "100 5 7 9", "10
    // 20", "20 40" keeps both ranges, since a line may start where the last ended.
    while (at < text.size()) {
        HeldLine line;
        end = 0;
        if (std::sscanf(text.c_str() + at, "%" SCNu64 " %" SCNu64 "%c%n", &line.start, &line.end,
                        &end, &used) != 3 ||
            end != '\n' || line.start < last || line.end <= line.start ||
            line.end > read.offset || read.held.size() == kMaxHeldLines)
            return false;
        read.held.push_back(line);
        last = line.end;
        at += static_cast<size_t>(used);
    }
    p = read;
    return true;
}

ProgressFile::~ProgressFile() {
    if (fd_ >= 0) ::close(fd_);  // releases the lock
}

bool ProgressFile::OpenAndLock(const std::string& path, std::string& error) {
    // O_NOFOLLOW refuses a symlink as the last component; O_CLOEXEC keeps the descriptor, and so
    // the lock, out of child programs.
    fd_ = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0644);
    if (fd_ < 0) {
        error = "cannot open " + path + ": " + std::strerror(errno);
        return false;
    }
    // Blocks until another holder releases the file; an interrupted wait is retried.
    while (::flock(fd_, LOCK_EX) != 0) {
        if (errno == EINTR) continue;
        error = "cannot lock " + path + ": " + std::strerror(errno);
        ::close(fd_);
        // Reset so the destructor does not close it a second time.
        fd_ = -1;
        return false;
    }
    return true;
}

LogPosition ProgressFile::Read() const {
    std::string buffer(kMaxStateBytes, '\0');
    // An empty new file, a read error or unparsable text all give a default LogPosition.
    const ssize_t n = ::pread(fd_, buffer.data(), buffer.size(), 0);
    LogPosition position;
    if (n > 0 && ParsePosition(buffer.substr(0, static_cast<size_t>(n)), position))
        return position;
    return {};
}

bool ProgressFile::Write(const LogPosition& position) {
    const std::string text = FormatPosition(position);
    // The old text is overwritten from offset 0, then truncated so no tail of a longer earlier
    // text survives.
    if (::pwrite(fd_, text.data(), text.size(), 0) != static_cast<ssize_t>(text.size()))
        return false;
    return ::ftruncate(fd_, static_cast<off_t>(text.size())) == 0;
}

void ProgressFile::Sync() { ::fdatasync(fd_); }

}  // namespace lum::tagwriter
