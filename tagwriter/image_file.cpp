#include "tagwriter/image_file.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string_view>

#include "platform/file.h"

namespace lum::tagwriter {

namespace {

std::string ErrnoText(const std::string& what) { return what + ": " + std::strerror(errno); }

bool SameFile(const struct stat& a, const struct stat& b) {
    return a.st_dev == b.st_dev && a.st_ino == b.st_ino && a.st_size == b.st_size &&
           a.st_mtim.tv_sec == b.st_mtim.tv_sec && a.st_mtim.tv_nsec == b.st_mtim.tv_nsec;
}

class Fd {
public:
    explicit Fd(int fd) : fd_(fd) {}
    ~Fd() {
        if (fd_ >= 0) ::close(fd_);
    }
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
    int get() const { return fd_; }
    // Closes now and reports whether the close worked (a deferred write error shows here).
    bool Close() {
        const int fd = fd_;
        fd_ = -1;
        return ::close(fd) == 0;
    }

private:
    int fd_;
};

}  // namespace

bool ReadImageFile(const std::string& path, ImageFile& image, std::string& error) {
    image = ImageFile{};
    std::unique_ptr<char, decltype(&std::free)> real(::realpath(path.c_str(), nullptr), &std::free);
    if (!real) {
        error = ErrnoText("cannot find the file");
        return false;
    }
    image.path = real.get();
    Fd fd(::open(image.path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK));
    if (fd.get() < 0) {
        error = ErrnoText("cannot open the file");
        return false;
    }
    if (::fstat(fd.get(), &image.status) != 0) {
        error = ErrnoText("cannot examine the file");
        return false;
    }
    if (!S_ISREG(image.status.st_mode)) {
        error = "not a regular file";
        return false;
    }
    if (image.status.st_size > kMaxImageBytes) {
        error = "the file is larger than " + std::to_string(kMaxImageBytes >> 20) + " MiB";
        return false;
    }
    // Not zero-filled first: every byte is read over.
    image.size = static_cast<size_t>(image.status.st_size);
    image.bytes.reset(new char[image.size == 0 ? 1 : image.size]);
    size_t done = 0;
    while (done < image.size) {
        const ssize_t n = ::read(fd.get(), image.bytes.get() + done, image.size - done);
        if (n < 0) {
            if (errno == EINTR) continue;
            error = ErrnoText("cannot read the file");
            return false;
        }
        if (n == 0) break;
        done += static_cast<size_t>(n);
    }
    struct stat after {};
    char probe = 0;
    if (done != image.size || ::read(fd.get(), &probe, 1) != 0 || ::fstat(fd.get(), &after) != 0 ||
        !SameFile(after, image.status)) {
        error = "the file changed while it was read";
        return false;
    }
    return true;
}

bool ReplaceImageFile(const ImageFile& image, const char* bytes, size_t size, std::string& error) {
    const size_t slash = image.path.rfind('/');
    const std::string folder = slash == 0 ? "/" : image.path.substr(0, slash);
    const std::string name = image.path.substr(slash + 1);
    // Hidden, and no image extension, so a scan running meanwhile never catalogues it.
    std::string temp = folder + (folder == "/" ? "" : "/") + "." + name + ".tagwriter-XXXXXX";
    Fd fd(::mkostemp(temp.data(), O_CLOEXEC));
    if (fd.get() < 0) {
        error = ErrnoText("cannot make a temp file in " + folder);
        return false;
    }
    auto fail = [&](const std::string& what) {
        error = ErrnoText(what);
        ::unlink(temp.c_str());
        return false;
    };
    if (WriteAll(fd.get(), std::string_view(bytes, size)) != 0)
        return fail("cannot write the temp file");
    // The owner first: a change of owner clears the set-id bits that the mode then restores.
    if (::geteuid() == 0 && ::fchown(fd.get(), image.status.st_uid, image.status.st_gid) != 0)
        return fail("cannot give the temp file the image's owner");
    if (::fchmod(fd.get(), image.status.st_mode & 07777) != 0)
        return fail("cannot give the temp file the image's mode");
    const struct timespec times[2] = {image.status.st_atim, image.status.st_mtim};
    if (::futimens(fd.get(), times) != 0)
        return fail("cannot give the temp file the image's times");
    if (::fsync(fd.get()) != 0) return fail("cannot sync the temp file");
    if (!fd.Close()) return fail("cannot close the temp file");

    // A file changed or replaced since it was read keeps that newer content.
    struct stat now {};
    if (::stat(image.path.c_str(), &now) != 0 || !SameFile(now, image.status)) {
        errno = 0;
        error = "the file changed while it was being tagged; left as it is";
        ::unlink(temp.c_str());
        return false;
    }
    if (::rename(temp.c_str(), image.path.c_str()) != 0) return fail("cannot replace the file");
    // The rename is only lasting once the folder is synced.
    Fd dir(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (dir.get() >= 0) ::fsync(dir.get());
    return true;
}

}  // namespace lum::tagwriter
