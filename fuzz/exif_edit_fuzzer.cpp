// Fuzzes the appended Exif edit over any TIFF block: it either refuses, or keeps every byte
// of the block where it was (the header's first-directory offset and a wiped old position
// aside) and the maker note where it lay, within the size it was given.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "tagwriter/exif_edit.h"
#include "tagwriter/metadata_blocks.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    using namespace lum::tagwriter;
    const std::string_view tiff(reinterpret_cast<const char*>(data), size);
    ExifBlockEdit edit;
    edit.setCopyright = true;
    edit.copyright = IfdEntry{0x8298, 2, 12, std::string("(c) Ann Lee", 12)};
    edit.setGps = size % 2 == 0;  // half the inputs drop or keep the GPS pointer as it is
    if (size % 3 == 0)
        edit.gps = {IfdEntry{0x0001, 2, 2, std::string("S", 2)},
                    IfdEntry{0x0012, 2, 7, std::string("WGS-84", 7)}};
    std::string out;
    std::string error;
    if (!AppendExifEdit(tiff, edit, kMaxJpegExifBlock, out, error)) {
        if (error.empty()) __builtin_trap();
        return 0;
    }
    if (out.size() > kMaxJpegExifBlock || out.size() <= size ||
        tiff.substr(0, 4) != std::string_view(out).substr(0, 4))
        __builtin_trap();
    // Only an old position may change, to zeros.
    for (size_t at = 8; at < size; ++at)
        if (out[at] != tiff[at] && !(edit.setGps && out[at] == '\0')) __builtin_trap();
    MakerNote before;
    MakerNote after;
    // A note overlapping the header or the old position (nonsense, which the writer's own
    // check then refuses) may change with them.
    if (!edit.setGps && FindMakerNote(tiff, before) && before.found && before.offset >= 8 &&
        (!FindMakerNote(out, after) || !after.found || after.offset != before.offset ||
         after.bytes != before.bytes))
        __builtin_trap();
    return 0;
}
