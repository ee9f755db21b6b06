/*
 * Walks a JPEG's marker segments up to the start of scan and classes each as Exif, XMP, Photoshop
 * or other by its marker and payload identifier. The byte-level edits are built on that walk:
 * finding the Exif TIFF block and its maker note, splicing chosen kinds of segment from an
 * editor's output into the original, cutting a file down to a metadata stub, and swapping the Exif
 * payload. Segments is the one parser every function here uses. Each edit copies untouched input
 * bytes verbatim, including the scan and all that follows it.
 */
#include "tagwriter/metadata_blocks.h"

#include <algorithm>
#include <array>
#include <cstdint>
#include <vector>

#include "tagwriter/tiff_bytes.h"

namespace lum::tagwriter {

namespace {

// The trailing NULs are part of each identifier and must match too.
constexpr std::string_view kExifId("Exif\0\0", 6);
constexpr std::string_view kXmpId("http://ns.adobe.com/xap/1.0/\0", 29);
constexpr std::string_view kPhotoshopId("Photoshop 3.0\0", 14);

unsigned Byte(std::string_view s, size_t at) { return static_cast<unsigned char>(s[at]); }

uint32_t Big16(std::string_view s, size_t at) { return Byte(s, at) << 8 | Byte(s, at + 1); }

// The first three values index the three-element placed and present arrays in SpliceJpegMetadata,
// so kOther must stay last.
enum class Kind { kExif, kXmp, kPhotoshop, kOther };

struct Segment {
    unsigned marker = 0;
    size_t begin = 0;  // at its 0xff
    size_t end = 0;
    Kind kind = Kind::kOther;
};

// body lies past the marker and length bytes; starts_with never reads past a short payload.
Kind KindOf(std::string_view jpeg, unsigned marker, size_t body, size_t end) {
    const std::string_view payload = jpeg.substr(body, end - body);
    if (marker == 0xe1 && payload.starts_with(kExifId)) return Kind::kExif;
    if (marker == 0xe1 && payload.starts_with(kXmpId)) return Kind::kXmp;
    if (marker == 0xed && payload.starts_with(kPhotoshopId)) return Kind::kPhotoshop;
    return Kind::kOther;
}

// The segments from the start of image to the start of scan (not included); scan is where
// the rest begins. False when they cannot be followed.
bool Segments(std::string_view jpeg, std::vector<Segment>& segments, size_t& scan) {
    segments.clear();
    // The file must open with start of image; each later step checks for the marker's two bytes
    // and two length bytes itself.
    if (jpeg.size() < 4 || Big16(jpeg, 0) != 0xffd8) return false;
    size_t at = 2;
    for (;;) {
        if (at + 4 > jpeg.size() || Byte(jpeg, at) != 0xff) return false;
        const unsigned marker = Byte(jpeg, at + 1);
        // The start-of-scan segment is not added; its offset becomes scan.
        if (marker == 0xda) break;
        // Markers without a length never stand before the scan in a sound file.
        if (marker == 0xd9 || marker == 0xd8 || marker == 0xff || marker == 0x01 ||
            (marker >= 0xd0 && marker <= 0xd7))
            return false;
        const size_t length = Big16(jpeg, at + 2);
        // The length counts its own two bytes, so below 2 is malformed. Example: an APP0 at offset
        // 2 with length 16 ends at 20, where the next 0xff must stand.
        if (length < 2 || at + 2 + length > jpeg.size()) return false;
        const size_t end = at + 2 + length;
        segments.push_back({marker, at, end, KindOf(jpeg, marker, at + 4, end)});
        at = end;
    }
    scan = at;
    return true;
}

}  // namespace

std::string_view ExifTiffBlock(std::string_view file) {
    // A file TiffLittleEndian accepts is returned whole; otherwise the first Exif APP1 payload
    // past its six-byte identifier is returned.
    if (TiffLittleEndian(file)) return file;
    std::vector<Segment> segments;
    size_t scan = 0;
    if (!Segments(file, segments, scan)) return {};
    for (const Segment& segment : segments)
        if (segment.kind == Kind::kExif)
            return file.substr(segment.begin + 4 + kExifId.size(),
                               segment.end - segment.begin - 4 - kExifId.size());
    return {};
}

size_t ExifSegmentCount(std::string_view jpeg) {
    std::vector<Segment> segments;
    size_t scan = 0;
    if (!Segments(jpeg, segments, scan)) return 0;
    const auto exif = [](const Segment& segment) { return segment.kind == Kind::kExif; };
    return static_cast<size_t>(std::count_if(segments.begin(), segments.end(), exif));
}

bool FindMakerNote(std::string_view tiff, MakerNote& note) {
    note = MakerNote{};
    const std::optional<TiffBytes> reader = TiffBytes::Open(tiff);
    if (!reader) return false;
    // 0x8769 is the Exif IFD pointer and 0x927c the MakerNote tag. A zero from FindEntry counts as
    // absent, which yields true with found false.
    const size_t exifPointer = reader->FindEntry(reader->FirstIfd(), 0x8769);
    if (exifPointer == 0) return true;
    // The pointer sits in the entry's value field at entry + 8. Offsets below 8 would land in the
    // TIFF header, and the IFD's two-byte entry count must fit.
    const size_t exif = reader->U32(exifPointer + 8);
    if (exif < 8 || exif + 2 > reader->Size()) return false;
    const size_t entry = reader->FindEntry(exif, 0x927c);
    if (entry == 0) return true;
    const size_t count = reader->U32(entry + 4);
    // An undefined-type value of four bytes or fewer lies in the entry itself.
    const size_t offset = count <= 4 ? entry + 8 : reader->U32(entry + 8);
    // Checked in this order so offset + count is never formed and cannot wrap.
    if (offset > reader->Size() || count > reader->Size() - offset) return false;
    note.found = true;
    note.offset = offset;
    note.bytes = tiff.substr(offset, count);
    return true;
}

bool SpliceJpegMetadata(std::string_view original, std::string_view written,
                        const TakenSegments& take, std::string& out) {
    std::vector<Segment> old;
    std::vector<Segment> fresh;
    size_t oldScan = 0;
    size_t freshScan = 0;
    if (!Segments(original, old, oldScan) || !Segments(written, fresh, freshScan)) return false;
    const auto replaced = [&](Kind kind) {
        return (take.xmp && kind == Kind::kXmp) || (take.photoshop && kind == Kind::kPhotoshop) ||
               (take.exif && kind == Kind::kExif);
    };
    // placed makes each kind go out once: the first time, all of written's segments of that kind
    // are appended in order, and later original segments of that kind are dropped.
    std::array<bool, 3> placed{};
    const auto place = [&](Kind kind) {
        bool& done = placed[static_cast<size_t>(kind)];
        if (done) return;
        done = true;
        for (const Segment& segment : fresh)
            if (segment.kind == kind)
                out.append(written, segment.begin, segment.end - segment.begin);
    };
    const auto placeMissing = [&] {
        for (const Kind kind : {Kind::kExif, Kind::kXmp, Kind::kPhotoshop})
            if (replaced(kind)) place(kind);
    };
    out.clear();
    out.reserve(original.size() + written.size() / 8);
    out.append(original, 0, 2);
    // Where each kind stood in original, its replacement stands.
    std::array<bool, 3> present{};
    for (const Segment& segment : old)
        if (segment.kind != Kind::kOther) present[static_cast<size_t>(segment.kind)] = true;
    for (const Segment& segment : old) {
        // Before the first original segment that is not APP0 or APP1, taken kinds original lacks
        // are inserted. Example: APP0, Exif APP1, DQT with take.xmp gives APP0, Exif, XMP, DQT.
        if (segment.marker != 0xe0 && segment.marker != 0xe1) {
            for (const Kind kind : {Kind::kExif, Kind::kXmp, Kind::kPhotoshop})
                if (replaced(kind) && !present[static_cast<size_t>(kind)]) place(kind);
        }
        // A taken kind's original segments are never copied, so if written has none of that kind,
        // the kind vanishes from out.
        if (segment.kind != Kind::kOther && replaced(segment.kind)) {
            place(segment.kind);
            continue;
        }
        out.append(original, segment.begin, segment.end - segment.begin);
    }
    // Covers taken kinds still unplaced, as when original holds only APP0 and APP1 segments before
    // its scan.
    placeMissing();
    out.append(original, oldScan, std::string_view::npos);
    return true;
}

bool JpegSegments(std::string_view jpeg, std::vector<JpegSegment>& segments, size_t& scan) {
    std::vector<Segment> found;
    if (!Segments(jpeg, found, scan)) return false;
    segments.clear();
    for (const Segment& segment : found)
        segments.push_back({segment.marker, segment.begin, segment.end});
    return true;
}

bool JpegMetadataOnly(std::string_view jpeg, bool exif, std::string& out, size_t* scanAt) {
    std::vector<Segment> segments;
    size_t scan = 0;
    // Four bytes at scan are needed to read the scan header's length.
    if (!Segments(jpeg, segments, scan) || scan + 4 > jpeg.size()) return false;
    // scanAt is set before the header check, so it can be written even when false is returned.
    if (scanAt) *scanAt = scan;
    // header is one past the start-of-scan header, where the coded pixels begin.
    const size_t header = scan + 2 + Big16(jpeg, scan + 2);
    if (header > jpeg.size()) return false;
    out.clear();
    out.append(jpeg, 0, 2);
    for (const Segment& segment : segments)
        if (exif || segment.kind != Kind::kExif)
            out.append(jpeg, segment.begin, segment.end - segment.begin);
    out.append(jpeg, scan, header - scan);
    out += "\xff\xd9";
    return true;
}

bool ReplaceJpegExif(std::string_view jpeg, std::string_view tiff, std::string& out) {
    std::vector<Segment> segments;
    size_t scan = 0;
    // The length counts itself, the six-byte identifier and the TIFF block, so tiff may hold at
    // most 65,527 bytes.
    const size_t length = 2 + kExifId.size() + tiff.size();
    if (length > 0xffff || !Segments(jpeg, segments, scan)) return false;
    // Only the first Exif segment is rewritten; any later ones are copied with the rest.
    for (const Segment& segment : segments) {
        if (segment.kind != Kind::kExif) continue;
        out.clear();
        out.reserve(jpeg.size() + tiff.size());
        out.append(jpeg, 0, segment.begin);
        out += '\xff';
        out += '\xe1';
        out += static_cast<char>(length >> 8);
        out += static_cast<char>(length & 0xff);
        out += kExifId;
        out += tiff;
        out.append(jpeg, segment.end, std::string_view::npos);
        return true;
    }
    return false;
}

}  // namespace lum::tagwriter
