// A small tmpfs mounted over a folder for one test (root only), and a way to fill it, for the
// cases where a disk runs out of space.
#pragma once

#include <fcntl.h>
#include <sys/mount.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <string>

namespace lum::test {

class SmallMount {
public:
    SmallMount(const std::string& path, const char* size) : path_(path) {
        std::filesystem::create_directories(path);
        mounted_ = ::geteuid() == 0 && ::mount("tmpfs", path.c_str(), "tmpfs", 0,
                                               (std::string("size=") + size).c_str()) == 0;
    }
    ~SmallMount() {
        if (mounted_) ::umount2(path_.c_str(), MNT_DETACH);
    }
    SmallMount(const SmallMount&) = delete;
    SmallMount& operator=(const SmallMount&) = delete;
    bool Mounted() const { return mounted_; }
    bool ReadOnly() const {
        return ::mount(nullptr, path_.c_str(), nullptr, MS_REMOUNT | MS_RDONLY, nullptr) == 0;
    }

private:
    std::string path_;
    bool mounted_ = false;
};

// Fills the file system that path is on with the file path, to its last byte.
inline bool FillDisk(const std::string& path) {
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0) return false;
    const std::string block(64 * 1024, 'x');
    while (::write(fd, block.data(), block.size()) == static_cast<ssize_t>(block.size())) {
    }
    while (::write(fd, "x", 1) == 1) {
    }
    const bool full = errno == ENOSPC;
    ::close(fd);
    return full;
}

}  // namespace lum::test
