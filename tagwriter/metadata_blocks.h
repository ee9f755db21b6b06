// The metadata blocks of an image file as bytes: a JPEG's segments, so that an edit replaces
// only the segments it means to change, and the Exif maker note, whose inner offsets other
// readers take relative to where it lies, so that a write can be seen to keep it in place.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace lum::tagwriter {

// The Exif TIFF block of a file: the payload of a JPEG's Exif APP1 segment, or a TIFF file
// whole. Empty for other formats, a JPEG without Exif, or bytes it cannot follow.
std::string_view ExifTiffBlock(std::string_view file);

// How many Exif APP1 segments a JPEG holds (readers differ in which one they take); 0 for
// other formats or segments that cannot be followed.
size_t ExifSegmentCount(std::string_view jpeg);

// The maker note of a TIFF block: where it lies (offset from the TIFF header, which its own
// offsets count from) and its bytes. found is false when the block has none.
struct MakerNote {
    bool found = false;
    size_t offset = 0;
    std::string_view bytes;
};
// False when the block's IFD0 or Exif IFD cannot be followed.
bool FindMakerNote(std::string_view tiff, MakerNote& note);

// Which metadata segments a splice takes from the written file.
struct TakenSegments {
    bool exif = false;       // Exif APP1
    bool xmp = false;        // XMP APP1
    bool photoshop = false;  // Photoshop APP13, the IPTC's
};

// Builds into out the JPEG original with the segments of the kinds in take replaced by those
// of written, the same image as an editor wrote it; every other byte of original is kept as
// it was. A kind that original lacks goes before the first segment that is not APP0 or APP1.
// False when either file's segments cannot be followed.
bool SpliceJpegMetadata(std::string_view original, std::string_view written,
                        const TakenSegments& take, std::string& out);

// Builds into out the JPEG jpeg with the TIFF block of its (first) Exif APP1 segment replaced
// by tiff; every other byte kept. False when its segments cannot be followed, it holds no
// Exif segment, or tiff does not fit in one.
bool ReplaceJpegExif(std::string_view jpeg, std::string_view tiff, std::string& out);

// A JPEG segment before the scan: its marker and where it lies, from its 0xff to its end.
struct JpegSegment {
    unsigned marker = 0;
    size_t begin = 0;
    size_t end = 0;
};
// The segments of a JPEG from its start of image to its scan (not included); scan is where
// the scan's segment begins. False when they cannot be followed.
bool JpegSegments(std::string_view jpeg, std::vector<JpegSegment>& segments, size_t& scan);

// Builds into out the JPEG jpeg cut down to its metadata: every segment before the scan (its
// Exif APP1 segments only with exif), the scan's header and an end of image. Exiv2 reads and
// writes such a stub as it would the whole file, without copying the pixels, and without the
// Exif it never looks at a maker note. scan, when given, is where the scan's segment begins
// in jpeg (the pixels that follow a stub's metadata are jpeg from there on). False when the
// segments cannot be followed.
bool JpegMetadataOnly(std::string_view jpeg, bool exif, std::string& out, size_t* scan = nullptr);

}  // namespace lum::tagwriter
