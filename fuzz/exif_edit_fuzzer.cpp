// Fuzzes the Exif edit over any TIFF block: it either refuses, or keeps every byte of the
// block where it was (the header's first-directory offset, wiped old values and the room an
// earlier edit marked as its own aside) and the maker note where it lay, within the size it
// was given.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "tagwriter/exif_edit.h"
#include "tagwriter/metadata_blocks.h"
#include "tagwriter/tiff_bytes.h"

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
    if (out.size() > kMaxJpegExifBlock || tiff.substr(0, 4) != std::string_view(out).substr(0, 4))
        __builtin_trap();
    // What an earlier edit marked as its own, from the mark before IFD0 on, may be written
    // over; before it, only old values may change, to zeros.
    const std::optional<TiffBytes> reader = TiffBytes::Open(tiff);
    const size_t ifd0 = reader ? reader->FirstIfd() : 0;
    size_t ours = size;
    if (ifd0 >= 16 && ifd0 <= size && tiff.substr(ifd0 - 8, 8) == std::string_view("ExifEdit", 8))
        ours = ifd0 - 8;
    for (size_t at = 8; at < ours && at < out.size(); ++at)
        if (out[at] != tiff[at] && out[at] != '\0') __builtin_trap();
    if (out.size() < ours) __builtin_trap();
    // The maker note stays where it lay, byte for byte.
    MakerNote before;
    MakerNote after;
    if (FindMakerNote(tiff, before) && before.found && before.offset >= 8 &&
        before.offset + before.bytes.size() <= ours &&
        (!FindMakerNote(out, after) || !after.found || after.offset != before.offset ||
         after.bytes != before.bytes))
        __builtin_trap();
    return 0;
}
