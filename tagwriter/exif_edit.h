// An Exif edit that moves no byte of the original Exif block: a new IFD0 (and GPS IFD) is
// appended and the header pointed at it, so maker notes and every other offset stay valid;
// only an old position is wiped where it lies.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace lum::tagwriter {

// The largest Exif block a JPEG segment holds: 65535 less the length field and "Exif\0\0".
constexpr size_t kMaxJpegExifBlock = 65535 - 2 - 6;

// One IFD entry to write: TIFF type (1 to 13), count, and the value bytes already in the
// block's byte order (count times the type's size).
struct IfdEntry {
    uint16_t tag = 0;
    uint16_t type = 0;
    uint32_t count = 0;
    std::string value;
};

struct ExifBlockEdit {
    // With setCopyright, IFD0's Copyright becomes copyright (removed when none).
    bool setCopyright = false;
    std::optional<IfdEntry> copyright;
    // With setGps, the GPS IFD becomes these entries (the pointer to it goes when none).
    bool setGps = false;
    std::vector<IfdEntry> gps;
};

// Whether the TIFF block is little-endian ("II"); nullopt when it has no TIFF header.
std::optional<bool> TiffLittleEndian(std::string_view tiff);

// Builds into out the block tiff with edit applied; every byte of tiff stays at its offset
// except the header's IFD0 offset and, when the GPS entries are set, the old GPS directory
// and its values, which are zeroed. maxSize bounds the result. False, with error set, when
// the block cannot be followed or the result would not fit.
bool AppendExifEdit(std::string_view tiff, const ExifBlockEdit& edit, size_t maxSize,
                    std::string& out, std::string& error);

}  // namespace lum::tagwriter
