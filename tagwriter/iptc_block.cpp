/*
 * Finds a JPEG's IPTC block by walking its segments to the first APP13 Photoshop segment, then
 * through its 8BIM resources to resource 0x0404. It splits that block into datasets whose bytes
 * are kept as found, encodes new datasets, and rebuilds the JPEG around a replaced block. Every
 * offset passed between these functions points into the whole JPEG, so a resource's data can be
 * cut straight out of jpeg. Nothing here adds a missing segment or resource; callers get false
 * instead.
 */
#include "tagwriter/iptc_block.h"

#include "tagwriter/metadata_blocks.h"

namespace lum::tagwriter {

namespace {

// The 14 bytes include the closing NUL, so the match needs the terminator too.
constexpr std::string_view kPhotoshopId("Photoshop 3.0\0", 14);
constexpr uint32_t kIptcResource = 0x0404;
constexpr unsigned char kDatasetMark = 0x1c;

// These readers do no bounds check, so each caller first proves the bytes lie before its end.
unsigned Byte(std::string_view s, size_t at) { return static_cast<unsigned char>(s[at]); }

uint32_t Big16(std::string_view s, size_t at) { return Byte(s, at) << 8 | Byte(s, at + 1); }

uint32_t Big32(std::string_view s, size_t at) { return Big16(s, at) << 16 | Big16(s, at + 2); }

// Only the low 16 bits are written, high byte first; higher bits of value are dropped.
void AppendBig16(std::string& out, size_t value) {
    out += static_cast<char>((value >> 8) & 0xff);
    out += static_cast<char>(value & 0xff);
}

void AppendBig32(std::string& out, size_t value) {
    AppendBig16(out, (value >> 16) & 0xffff);
    AppendBig16(out, value & 0xffff);
}

}  // namespace

std::vector<PhotoshopResource> PhotoshopResources(std::string_view s, size_t begin, size_t end) {
    std::vector<PhotoshopResource> resources;
    size_t at = begin;
    // A resource is "8BIM", a two-byte id, the padded name, a four-byte size and data padded to
    // even length, so 12 bytes is the least one with an empty name takes.
    while (at + 12 <= end && s.compare(at, 4, "8BIM") == 0) {
        const uint32_t id = Big16(s, at + 4);
        // The name: a length byte and its text, padded to an even length.
        const size_t name = (Byte(s, at + 6) + 2) & ~size_t{1};
        // The loop bound keeps end - at - 6 from wrapping; a resource that does not fit ends the
        // walk, keeping those found so far.
        if (name + 4 > end - at - 6) break;
        const size_t size = Big32(s, at + 6 + name);
        const size_t data = at + 6 + name + 4;
        if (size > end - data) break;
        resources.push_back({id, data, size});
        // Example: a size of 5 puts the next signature at data + 6.
        at = data + size + (size & 1);
    }
    return resources;
}

bool FindPhotoshopSegment(std::string_view jpeg, size_t& begin, size_t& resources,
                          size_t& end) {
    std::vector<JpegSegment> segments;
    size_t scan = 0;
    if (!JpegSegments(jpeg, segments, scan)) return false;
    for (const JpegSegment& segment : segments) {
        // Offset begin + 4 skips the marker and the length field; substr clamps, so a payload
        // shorter than the identifier just fails to match.
        if (segment.marker != 0xed ||
            jpeg.substr(segment.begin + 4, segment.end - segment.begin - 4)
                    .substr(0, kPhotoshopId.size()) != kPhotoshopId)
            continue;
        begin = segment.begin;
        resources = segment.begin + 4 + kPhotoshopId.size();
        end = segment.end;
        return true;
    }
    return false;
}

IptcBlock JpegIptcBlock(std::string_view jpeg) {
    size_t begin = 0;
    size_t resources = 0;
    size_t end = 0;
    if (!FindPhotoshopSegment(jpeg, begin, resources, end)) return {};
    for (const PhotoshopResource& resource : PhotoshopResources(jpeg, resources, end))
        if (resource.id == kIptcResource) return {true, jpeg.substr(resource.data, resource.size)};
    return {};
}

bool ReadIptcDatasets(std::string_view block, std::vector<IptcDataset>& datasets) {
    datasets.clear();
    size_t at = 0;
    while (at < block.size()) {
        // Writers pad the block to an even or a four-byte length with zeros.
        if (block.find_first_not_of('\0', at) == std::string_view::npos) return true;
        // Five bytes: marker 0x1c, record, dataset number and the two-byte length.
        if (block.size() - at < 5 || Byte(block, at) != kDatasetMark) return false;
        size_t length = Big16(block, at + 3);
        size_t value = at + 5;
        if (length & 0x8000) {
            // The extended form: the low bits count the length's own bytes.
            const size_t bytes = length & 0x7fff;
            // Example: 0x8004 means four length bytes follow, so a 70,000-byte value is coded 00
            // 01 11 70 and starts at at + 9.
            if (bytes == 0 || bytes > 4 || block.size() - value < bytes) return false;
            length = 0;
            for (size_t i = 0; i < bytes; ++i) length = length << 8 | Byte(block, value + i);
            value += bytes;
        }
        if (length > block.size() - value) return false;
        // bytes spans from the marker to the value's end, so an unchanged dataset can be copied
        // back verbatim.
        datasets.push_back({Byte(block, at + 1), Byte(block, at + 2),
                            block.substr(value, length), block.substr(at, value + length - at)});
        at = value + length;
    }
    return true;
}

void AppendIptcDataset(std::string& block, unsigned record, unsigned number,
                       std::string_view value) {
    block += static_cast<char>(kDatasetMark);
    block += static_cast<char>(record & 0xff);
    block += static_cast<char>(number & 0xff);
    // Up to 32,767 the plain length is used; at or above 0x8000 its top bit would read as the
    // extended flag.
    if (value.size() > 32767) {
        AppendBig16(block, 0x8004);
        AppendBig32(block, value.size());
    } else {
        AppendBig16(block, value.size());
    }
    block += value;
}

bool ReplaceJpegIptcBlock(std::string_view jpeg, std::string_view block, std::string& out) {
    size_t begin = 0;
    size_t resources = 0;
    size_t end = 0;
    if (!FindPhotoshopSegment(jpeg, begin, resources, end)) return false;
    for (const PhotoshopResource& resource : PhotoshopResources(jpeg, resources, end)) {
        if (resource.id != kIptcResource) continue;
        // The resource's head (signature, id, name) stays; its size, data and padding change.
        const size_t head = resource.data - 4;
        // PhotoshopResources checked only data + size against end, so an odd-sized resource whose
        // pad byte lies past end is refused here.
        const size_t after = resource.data + resource.size + (resource.size & 1);
        if (after > end) return false;
        std::string segment;
        segment.append(jpeg, begin, head - begin);
        AppendBig32(segment, block.size());
        segment += block;
        if (block.size() & 1) segment += '\0';
        segment.append(jpeg, after, end - after);
        // The length field counts itself and the payload but not the two marker bytes; for
        // example, a 1,000-byte segment gets 998.
        const size_t length = segment.size() - 2;
        if (length > 0xffff) return false;
        segment[2] = static_cast<char>(length >> 8);
        segment[3] = static_cast<char>(length & 0xff);
        out.clear();
        out.reserve(jpeg.size() + block.size());
        out.append(jpeg, 0, begin);
        out += segment;
        out.append(jpeg, end, std::string_view::npos);
        return true;
    }
    return false;
}

}  // namespace lum::tagwriter
