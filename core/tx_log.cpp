// Appending to the transaction log under a bounded exclusive flock.
#include "core/tx_log.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <thread>


namespace lum {

namespace {

// Takes the lock, retrying until wait has passed; flock itself cannot time out.
int LockWithin(int fd, std::chrono::milliseconds wait) {
    const auto deadline = std::chrono::steady_clock::now() + wait;
    auto pause = std::chrono::milliseconds(1);
    for (;;) {
        if (::flock(fd, LOCK_EX | LOCK_NB) == 0) return 0;
        if (errno == EINTR) continue;
        if (errno != EWOULDBLOCK) return errno;
        const auto now = std::chrono::steady_clock::now();
        if (now >= deadline) return EWOULDBLOCK;
        std::this_thread::sleep_for(
            std::min<std::chrono::steady_clock::duration>(pause, deadline - now));
        pause = std::min(pause * 2, std::chrono::milliseconds(50));
    }
}

}  // namespace

int AppendTxLog(std::string_view text, const std::string& path, std::chrono::milliseconds wait,
                long long* end) {
    const size_t slash = path.rfind('/');
    if (slash != std::string::npos && slash > 0) {
        const std::string folder = path.substr(0, slash);
        if (::mkdir(folder.c_str(), 0755) != 0 && errno != EEXIST) return errno;
    }
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    if (fd < 0) return errno;
    int error = LockWithin(fd, wait);
    if (error == 0) {
        struct stat before {};
        if (::fstat(fd, &before) != 0) {
            error = errno;
        } else {
            ssize_t written;
            do {
                written = ::write(fd, text.data(), text.size());
            } while (written < 0 && errno == EINTR);
            if (written != static_cast<ssize_t>(text.size())) {
                error = written < 0 ? errno : ENOSPC;
                // Half a line would be applied as a wrong edit: take it back.
                if (written > 0 && ::ftruncate(fd, before.st_size) != 0) error = errno;
            } else if (end != nullptr) {
                // Under the lock every append lands at the end, so this is where ours ends.
                const off_t at = ::lseek(fd, 0, SEEK_CUR);
                if (at < 0) error = errno;
                *end = static_cast<long long>(at);
            }
        }
    }
    ::close(fd);  // also releases the lock
    return error;
}

bool TxLogLinePath(long long end, std::string& imagePath, const std::string& path) {
    // A line is a path and a few short columns; one longer than this is none of ours.
    constexpr long long kLineMax = 64 * 1024;
    if (end < 2) return false;
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return false;
    const long long start = std::max(0LL, end - kLineMax);
    std::string text(static_cast<size_t>(end - start), '\0');
    size_t got = 0;
    while (got < text.size()) {
        const ssize_t n = ::pread(fd, text.data() + got, text.size() - got,
                                  static_cast<off_t>(start + static_cast<long long>(got)));
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        got += static_cast<size_t>(n);
    }
    ::close(fd);
    if (got != text.size() || text.back() != '\n') return false;
    const size_t previous = text.rfind('\n', text.size() - 2);
    if (previous == std::string::npos && start != 0) return false;
    const size_t begin = previous == std::string::npos ? 0 : previous + 1;
    const size_t bar = text.find('|', begin);
    if (bar == std::string::npos || bar == begin || bar >= text.size() - 1) return false;
    imagePath.assign(text, begin, bar - begin);
    return true;
}

std::string TxLogErrorText(const std::string& path) {
    return "Error Opening Tx Log: " + path + "\nAnother instance of this program is already running?";
}

}  // namespace lum
