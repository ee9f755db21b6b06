// Reading an image file whole and replacing it safely: a temp file in the same folder, synced
// and renamed over the image, with the image's mode, owner (when run as root) and file times.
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

// Images larger than this are not read into memory.
inline constexpr off_t kMaxImageBytes = off_t{2} << 30;

// Reads the regular file at path (a link is followed to its file). False, with error set,
// when it cannot be read, is no regular file, is too large or changed while being read.
bool ReadImageFile(const std::string& path, ImageFile& image, std::string& error);

// Replaces image.path by the size bytes at bytes: written to a new file beside it, given the
// image's mode, owner (when run as root) and access and modification times, synced, then renamed
// over the image and the folder synced. When the image changed since it was read nothing is
// replaced. False, with error set, when the image stays as it was.
bool ReplaceImageFile(const ImageFile& image, const char* bytes, size_t size, std::string& error);

}  // namespace lum::tagwriter
