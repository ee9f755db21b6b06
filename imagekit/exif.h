// What the image pipelines read through Exiv2: the printed orientation text and the widest
// JPEG preview embedded in a raw camera file.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace lum::image {

struct ExifRead {
    bool ok = false;  // false: Exiv2 failed; error holds its message
    std::string error;
    std::string orientation;   // printed orientation, e.g. "right, top"; empty when none
    bool has_preview = false;  // a ".jpg" preview of known width was found and read
    std::vector<uint8_t> preview;
};

// Opens path with Exiv2 and reads its orientation text (Exiv2's own English wording whatever
// the locale). With want_preview, also takes the widest ".jpg" preview (the first of equally
// wide ones; a width of 0 never counts). Never throws.
ExifRead ReadExif(const std::string& path, bool want_preview);

// The Exif orientation number (1 to 8) of Exiv2's printed orientation text; 1 for an empty or
// unknown text.
int OrientationFromText(const std::string& text);

}  // namespace lum::image
