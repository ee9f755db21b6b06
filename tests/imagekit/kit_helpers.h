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
// An RGB matrix profile of the given primaries (sRGB, Adobe RGB or ProPhoto), described as
// description: sRGB with sRGB's tone curve under a camera's name, or a wide space under a name
// that merely contains "sRGB".
enum class Primaries { Srgb, Adobe, ProPhoto };
Bytes RgbProfileBytes(Primaries primaries, const std::string& description);
// A grey profile of the given gamma, and a CMYK profile (a table from CMYK to Lab that renders
// ink noticeably warmer than the plain formula).
Bytes GreyProfileBytes(double gamma);
Bytes CmykProfileBytes();

// A PNG like RawPng with an iCCP chunk (when icc is not empty) and a tRNS chunk (when trns is
// not empty: alpha per palette entry, or one 16-bit grey or RGB key as big-endian bytes).
Bytes PngWithChunks(int width, int height, int colour_type, int bit_depth,
                    const std::vector<Bytes>& rows, const Bytes& icc, const Bytes& trns,
                    const std::vector<Bgr>& palette = {});

// A TIFF file of this layout; row(y, out) fills stored row y (top first, samples as written).
struct TiffLayout {
    int bits = 8;
    int samples = 3;
    int photometric = 2;  // RGB
    int extra = -1;       // kind of one extra sample (1 associated, 2 unassociated alpha)
    int sample_format = 1;
    int compression = 1;
    int orientation = 0;  // 0: no tag
    int tile = 0;         // tile side, 0 for strips
    Bytes icc;
    std::vector<uint16_t> colormap;  // 3 x 2^bits entries for palette files
};
bool WriteTiffFile(const std::string& path, int width, int height, const TiffLayout& layout,
                   const std::function<void(int, uint8_t*)>& row);

// A picture stored in Exif orientation o (1 to 8) whose upright view, width x height, has four
// quadrants: red top left, green top right, blue bottom left, white bottom right.
Image StoredQuadrants(int orientation, int width, int height);
// Empty when image is width x height and each corner region shows its quadrant's colour within
// tolerance; else what is wrong.
std::string QuadrantsError(const Image& image, int width, int height, int tolerance);

// A progressive JPEG file of this size, its rows made as they are written (the encoder still
// holds every block's coefficients). Chroma at half resolution.
bool WriteProgressiveJpegFile(const std::string& path, int width, int height);

// Peak memory of this process: ResetPeakRss sets the peak to what is resident now (false where
// the kernel does not allow it); the figures are in KiB from /proc/self/status.
bool ResetPeakRss();
long PeakRssKib();
long RssKib();
// True in builds whose sanitiser changes what memory figures mean.
bool MemoryFiguresDistorted();

Bytes ReadAll(const std::string& path);
bool WriteAll(const std::string& path, const Bytes& bytes);

}  // namespace lum::image::test
