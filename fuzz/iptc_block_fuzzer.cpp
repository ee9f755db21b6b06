// Fuzzes the reading of a JPEG's metadata segments and IPTC block over any bytes: the
// datasets read are the block's own bytes, a replaced IPTC block reads back as given with
// every byte outside its segment kept, and a metadata stub is a JPEG no longer than the input.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "tagwriter/iptc_block.h"
#include "tagwriter/metadata_blocks.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    using namespace lum::tagwriter;
    const std::string_view bytes(reinterpret_cast<const char*>(data), size);
    std::vector<IptcDataset> datasets;
    if (ReadIptcDatasets(bytes, datasets)) {
        std::string again;
        for (const IptcDataset& dataset : datasets) {
            if (dataset.value.size() > dataset.bytes.size() ||
                dataset.bytes.substr(dataset.bytes.size() - dataset.value.size()) != dataset.value)
                __builtin_trap();
            again += dataset.bytes;
        }
        // Only zeros may follow the datasets.
        if (bytes.substr(0, again.size()) != again ||
            bytes.find_first_not_of('\0', again.size()) != std::string_view::npos)
            __builtin_trap();
    }
    const IptcBlock block = JpegIptcBlock(bytes);
    std::string out;
    const std::string replacement = "\x1c\x02\x69\x00\x03Sea";
    if (ReplaceJpegIptcBlock(bytes, replacement, out)) {
        const IptcBlock read = JpegIptcBlock(out);
        if (!block.found || !read.found || read.bytes != replacement) __builtin_trap();
        size_t begin = 0, resources = 0, end = 0;
        if (!FindPhotoshopSegment(bytes, begin, resources, end) ||
            out.compare(0, begin, bytes, 0, begin) != 0 ||
            out.compare(out.size() - (size - end), std::string::npos, bytes, end) != 0)
            __builtin_trap();
    }
    for (const bool exif : {false, true}) {
        size_t scan = 0;
        if (!JpegMetadataOnly(bytes, exif, out, &scan)) continue;
        if (out.size() > size + 2 || scan >= size || !out.starts_with("\xff\xd8") ||
            !out.ends_with("\xff\xd9") || bytes.substr(scan, 2) != "\xff\xda")
            __builtin_trap();
    }
    return 0;
}
