// Fuzzes the image kit's decoders from memory. The first byte picks the format (JPEG, PNG,
// TIFF, GIF, BMP), the decode size and the colour conversion; a decoded image is then put
// upright for an orientation, scaled and encoded.
#include <cstddef>
#include <cstdint>
#include <vector>

#include "imagekit/image.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    using lum::image::Format;
    if (size < 2) return 0;
    static constexpr Format kFormats[] = {Format::Jpeg, Format::Png, Format::Tiff, Format::Gif,
                                          Format::Bmp};
    const uint8_t pick = data[0];
    const Format format = kFormats[pick % 5];
    lum::image::Image image;
    image.SetPixelBudget(1'000'000);  // room for any seed, small enough to keep the fuzzer quick
    if (pick & 0x80) image.SetJpegDecodeSize(64, (pick & 0x40) ? 0 : 48);
    image.SetConvertToSrgb((pick & 0x04) != 0);
    if (!image.Decode(data + 1, size - 1, format)) return 0;
    if (pick & 0x20) image.Orient(1 + (pick >> 1) % 8);
    const int w = image.Width() > 1 ? image.Width() / 2 : 1;
    const int h = image.Height() > 1 ? image.Height() / 2 : 1;
    if (pick & 0x10) {
        image.BoxShrink(w, h);
    } else {
        image.Resample(w, h);
    }
    image.ConvertPendingToSrgb();
    if (image.Width() * image.Height() <= 65536) {
        std::vector<uint8_t> out;
        image.Encode((pick & 0x08) ? Format::Png : Format::Jpeg, out);
    }
    return 0;
}
