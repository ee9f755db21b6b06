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

// Failures that a later run may well get past: space, quotas, memory and descriptors run out
// for a while. A read-only file system or a refused permission stays until someone acts.
bool Transient(int error) {
    return error == ENOSPC || error == EDQUOT || error == EAGAIN ||
           error == EINTR || error == ENOMEM || error == EMFILE || error == ENFILE;
}

// Sets problem from errno for the step what.
bool Failed(FileProblem& problem, const std::string& what) {
    const int error = errno;
    problem.reason = error == ENOENT || error == ENOTDIR ? "file not found" : std::strerror(error);
    problem.detail = what + ": " + std::strerror(error);
    problem.transient = Transient(error);
    return false;
}

bool Refused(FileProblem& problem, const std::string& reason, const std::string& detail = "") {
    problem.reason = reason;
    problem.detail = detail.empty() ? reason : detail;
    problem.transient = false;
    return false;
}

// True when path lies below the folder root; both resolved already.
bool IsBelow(const std::string& root, const std::string& path) {
    if (root == "/") return path.size() > 1 && path[0] == '/';
    return path.size() > root.size() && path.compare(0, root.size(), root) == 0 &&
           path[root.size()] == '/';
}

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

bool ReadImageFile(const std::string& path, const std::string& root, ImageFile& image,
                   FileProblem& problem) {
    image = ImageFile{};
    std::unique_ptr<char, decltype(&std::free)> real(::realpath(path.c_str(), nullptr), &std::free);
    if (!real) return Failed(problem, "cannot find the file");
    image.path = real.get();
    // A link may lead anywhere; only what it resolves to inside the image folder is tagged.
    if (!IsBelow(root, image.path))
        return Refused(problem, "outside the image folder",
                       "outside the image folder " + root + ": it resolves to " + image.path);
    // No link followed: one put in place since the path was resolved is refused.
    Fd fd(::open(image.path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK | O_NOFOLLOW));
    if (fd.get() < 0) {
        if (errno == ELOOP) return Refused(problem, "not a regular file");
        return Failed(problem, "cannot open the file");
    }
    if (::fstat(fd.get(), &image.status) != 0) return Failed(problem, "cannot examine the file");
    if (!S_ISREG(image.status.st_mode)) return Refused(problem, "not a regular file");
    if (image.status.st_size > kMaxImageBytes)
        return Refused(problem,
                       "larger than " + std::to_string(kMaxImageBytes >> 20) + " MiB");
    // Not zero-filled first: every byte is read over.
    image.size = static_cast<size_t>(image.status.st_size);
    image.bytes.reset(new char[image.size == 0 ? 1 : image.size]);
    size_t done = 0;
    while (done < image.size) {
        const ssize_t n = ::read(fd.get(), image.bytes.get() + done, image.size - done);
        if (n < 0) {
            if (errno == EINTR) continue;
            return Failed(problem, "cannot read the file");
        }
        if (n == 0) break;
        done += static_cast<size_t>(n);
    }
    struct stat after {};
    char probe = 0;
    if (done != image.size || ::read(fd.get(), &probe, 1) != 0 || ::fstat(fd.get(), &after) != 0 ||
        !SameFile(after, image.status)) {
        return Refused(problem, "the file changed while it was read");
    }
    return true;
}

bool ReplaceImageFile(const ImageFile& image, const char* bytes, size_t size,
                      FileProblem& problem) {
    const size_t slash = image.path.rfind('/');
    const std::string folder = slash == 0 ? "/" : image.path.substr(0, slash);
    const std::string name = image.path.substr(slash + 1);
    // Hidden, and no image extension, so a scan running meanwhile never catalogues it.
    std::string temp = folder + (folder == "/" ? "" : "/") + "." + name + ".tagwriter-XXXXXX";
    Fd fd(::mkostemp(temp.data(), O_CLOEXEC));
    if (fd.get() < 0) return Failed(problem, "cannot make a temp file in " + folder);
    auto fail = [&](const std::string& what) {
        const int error = errno;
        ::unlink(temp.c_str());
        errno = error;
        return Failed(problem, what);
    };
    if (const int error = WriteAll(fd.get(), std::string_view(bytes, size)); error != 0) {
        errno = error;
        return fail("cannot write the temp file");
    }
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
    if (::lstat(image.path.c_str(), &now) != 0 || !SameFile(now, image.status)) {
        ::unlink(temp.c_str());
        return Refused(problem, "the file changed while it was being tagged",
                       "the file changed while it was being tagged; left as it is");
    }
    if (::rename(temp.c_str(), image.path.c_str()) != 0) return fail("cannot replace the file");
    // The rename is only lasting once the folder is synced.
    Fd dir(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (dir.get() >= 0) ::fsync(dir.get());
    return true;
}

}  // namespace lum::tagwriter
