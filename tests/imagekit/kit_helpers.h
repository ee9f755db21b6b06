// Images the kit tests make at run time: filled images, JPEG files with chosen ICC markers,
// CMYK JPEGs, GIF and BMP files, and colour profiles.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "imagekit/image.h"

namespace lum::image::test {

using Bytes = std::vector<uint8_t>;

// A 24-bit image whose pixel (x, y), y counted from the top, is colour(x, y).
Image MakeImage(int width, int height, const std::function<Bgr(int, int)>& colour);
// An 8-bit grey image whose pixel (x, y) is value(x, y).
Image MakeGrey(int width, int height, const std::function<uint8_t(int, int)>& value);
// The colour of pixel (x, y), y from the top, of a 24-bit image.
Bgr PixelAt(const Image& image, int x, int y);

// A gradient JPEG of this size (quality 90).
Bytes GradientJpeg(int width, int height);
// A JPEG with APP2 ICC markers right after its start: pieces[i] is put as piece number
// numbers[i] of count.
Bytes WithIccMarkers(const Bytes& jpeg, const std::vector<Bytes>& pieces,
                     const std::vector<int>& numbers, int count);
// The same JPEG with its declared frame size replaced.
Bytes WithFrameSize(const Bytes& jpeg, int width, int height);
// A 4-component CMYK JPEG of one flat colour, values as stored (libjpeg adds the Adobe marker).
Bytes CmykJpeg(int width, int height, uint8_t c, uint8_t m, uint8_t y, uint8_t k);
// A grey JPEG (1 component).
Bytes GreyJpeg(int width, int height);
// A progressive colour JPEG of the gradient.
Bytes ProgressiveJpeg(int width, int height);

// A PNG written by libpng as given: rows are the file's own samples (big-endian for 16 bits),
// top row first; palette is used for colour type 3.
Bytes RawPng(int width, int height, int colour_type, int bit_depth, bool interlaced,
             const std::vector<Bytes>& rows, const std::vector<Bgr>& palette = {});
// A BMP with the given info header fields and raw pixel rows (bottom row first, padded).
Bytes RawBmp(int width, int height, int bits, uint32_t compression,
             const std::vector<uint32_t>& masks, const std::vector<Bgr>& palette,
             const Bytes& pixel_rows);

// A GIF with the given palette (up to 256 colours) and pixel indices, rows from the top.
Bytes MakeGif(int width, int height, const std::vector<Bgr>& palette, const Bytes& indices,
              bool interlaced = false);
// An uncompressed BMP of 1, 8 or 24 bits from a 24-bit image (1 and 8 bits take the palette
// and indices), bottom-up unless top_down.
Bytes MakeBmp24(const Image& image, bool top_down = false);
Bytes MakeBmpIndexed(int width, int height, int bits, const std::vector<Bgr>& palette,
                     const Bytes& indices);

// ICC profiles saved to bytes: Little CMS's sRGB, and an RGB profile with the Adobe RGB
// (1998) primaries and gamma 2.2 described as "Adobe RGB (1998)".
Bytes SrgbProfileBytes();
Bytes AdobeRgbProfileBytes();

Bytes ReadAll(const std::string& path);
bool WriteAll(const std::string& path, const Bytes& bytes);

}  // namespace lum::image::test
