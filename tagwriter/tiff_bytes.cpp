/*
 * Reads a TIFF block in place in the byte order its header names, and collects the byte ranges its
 * directories refer to. U16 and U32 build every number, and IfdFits, FindEntry and ValueOf locate
 * tables and values. Walk and EntryReferences call each other through directory chains, pointer
 * entries and offset/length pairs. They share one seen list per public call, so each directory is
 * visited once and cycles end. Every range passes through AddClipped.
 */
#include "tagwriter/tiff_bytes.h"

#include <algorithm>
#include <array>

namespace lum::tagwriter {

namespace {

// Casts through unsigned char so that a byte of 0x80 or more gives 128 to 255 rather than a
// sign-extended value that would spoil the shifts in U16.
unsigned Byte(std::string_view s, size_t at) { return static_cast<unsigned char>(s[at]); }

// Entries whose value is the offset of a directory: the Exif, GPS and interoperability
// directories and a TIFF's sub-images.
bool IsPointerTag(uint32_t tag) {
    return tag == 0x8769 || tag == 0x8825 || tag == 0xa005 || tag == 0x014a;
}

const char* PointerName(uint32_t tag) {
    switch (tag) {
        case 0x8769:
            return "the Exif directory";
        case 0x8825:
            return "the GPS directory";
        case 0xa005:
            return "the interoperability directory";
        default:
            return "a sub-image directory";
    }
}

// The length entry that goes with an offset entry: a thumbnail, strips, tiles.
uint32_t LengthTagOf(uint32_t tag) {
    switch (tag) {
        case 0x0201:
            return 0x0202;
        case 0x0111:
            return 0x0117;
        case 0x0144:
            return 0x0145;
        default:
            return 0;
    }
}

// A guard against blocks whose directories point at each other without end.
constexpr size_t kMostDirectories = 256;

}  // namespace

size_t TiffTypeSize(uint16_t type) {
    // byte, ascii, short, long, rational, sbyte, undefined, sshort, slong, srational, float,
    // double, ifd
    constexpr std::array<uint8_t, 14> kSizes = {0, 1, 1, 2, 4, 8, 1, 1, 2, 4, 8, 4, 8, 4};
    return type < kSizes.size() ? kSizes[type] : 0;
}

std::optional<bool> TiffLittleEndian(std::string_view tiff) {
    // The eight header bytes hold the byte-order mark, the number 42 and the first directory's
    // offset, so a shorter block has no header.
    if (tiff.size() < 8) return std::nullopt;
    if (tiff.starts_with("II") && Byte(tiff, 2) == 42 && Byte(tiff, 3) == 0) return true;
    if (tiff.starts_with("MM") && Byte(tiff, 2) == 0 && Byte(tiff, 3) == 42) return false;
    return std::nullopt;
}

std::optional<TiffBytes> TiffBytes::Open(std::string_view tiff) {
    const std::optional<bool> little = TiffLittleEndian(tiff);
    if (!little) return std::nullopt;
    return TiffBytes(tiff, *little);
}

uint32_t TiffBytes::U16(size_t at) const {
    // Little-endian takes the first byte as the low one: bytes 2A 00 read 42 under "II" and 10752
    // under "MM".
    return little_ ? Byte(tiff_, at) | Byte(tiff_, at + 1) << 8
                   : Byte(tiff_, at) << 8 | Byte(tiff_, at + 1);
}

uint32_t TiffBytes::U32(size_t at) const {
    return little_ ? U16(at) | U16(at + 2) << 16 : U16(at) << 16 | U16(at + 2);
}

std::string TiffBytes::Bytes(uint32_t value, int size) const {
    std::string out(static_cast<size_t>(size), '\0');
    // Byte i of value, counted from the low end, goes to index i when little-endian and to the
    // mirrored index otherwise: 0x0102 at size 2 gives 02 01 or 01 02.
    for (int i = 0; i < size; ++i)
        out[static_cast<size_t>(little_ ? i : size - 1 - i)] = static_cast<char>(value >> (8 * i));
    return out;
}

bool TiffBytes::IfdFits(size_t ifd) const {
    // A directory needs at least 6 bytes, its 2-byte count and 4-byte next offset. Dividing the
    // space left by the entry size avoids multiplying a large count: a 100-byte block with ifd 8
    // fits a count of 7 or less.
    if (ifd < 8 || ifd > tiff_.size() || tiff_.size() - ifd < 6) return false;
    return (tiff_.size() - ifd - 6) / kIfdEntrySize >= Count(ifd);
}

size_t TiffBytes::FindEntry(size_t ifd, uint16_t tag) const {
    // 0 can mean none because no directory starts inside the 8-byte header, so a found entry lies
    // at 10 or more; the count is clamped to the entries that lie whole in the block.
    if (ifd < 8 || ifd > tiff_.size() || tiff_.size() - ifd < 2) return 0;
    const size_t count = std::min<size_t>(Count(ifd), (tiff_.size() - ifd - 2) / kIfdEntrySize);
    for (size_t i = 0; i < count; ++i)
        if (U16(EntryAt(ifd, i)) == tag) return EntryAt(ifd, i);
    return 0;
}

std::optional<TiffBytes::Value> TiffBytes::ValueOf(size_t entry) const {
    // Computed in 64 bits so that a 32-bit count times 8 cannot wrap. An unknown type gives size
    // 0, which counts as a value kept in the entry; the start is checked before subtracting so the
    // remaining length cannot underflow.
    const uint64_t size =
        uint64_t{TiffTypeSize(static_cast<uint16_t>(U16(entry + 2)))} * U32(entry + 4);
    if (size <= 4) return Value{entry + 8, static_cast<size_t>(size), true};
    const size_t at = U32(entry + 8);
    if (at > tiff_.size() || size > tiff_.size() - at) return std::nullopt;
    return Value{at, static_cast<size_t>(size), false};
}

void TiffBytes::AddClipped(size_t at, uint64_t size, const std::string& what,
                           std::vector<TiffRange>& ranges) const {
    if (at >= tiff_.size() || size == 0) return;
    const size_t end = static_cast<size_t>(std::min<uint64_t>(tiff_.size(), at + size));
    ranges.push_back({at, end, what});
}

void TiffBytes::AddReferenced(size_t ifd, const std::string& name, bool chain,
                              std::vector<TiffRange>& ranges) const {
    std::vector<size_t> seen;
    Walk(ifd, name, chain, seen, ranges);
}

bool TiffBytes::AddEntryReferences(size_t ifd, size_t entry, const std::string& name,
                                   std::vector<TiffRange>& ranges) const {
    // Seeds seen with the entry's own directory so that a pointer back to it is not walked.
    std::vector<size_t> seen{ifd};
    return EntryReferences(ifd, entry, name, seen, ranges);
}

void TiffBytes::Walk(size_t ifd, const std::string& name, bool chain, std::vector<size_t>& seen,
                     std::vector<TiffRange>& ranges) const {
    // Each pass handles one directory of a chain, and index numbers the later ones in their names.
    // An offset inside the header or past the block, a repeated offset, or the directory cap ends
    // the walk.
    for (size_t index = 0; ifd >= 8 && ifd < tiff_.size(); ++index) {
        if (seen.size() >= kMostDirectories ||
            std::find(seen.begin(), seen.end(), ifd) != seen.end())
            return;
        seen.push_back(ifd);
        const std::string what =
            index == 0 ? name : name + " (next directory " + std::to_string(index) + ")";
        // A table cut off by the block's end counts as far as its entries lie in the block.
        const size_t left = tiff_.size() - ifd;
        // With fewer than 2 bytes left, only the part of the count that lies in the block is
        // recorded.
        if (left < 2) {
            AddClipped(ifd, left, what, ranges);
            return;
        }
        const size_t declared = Count(ifd);
        const bool whole = IfdFits(ifd);
        const size_t count = whole ? declared : std::min(declared, (left - 2) / kIfdEntrySize);
        // The table's range uses its declared size, 2 + 12 per entry + 4 (3 entries make 42
        // bytes), which AddClipped trims; only the entries inside the block are read.
        AddClipped(ifd, 2 + kIfdEntrySize * uint64_t{declared} + 4, what, ranges);
        for (size_t i = 0; i < count; ++i) {
            const size_t entry = EntryAt(ifd, i);
            const bool note = U16(entry) == 0x927c;
            if (note) {
                // Readers take a maker note as count bytes at its offset, whatever its type.
                const uint32_t bytes = U32(entry + 4);
                AddClipped(bytes <= 4 ? entry + 8 : U32(entry + 8), bytes, "the maker note",
                           ranges);
            }
            // Plain entries get their outside value added here, while entries that point somewhere
            // added theirs in EntryReferences. A maker note's value is named after the note.
            if (!EntryReferences(ifd, entry, what, seen, ranges)) {
                const std::optional<Value> value = ValueOf(entry);
                if (value && !value->inEntry)
                    AddClipped(value->at, value->size,
                               note ? "the maker note" : "a value of " + what, ranges);
            }
        }
        // The next offset lies after the table, so a clipped table ends the chain.
        if (!chain || !whole) return;
        ifd = NextIfd(ifd);
    }
}

bool TiffBytes::EntryReferences(size_t ifd, size_t entry, const std::string& name,
                                std::vector<size_t>& seen, std::vector<TiffRange>& ranges) const {
    const uint32_t tag = U16(entry);
    const uint32_t lengthTag = LengthTagOf(tag);
    // False tells Walk that this is a plain value whose outside bytes it adds itself.
    if (!IsPointerTag(tag) && lengthTag == 0) return false;
    const uint16_t type = static_cast<uint16_t>(U16(entry + 2));
    // Readers follow a directory pointer by its offset field whatever its type and count
    // say, so a directory there counts as referred to as well.
    if (IsPointerTag(tag)) Walk(U32(entry + 8), PointerName(tag), tag == 0x014a, seen, ranges);
    const std::optional<Value> value = ValueOf(entry);
    if (!value) return true;
    if (!value->inEntry) AddClipped(value->at, value->size, "a value of " + name, ranges);
    // Offsets are shorts or longs (IFD-typed for pointers); anything else points nowhere.
    const size_t size = TiffTypeSize(type);
    if (size != 2 && size != 4) return true;
    const size_t count = value->size / size;
    const auto nth = [&](size_t at, size_t i) -> size_t {
        return size == 2 ? U16(at + 2 * i) : U32(at + 4 * i);
    };
    // An outside value lists further directory offsets. A single offset kept in the entry repeats
    // the one walked above, and seen skips it.
    if (IsPointerTag(tag)) {
        for (size_t i = 0; i < count; ++i)
            Walk(nth(value->at, i), PointerName(tag), tag == 0x014a, seen, ranges);
        return true;
    }
    // The length entry must be in the same directory. Without it, or with a length type that is
    // not short or long, only the value ranges are recorded.
    const size_t lengthEntry = FindEntry(ifd, static_cast<uint16_t>(lengthTag));
    if (lengthEntry == 0) return true;
    const std::optional<Value> lengths = ValueOf(lengthEntry);
    const size_t lengthSize = TiffTypeSize(static_cast<uint16_t>(U16(lengthEntry + 2)));
    if (!lengths || (lengthSize != 2 && lengthSize != 4)) return true;
    if (!lengths->inEntry) AddClipped(lengths->at, lengths->size, "a value of " + name, ranges);
    // Offsets and lengths pair by index up to the shorter list: 3 strip offsets with 2 lengths
    // give 2 pieces.
    const size_t pieces = std::min(count, lengths->size / lengthSize);
    const std::string what = tag == 0x0201 ? "the thumbnail of " + name : "image data of " + name;
    for (size_t i = 0; i < pieces; ++i) {
        const size_t length = lengthSize == 2 ? U16(lengths->at + 2 * i) : U32(lengths->at + 4 * i);
        AddClipped(nth(value->at, i), length, what, ranges);
    }
    return true;
}

}  // namespace lum::tagwriter
