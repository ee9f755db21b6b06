#include "tagwriter/image_file.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <random>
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
    void Reset(int fd) {
        if (fd_ >= 0) ::close(fd_);
        fd_ = fd;
    }
    int Release() {
        const int fd = fd_;
        fd_ = -1;
        return fd;
    }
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
    // From the image folder down no link is followed: the resolved path has none, so a link
    // met now was put in place since, and the folder held open is the one the write uses.
    const std::string relative = image.path.substr(root == "/" ? 1 : root.size() + 1);
    Fd folder(::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (folder.get() < 0) return Failed(problem, "cannot open the image folder " + root);
    size_t start = 0;
    for (size_t slash; (slash = relative.find('/', start)) != std::string::npos;
         start = slash + 1) {
        const std::string step = relative.substr(start, slash - start);
        Fd next(::openat(folder.get(), step.c_str(),
                         O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
        if (next.get() < 0) {
            if (errno == ELOOP || errno == ENOTDIR)
                return Refused(problem, "a folder on its path was replaced while it was read",
                               "a folder on the path of " + image.path +
                                   " is no longer a folder but a link or a file");
            return Failed(problem, "cannot open the folder of the file");
        }
        folder.Reset(next.Release());
    }
    image.name = relative.substr(start);
    Fd fd(::openat(folder.get(), image.name.c_str(),
                   O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK | O_NOFOLLOW));
    if (fd.get() < 0) {
        if (errno == ELOOP) return Refused(problem, "not a regular file");
        return Failed(problem, "cannot open the file");
    }
    image.folder = FolderHandle(folder.Release());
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

FolderHandle::~FolderHandle() {
    if (fd_ >= 0) ::close(fd_);
}

FolderHandle& FolderHandle::operator=(FolderHandle&& other) noexcept {
    if (this != &other) {
        if (fd_ >= 0) ::close(fd_);
        fd_ = other.fd_;
        other.fd_ = -1;
    }
    return *this;
}

namespace {

constexpr std::string_view kTempMark = ".tagwriter-";
constexpr size_t kTempRandom = 6;

bool IsTempEnding(std::string_view ending) {
    if (ending.size() != kTempRandom) return false;
    for (const char c : ending)
        if (!std::isalnum(static_cast<unsigned char>(c))) return false;
    return true;
}

// Removes the temp files of prefix in folder that their writer left behind: a live writer
// holds a lock on its temp file, so only one nobody holds is taken, and only a regular file
// of our own.
void RemoveStaleTemps(int folder, const std::string& prefix) {
    const int listing = ::openat(folder, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (listing < 0) return;
    DIR* dir = ::fdopendir(listing);
    if (dir == nullptr) {
        ::close(listing);
        return;
    }
    while (const dirent* entry = ::readdir(dir)) {
        const std::string_view name = entry->d_name;
        if (!name.starts_with(prefix) || !IsTempEnding(name.substr(prefix.size()))) continue;
        Fd temp(::openat(folder, entry->d_name,
                         O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
        struct stat held {};
        struct stat named {};
        if (temp.get() < 0 || ::fstat(temp.get(), &held) != 0 || !S_ISREG(held.st_mode) ||
            held.st_uid != ::geteuid() || ::flock(temp.get(), LOCK_EX | LOCK_NB) != 0)
            continue;
        // Still the file that was locked, not one put under its name since.
        if (::fstatat(folder, entry->d_name, &named, AT_SYMLINK_NOFOLLOW) == 0 &&
            named.st_dev == held.st_dev && named.st_ino == held.st_ino)
            ::unlinkat(folder, entry->d_name, 0);
    }
    ::closedir(dir);
}

// A new temp file of prefix in folder, locked for as long as fd stays open; name gets its name.
int MakeTemp(int folder, const std::string& prefix, std::string& name) {
    static constexpr char kLetters[] =
        "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
    std::random_device device;
    std::uniform_int_distribution<size_t> pick(0, sizeof kLetters - 2);
    for (int attempt = 0; attempt < 100; ++attempt) {
        name = prefix;
        for (size_t i = 0; i < kTempRandom; ++i) name += kLetters[pick(device)];
        const int fd = ::openat(folder, name.c_str(),
                                O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
        if (fd < 0 && errno == EEXIST) continue;
        if (fd >= 0 && ::flock(fd, LOCK_EX | LOCK_NB) != 0) {
            // Only a cleaner of another run can hold it this soon: let it have it.
            ::close(fd);
            continue;
        }
        return fd;
    }
    errno = EEXIST;
    return -1;
}

}  // namespace

std::string TempFilePrefix(const std::string& name) {
    // The longest name that leaves room for the dot, the mark and the random ending.
    constexpr size_t kRoom = NAME_MAX - 1 - kTempMark.size() - kTempRandom;
    size_t keep = std::min(name.size(), kRoom);
    // Cut before a character, not inside one.
    while (keep > 0 && keep < name.size() && (static_cast<unsigned char>(name[keep]) & 0xc0) == 0x80)
        --keep;
    return "." + name.substr(0, keep) + std::string(kTempMark);
}

bool ReplaceImageFile(const ImageFile& image, const char* bytes, size_t size,
                      FileProblem& problem, FileIdentity* written) {
    return ReplaceImageFile(image, std::string_view(bytes, size), std::string_view(), problem,
                            written);
}

bool ReplaceImageFile(const ImageFile& image, std::string_view head, std::string_view tail,
                      FileProblem& problem, FileIdentity* written) {
    const size_t slash = image.path.rfind('/');
    const std::string folderPath = slash == 0 ? "/" : image.path.substr(0, slash);
    const int folder = image.folder.get();
    const std::string prefix = TempFilePrefix(image.name);
    RemoveStaleTemps(folder, prefix);
    std::string temp;
    Fd fd(MakeTemp(folder, prefix, temp));
    if (fd.get() < 0) return Failed(problem, "cannot make a temp file in " + folderPath);
    // The lock lasts until the rename is done, whatever happens to fd.
    Fd lock(::dup(fd.get()));
    auto fail = [&](const std::string& what) {
        const int error = errno;
        ::unlinkat(folder, temp.c_str(), 0);
        errno = error;
        return Failed(problem, what);
    };
    if (lock.get() < 0) return fail("cannot hold the temp file");
    int error = WriteAll(fd.get(), head);
    if (error == 0) error = WriteAll(fd.get(), tail);
    if (error != 0) {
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
    struct stat made {};
    if (::fstat(fd.get(), &made) != 0) return fail("cannot examine the temp file");
    if (!fd.Close()) return fail("cannot close the temp file");

    // A file changed or replaced since it was read keeps that newer content.
    struct stat now {};
    if (::fstatat(folder, image.name.c_str(), &now, AT_SYMLINK_NOFOLLOW) != 0 ||
        !SameFile(now, image.status)) {
        ::unlinkat(folder, temp.c_str(), 0);
        return Refused(problem, "the file changed while it was being tagged",
                       "the file changed while it was being tagged; left as it is");
    }
    if (::renameat(folder, temp.c_str(), folder, image.name.c_str()) != 0)
        return fail("cannot replace the file");
    // The rename is only lasting once the folder is synced.
    ::fsync(folder);
    if (written) *written = {made.st_dev, made.st_ino};
    return true;
}

}  // namespace lum::tagwriter
