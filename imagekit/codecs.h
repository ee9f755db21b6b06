// The kit's codec entry points, one glue file each; only image.cpp calls them.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "imagekit/image.h"

namespace lum::image::codec {

// Each decoder fills image (Create, rows, palette) and returns whether it holds pixels. A
// truncated file keeps the rows decoded so far; a declared size over the image's budget is
// refused before anything is allocated (JPEG: the size decoded at the chosen scale). Decoders
// ask the image's stop check between rows and give up when it answers true.
bool DecodeJpeg(ByteSource& source, Image& image);
bool DecodePng(ByteSource& source, Image& image);
bool DecodeTiff(ByteSource& source, Image& image);
bool DecodeGif(const uint8_t* data, size_t size, Image& image);
bool DecodeBmp(const uint8_t* data, size_t size, Image& image);

// The JPEG encoder reserves its output as it grows, and asks the stop check between rows.
bool EncodeJpeg(const Image& image, std::vector<uint8_t>& out);
bool EncodePng(const Image& image, std::vector<uint8_t>& out);

}  // namespace lum::image::codec
