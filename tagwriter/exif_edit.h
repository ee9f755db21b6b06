// An Exif edit that moves no byte the camera placed: a new IFD0 (and GPS IFD) goes after
// them and the header is pointed at it, so maker notes and every other offset stay valid.
// What an edit writes there starts with a mark, so the next edit knows it for its own and
// writes over it: repeated edits take the room of one. Old values an edit removes are wiped
// where they lie.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "tagwriter/tiff_bytes.h"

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

// Builds into out the block tiff with edit applied. The bytes the camera placed stay at
// their offsets, except the header's IFD0 offset and the old values the edit replaces or
// removes (the copyright text, the GPS directory and its values), which become zeros. The
// new directories go at the end: over the room an earlier edit marked there (what it holds
// and the edit keeps is written again), else appended. A removal that finds no room rewrites
// IFD0 where it is.
// maxSize bounds the result. False, with error set, when the block cannot be followed, when
// an old value to wipe shares its bytes with anything the block still refers to (the
// thumbnail, the maker note, another entry), or when the result would not fit.
bool AppendExifEdit(std::string_view tiff, const ExifBlockEdit& edit, size_t maxSize,
                    std::string& out, std::string& error);

}  // namespace lum::tagwriter
