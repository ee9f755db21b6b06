// Making the thumbnail of one catalogued image: decode (a raw file through its widest JPEG
// preview), turn, shrink into the thumbnail square, convert to sRGB, write with the image's times.
#pragma once

#include <string>

namespace lum {

// A thumbnail is written under a temp name in its own folder, then renamed into place: this
// prefix and six characters, short so any thumbnail name the system allows has a temp name.
inline constexpr const char* kThumbTempPrefix = ".lumthumb.";

// One thumbnail to make.
struct tagHSTHUMBJOB {
    std::string imagePath;  // as in ScanPaths and RecordMap
    std::string extension;  // after the last '.', lower case
    std::string thumbPath;  // ends in ".jpg"
};

// Makes the thumbnail of job from ThumbSize, RawExtensions and RecordMap, which it only reads.
// 1 when the image decoded, 0 when it did not (logged). The file appears only complete: it is
// written under a temp name, given the image's times and then renamed into place, and an image
// that cannot be encoded leaves no file (logged as a failure too).
int MakeThumb(const tagHSTHUMBJOB& job);

}  // namespace lum
