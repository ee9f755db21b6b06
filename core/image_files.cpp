// Image paths checked against the image folder, and file times set on the file itself.
#include "core/image_files.h"

#include <fcntl.h>
#include <limits.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <memory>

#include "core/config.h"
#include "core/log.h"
#include "core/text.h"

namespace lum {

// Resolves links, "." and ".." to an absolute path; empty when the path cannot be resolved, a
// missing file included.
std::string RealPath(const std::string& path) {
    std::unique_ptr<char, decltype(&std::free)> real(::realpath(path.c_str(), nullptr), &std::free);
    return real ? std::string(real.get()) : std::string();
}

// Asks the kernel which path the descriptor really opened, so a check runs on the opened file and
// not on a name that could change; empty when the link cannot be read.
std::string OpenedPath(int fd) {
    char opened[PATH_MAX + 1];
    const std::string link = "/proc/self/fd/" + std::to_string(fd);
    const ssize_t length = ::readlink(link.c_str(), opened, PATH_MAX);
    return length > 0 ? std::string(opened, static_cast<size_t>(length)) : std::string();
}

// True only for a strict descendant: with folder "/img", "/img/a.jpg" passes, while "/img" and
// "/imgs/a.jpg" fail at the '/' test. "/" gets its own case because it already ends in '/'.
bool IsBelowFolder(const std::string& folder, const std::string& path) {
    if (folder.empty() || path.empty()) return false;
    if (folder == "/") return path.size() > 1 && path[0] == '/';
    return path.size() > folder.size() && path.compare(0, folder.size(), folder) == 0 &&
           path[folder.size()] == '/';
}

// realFile must already be resolved; an unresolvable image folder gives "" and so false.
bool InsideImageFolder(const std::string& realFile) {
    return IsBelowFolder(RealPath(ImageFolder), realFile);
}

// Mode 1 keeps the modified time, mode 2 adds 5 seconds, any other mode sets nothing.
std::optional<std::time_t> TaggedFileTime(std::time_t modified, int timestampMode) {
    switch (timestampMode) {
        case 1:
            return modified;
        case 2:
            return modified + 5;
        default:
            return std::nullopt;
    }
}

bool SetImageFileTimes(const std::string& path, std::time_t when) {
    // O_NOFOLLOW makes a linked final name fail with ELOOP; O_NONBLOCK keeps a FIFO from holding
    // up the open.
    const int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) {
        if (errno == ELOOP)
            LogString("Image file times not set, the image is a link: " + EscapeControls(path),
                      LogWarning);
        return false;
    }
    struct stat st {};
    bool done = false;
    if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && InsideImageFolder(OpenedPath(fd))) {
        const timespec times[2] = {{when, 0}, {when, 0}};
        done = ::futimens(fd, times) == 0;
    } else {
        LogString("Image file times not set, not a regular file inside the image folder: " +
                      EscapeControls(path),
                  LogWarning);
    }
    ::close(fd);
    return done;
}

// True when the mode sets no time.
bool RestoreTaggedFileTimes(const std::string& path, std::time_t modified, int timestampMode) {
    const std::optional<std::time_t> when = TaggedFileTime(modified, timestampMode);
    return !when || SetImageFileTimes(path, *when);
}

}  // namespace lum
