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
constexpr const char* kHeader = "lumora-tagwriter position 1";
}

uint64_t HashBytes(const char* data, size_t size) {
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
    return text;
}

bool ParsePosition(const std::string& text, LogPosition& p) {
    const std::string header = std::string(kHeader) + "\n";
    if (text.compare(0, header.size(), header) != 0) return false;
    LogPosition read;
    char end = 0;
    const int n = std::sscanf(text.c_str() + header.size(),
                              "%" SCNu64 " %" SCNu64 " %" SCNu64 " %" SCNu64 "%c", &read.offset,
                              &read.device, &read.inode, &read.tailHash, &end);
    if (n != 5 || end != '\n') return false;
    p = read;
    return true;
}

ProgressFile::~ProgressFile() {
    if (fd_ >= 0) ::close(fd_);  // releases the lock
}

bool ProgressFile::OpenAndLock(const std::string& path, std::string& error) {
    fd_ = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0644);
    if (fd_ < 0) {
        error = "cannot open " + path + ": " + std::strerror(errno);
        return false;
    }
    while (::flock(fd_, LOCK_EX) != 0) {
        if (errno == EINTR) continue;
        error = "cannot lock " + path + ": " + std::strerror(errno);
        ::close(fd_);
        fd_ = -1;
        return false;
    }
    return true;
}

LogPosition ProgressFile::Read() const {
    char buffer[512];
    const ssize_t n = ::pread(fd_, buffer, sizeof buffer - 1, 0);
    LogPosition position;
    if (n > 0 && ParsePosition(std::string(buffer, static_cast<size_t>(n)), position))
        return position;
    return {};
}

bool ProgressFile::Write(const LogPosition& position) {
    const std::string text = FormatPosition(position);
    if (::pwrite(fd_, text.data(), text.size(), 0) != static_cast<ssize_t>(text.size()))
        return false;
    return ::ftruncate(fd_, static_cast<off_t>(text.size())) == 0;
}

void ProgressFile::Sync() { ::fdatasync(fd_); }

}  // namespace lum::tagwriter
