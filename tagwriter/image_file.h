// Reading an image file whole, only a regular file inside the image folder, and replacing it
// safely: a temp file in the same folder, synced and renamed over the image, with the image's
// mode, owner (when run as root) and file times. From the image folder down, no link is
// followed: the folder is held open, so one swapped for a link meanwhile leads nowhere.
#pragma once

#include <sys/stat.h>

#include <memory>
#include <string>
#include <string_view>

namespace lum::tagwriter {

// An open folder descriptor, closed with it.
class FolderHandle {
public:
    FolderHandle() = default;
    explicit FolderHandle(int fd) : fd_(fd) {}
    ~FolderHandle();
    FolderHandle(FolderHandle&& other) noexcept : fd_(other.fd_) { other.fd_ = -1; }
    FolderHandle& operator=(FolderHandle&& other) noexcept;
    int get() const { return fd_; }

private:
    int fd_ = -1;
};

struct ImageFile {
    std::string path;  // the file itself, links resolved
    FolderHandle folder;  // its folder, reached from the image folder without links
    std::string name;     // its name in folder
    struct stat status {};  // as read: the device and inode a write is checked against
    std::unique_ptr<char[]> bytes;  // status.st_size of them
    size_t size = 0;
};

// Which file a write produced (the record of an image follows a write only when the file
// written is the one it describes).
struct FileIdentity {
    dev_t device = 0;
    ino_t inode = 0;
};

// Why a file was not read or replaced: a short reason for the run's answer, the whole story
// for the log, and whether a later run may well succeed (no space left, for example).
struct FileProblem {
    std::string reason;
    std::string detail;
    bool transient = false;
};

// Images larger than this are not read into memory.
inline constexpr off_t kMaxImageBytes = off_t{2} << 30;

// Reads the regular file at path, links resolved, when the file it resolves to lies inside
// the folder root (itself resolved already). False, with problem set, when it is missing,
// outside root, no regular file, too large, cannot be read or changed while being read.
bool ReadImageFile(const std::string& path, const std::string& root, ImageFile& image,
                   FileProblem& problem);

// Replaces image.path by the size bytes at bytes: written to a new file beside it, given the
// image's mode, owner (when run as root) and access and modification times, synced, then renamed
// over the image and the folder synced. When the image changed since it was read nothing is
// replaced. Temp files of this image that an earlier writer left (killed half way) are removed
// first. False, with problem set, when the image stays as it was; else written, when given,
// is the file now at the image's name.
bool ReplaceImageFile(const ImageFile& image, const char* bytes, size_t size,
                      FileProblem& problem, FileIdentity* written = nullptr);
// The same for a file written as head followed by tail.
bool ReplaceImageFile(const ImageFile& image, std::string_view head, std::string_view tail,
                      FileProblem& problem, FileIdentity* written = nullptr);

// The name of the image's temp files without their random ending: hidden, and no image
// extension, so a scan running meanwhile never catalogues it; the image's name shortened
// where it would not leave room for the ending.
std::string TempFilePrefix(const std::string& name);

}  // namespace lum::tagwriter
