// Reading an image file whole, only a regular file inside the image folder, and replacing it
// safely: a temp file in the same folder, synced and renamed over the image, with the image's
// mode, owner (when run as root) and file times.
#pragma once

#include <sys/stat.h>

#include <memory>
#include <string>

namespace lum::tagwriter {

struct ImageFile {
    std::string path;  // the file itself, links resolved
    struct stat status {};
    std::unique_ptr<char[]> bytes;  // status.st_size of them
    size_t size = 0;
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
// replaced. False, with problem set, when the image stays as it was.
bool ReplaceImageFile(const ImageFile& image, const char* bytes, size_t size,
                      FileProblem& problem);

}  // namespace lum::tagwriter
