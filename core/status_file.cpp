// The rebuild status file. A lock file beside it serialises read-modify-write between the
// cataloguer and the server; the value itself is replaced by rename, so a reader never sees
// half a number.
#include "core/status_file.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <string>

#include "core/log.h"
#include "platform/file.h"

namespace lum {
namespace {

// The lock beside the status file (beside its target when it is a symbolic link).
class StatusLock {
public:
    explicit StatusLock(const std::string& path) : lock_(ResolveLinks(path) + ".lock") {}
    bool Held() const { return lock_.Held(); }

private:
    FileLock lock_;
};

bool ReadUnlocked(int& value, const std::string& path) {
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return false;
    char buffer[32];
    ssize_t n;
    do {
        n = ::read(fd, buffer, sizeof buffer);
    } while (n < 0 && errno == EINTR);
    ::close(fd);
    if (n <= 0) return false;
    const char* end = buffer + n;
    const char* begin = buffer;
    while (begin < end && (*begin == ' ' || *begin == '\t')) ++begin;
    int parsed = 0;
    auto result = std::from_chars(begin, end, parsed);
    if (result.ec != std::errc() || result.ptr == begin) return false;
    value = parsed;
    return true;
}

bool WriteUnlocked(int value, const std::string& path) {
    std::string error;
    return WriteFileAtomically(path, std::to_string(value) + "\n", error);
}

}  // namespace

bool WriteStatus(int value, const std::string& path) {
    StatusLock lock(path);
    if (!lock.Held()) return false;
    return WriteUnlocked(value, path);
}

bool ReadStatus(int& value, const std::string& path) {
    StatusLock lock(path);
    return ReadUnlocked(value, path);
}

bool ExchangeStatus(int expected, int replacement, const std::string& path) {
    StatusLock lock(path);
    if (!lock.Held()) return false;
    int current = 0;
    if (!ReadUnlocked(current, path) || current != expected) return false;
    return WriteUnlocked(replacement, path);
}

bool CataloguerGuardHeld(const std::string& path) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return errno != ENOENT;
    int result;
    do {
        result = ::flock(fd, LOCK_SH | LOCK_NB);
    } while (result != 0 && errno == EINTR);
    const bool held = result != 0 && errno == EWOULDBLOCK;
    ::close(fd);  // drops the probe's lock
    return held;
}

void WriteStatusOrWarn(int value, const std::string& path) {
    if (!WriteStatus(value, path)) LogString("Cannot write status file: " + path, LogWarning);
}

}  // namespace lum
