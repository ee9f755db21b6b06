// Making one thumbnail on the image kit. Runs on the thumbnail workers, several at once: it
// reads shared settings and records only, and every object it makes is its own.
#include "cataloguer/thumbnail.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <filesystem>
#include <system_error>
#include <vector>

#include "cataloguer/scan.h"
#include "core/config.h"
#include "core/log.h"
#include "core/text.h"
#include "imagekit/color.h"
#include "imagekit/exif.h"
#include "imagekit/image.h"
#include "imagekit/limits.h"
#include "platform/file.h"

namespace lum {

namespace {

constexpr int kThumbJpegQuality = 95;
// The Orientation field's position among the stored fields after the path.
constexpr size_t kOrientationElement = 34;

std::string OrientationOf(const std::string& imagePath) {
    const RecordTable::Id record = RecordMap.Find(imagePath);
    if (record == RecordTable::kNone) return {};
    CArrayEx<std::string> fields;
    SplitFields(RecordMap.Text(record), fields);
    return fields.size() > kOrientationElement ? fields[kOrientationElement] : std::string();
}

// Decodes the image, or leaves it invalid. Raw files give their widest JPEG preview.
void Decode(const tagHSTHUMBJOB& job, image::Image& img) {
    if (RawExtensions.Contains(job.extension)) {
        image::ExifRead read = image::ReadExif(job.imagePath, true);
        if (!read.ok) {
            LogString("Exiv2 Error: " + EscapeControls(read.error) + " File: " +
                          EscapeControls(job.imagePath),
                      LogWarning);
            return;
        }
        if (read.has_preview)
            img.Decode(read.preview.data(), read.preview.size(), image::Format::Jpeg);
        return;
    }
    img.Load(job.imagePath, image::FormatForExtension(job.extension));
}

// Fits w by h into the thumbnail square, truncating; a square takes the first branch. No side
// falls below 1, so a very long thin image is still fitted.
void FitSize(int w, int h, int& outW, int& outH) {
    const int64_t size = ThumbSize;
    if (w >= h) {
        outW = ThumbSize;
        outH = static_cast<int>(std::max<int64_t>(1, size * h / w));
    } else {
        outW = static_cast<int>(std::max<int64_t>(1, size * w / h));
        outH = ThumbSize;
    }
}

// Writes bytes to a temp file beside thumbPath, gives it the image's times and renames it into
// place, so a thumbnail is either whole with its times or absent. False on any failure.
bool WriteThumbFile(const std::string& thumbPath, const std::vector<uint8_t>& bytes,
                    const struct stat& imageStat) {
    const size_t slash = thumbPath.rfind('/');
    std::string temp = slash == std::string::npos ? std::string() : thumbPath.substr(0, slash + 1);
    temp += kThumbTempPrefix;
    temp += "XXXXXX";
    const int fd = ::mkostemp(temp.data(), O_CLOEXEC);
    if (fd < 0) return false;
    const struct timespec times[2] = {{imageStat.st_atime, 0}, {imageStat.st_mtime, 0}};
    bool ok = ::fchmod(fd, 0644) == 0 &&
              WriteAll(fd, std::string_view(reinterpret_cast<const char*>(bytes.data()),
                                            bytes.size())) == 0 &&
              ::futimens(fd, times) == 0;
    ok = ::close(fd) == 0 && ok;
    ok = ok && ::rename(temp.c_str(), thumbPath.c_str()) == 0;
    if (!ok) ::unlink(temp.c_str());
    return ok;
}

}  // namespace

int MakeThumb(const tagHSTHUMBJOB& job) {
    struct stat imageStat {};
    const bool haveTimes = ::stat(job.imagePath.c_str(), &imageStat) == 0;

    const size_t slash = job.thumbPath.rfind('/');
    if (slash != std::string::npos) {
        std::error_code ignored;
        std::filesystem::create_directories(job.thumbPath.substr(0, slash), ignored);
    }

    image::SetDecodeMemoryLimit(static_cast<uint64_t>(std::max(ImageMemory, 1)) << 20);
    image::Image img;
    // A size below 1 has no square to fit: the image is then kept at its full size.
    if (ThumbSize >= 1) img.SetJpegDecodeSize(ThumbSize, ThumbSize);
    // The decoder converts colours through the embedded profile as it reads the rows.
    img.SetConvertToSrgb(true);
    const int orientation = image::OrientationFromText(OrientationOf(job.imagePath));
    Decode(job, img);
    // One image's failure is a warning: the pass and the catalogue go on.
    if (!img.Valid() || !haveTimes) {
        LogString("Failed to make thumb of " + EscapeControls(job.imagePath), LogWarning);
        return 0;
    }

    img.Orient(orientation);

    int width = 0, height = 0;
    FitSize(img.SourceWidth(), img.SourceHeight(), width, height);
    img.SetJpegOptions(image::kJpegOptionSmoothing);
    img.SetJpegQuality(kThumbJpegQuality);
    img.BoxShrink(width, height);
    img.ConvertPendingToSrgb();

    const bool gif = image::FormatForExtension(job.extension) == image::Format::Gif &&
                     !RawExtensions.Contains(job.extension);
    // The JPEG encoder takes 24-bit and grey images only.
    if (!gif && img.Bpp() == 8 && !img.IsGrey()) img.IncreaseBpp(24);
    std::vector<uint8_t> bytes;
    if (!img.Encode(gif ? image::Format::Png : image::Format::Jpeg, bytes) ||
        !WriteThumbFile(job.thumbPath, bytes, imageStat)) {
        LogString("Failed to make thumb of " + EscapeControls(job.imagePath), LogWarning);
    }
    return 1;
}

}  // namespace lum
