// Where a file or folder lies relative to the image and thumbnail folders, by real paths.
#include "server/photo_folders.h"

#include "core/config.h"
#include "core/image_files.h"
#include "server/kept_values.h"

namespace lum {

std::string KeptRealPath(const std::string& folder) {
    static KeptValues<std::string, std::string> kept;
    if (folder.empty()) return std::string();
    return *kept.Get(folder, [](const std::string& path) { return RealPath(path); });
}

bool IsPhotoFolderFile(int fd) {
    const std::string opened = OpenedPath(fd);
    if (opened.empty()) return false;
    const Settings& settings = CurrentSettings();
    return IsBelowFolder(KeptRealPath(settings.imageFolder), opened) ||
           IsBelowFolder(KeptRealPath(settings.thumbFolder), opened);
}

bool IsThumbnailFolder(const std::string& folder) {
    const std::string thumbs = KeptRealPath(CurrentSettings().thumbFolder);
    const std::string real = KeptRealPath(folder);
    return !thumbs.empty() && (real == thumbs || IsBelowFolder(thumbs, real));
}

}  // namespace lum
