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

std::string TxLogErrorText(const std::string& path) {
    return "Error Opening Tx Log: " + path + "\nAnother instance of this program is already running?";
}

}  // namespace lum
