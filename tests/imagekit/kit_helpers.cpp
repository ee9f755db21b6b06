// Image makers for the kit tests; see kit_helpers.h.
#include "tests/imagekit/kit_helpers.h"

// clang-format off
#include <cstdio>
#include <jpeglib.h>
// clang-format on
#include <gif_lib.h>
#include <lcms2.h>
#include <png.h>
#include <tiffio.h>

#include <algorithm>
#include <csetjmp>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>

namespace lum::image::test {

// Calls colour once per pixel, row by row from the top, and stores the result as blue, green, red
// at byte 3 * x of the row. Rows are reached through TopRow, the same accessor PixelAt reads, so
// colour(x, y) and PixelAt(image, x, y) address the same pixel.
Image MakeImage(int width, int height, const std::function<Bgr(int, int)>& colour) {
    Image image;
    image.Create(width, height, 24);
    for (int y = 0; y < height; ++y) {
        uint8_t* row = image.TopRow(y);
        for (int x = 0; x < width; ++x) {
            const Bgr c = colour(x, y);
            row[3 * x] = c.b;
            row[3 * x + 1] = c.g;
            row[3 * x + 2] = c.r;
        }
    }
    return image;
}

// The grey form of MakeImage: an 8 bpp image with one byte per pixel, each taken from value(x, y).
Image MakeGrey(int width, int height, const std::function<uint8_t(int, int)>& value) {
    Image image;
    image.Create(width, height, 8);
    for (int y = 0; y < height; ++y)
        for (int x = 0; x < width; ++x) image.TopRow(y)[x] = value(x, y);
    return image;
}

// Expects a 24 bpp image and does no bounds check. The three bytes are returned in stored order,
// which is blue, green, red, the same order MakeImage writes them in.
Bgr PixelAt(const Image& image, int x, int y) {
    const uint8_t* p = image.TopRow(y) + 3 * x;
    return {p[0], p[1], p[2]};
}

// Blue rises with x and green with y, while red stays at 128. Because x * 255 / width never
// reaches 255, x = 3999 of 4000 gives 254. The bytes come from Image's own JPEG encoder.
Bytes GradientJpeg(int width, int height) {
    Image image = MakeImage(width, height, [&](int x, int y) {
        return Bgr{static_cast<uint8_t>(x * 255 / width), static_cast<uint8_t>(y * 255 / height),
                   128};
    });
    Bytes out;
    image.Encode(Format::Jpeg, out);
    return out;
}

// Keeps the two-byte start marker, then adds one APP2 segment per piece ahead of everything the
// encoder wrote, and finally appends the rest of the file. numbers must have an entry for every
// piece. Each sequence number and the count are cut to one byte, so tests can write any numbering,
// including 0, duplicates or numbers above count.
Bytes WithIccMarkers(const Bytes& jpeg, const std::vector<Bytes>& pieces,
                     const std::vector<int>& numbers, int count) {
    Bytes out(jpeg.begin(), jpeg.begin() + 2);
    for (size_t i = 0; i < pieces.size(); ++i) {
        // The big-endian length counts itself (2 bytes), the 12-byte identifier and the two bytes
        // for number and count (together 14), and then the payload. A 20-byte piece gives 36,
        // written as 0x00 0x24, which makes each segment 38 bytes including its marker.
        const size_t length = 2 + 14 + pieces[i].size();
        out.insert(out.end(), {0xFF, 0xE2, static_cast<uint8_t>(length >> 8),
                               static_cast<uint8_t>(length & 255)});
        const char id[] = "ICC_PROFILE";
        // "ICC_PROFILE" has 11 characters, so taking 12 bytes keeps its terminating NUL.
        out.insert(out.end(), id, id + 12);  // with its NUL
        out.push_back(static_cast<uint8_t>(numbers[i]));
        out.push_back(static_cast<uint8_t>(count));
        out.insert(out.end(), pieces[i].begin(), pieces[i].end());
    }
    out.insert(out.end(), jpeg.begin() + 2, jpeg.end());
    return out;
}

// Finds the first 0xFF byte followed by 0xC0, 0xC1 or 0xC2 after the start marker and overwrites
// that frame header's height and then width. The header runs marker (2 bytes), length (2),
// precision (1), height (2), width (2), which puts these fields at i + 5 to i + 8. Only the first
// match is changed, and a file with no match comes back unchanged. Both sizes are cut to 16 bits.
Bytes WithFrameSize(const Bytes& jpeg, int width, int height) {
    Bytes out = jpeg;
    // i + 9 < size keeps i + 8, the last byte written, inside the buffer.
    for (size_t i = 2; i + 9 < out.size(); ++i) {
        if (out[i] == 0xFF && (out[i + 1] == 0xC0 || out[i + 1] == 0xC1 || out[i + 1] == 0xC2)) {
            out[i + 5] = static_cast<uint8_t>(height >> 8);
            out[i + 6] = static_cast<uint8_t>(height & 255);
            out[i + 7] = static_cast<uint8_t>(width >> 8);
            out[i + 8] = static_cast<uint8_t>(width & 255);
            break;
        }
    }
    return out;
}

namespace {

// pub is the first member, so the jpeg_error_mgr pointer that libjpeg holds in cinfo->err points
// at the start of the struct and can be cast back to reach jump.
struct JpegErrors {
    jpeg_error_mgr pub;
    std::jmp_buf jump;
};

// Takes the place of libjpeg's error_exit, which would otherwise end the process. It jumps back to
// the setjmp in the encoding function instead.
[[noreturn]] void OnJpegError(j_common_ptr cinfo) {
    std::longjmp(reinterpret_cast<JpegErrors*>(cinfo->err)->jump, 1);
}

// pixels must hold height rows of width * components bytes, interleaved in the order of space. On
// any libjpeg error the result is empty. The memory destination lets libjpeg allocate the output
// buffer and report its size.
Bytes EncodeRaw(int width, int height, int components, J_COLOR_SPACE space, const Bytes& pixels,
                bool progressive = false) {
    jpeg_compress_struct cinfo;
    JpegErrors errors;
    unsigned char* buffer = nullptr;
    unsigned long size = 0;
    // The error manager is installed before jpeg_create_compress, so a failure while creating also
    // reaches the setjmp below.
    cinfo.err = jpeg_std_error(&errors.pub);
    errors.pub.error_exit = OnJpegError;
    // setjmp returns nonzero only after OnJpegError jumps here. The cleanup frees any buffer the
    // memory destination had allocated by then.
    if (setjmp(errors.jump)) {
        jpeg_destroy_compress(&cinfo);
        std::free(buffer);
        return {};
    }
    jpeg_create_compress(&cinfo);
    jpeg_mem_dest(&cinfo, &buffer, &size);
    cinfo.image_width = static_cast<JDIMENSION>(width);
    cinfo.image_height = static_cast<JDIMENSION>(height);
    cinfo.input_components = components;
    cinfo.in_color_space = space;
    // jpeg_set_defaults picks the JPEG colour space and tables from in_color_space, so it has to
    // come after the colour space is set. The forced-baseline flag in the next call keeps
    // quantisation values within 8 bits.
    jpeg_set_defaults(&cinfo);
    jpeg_set_quality(&cinfo, 95, TRUE);
    // Must follow jpeg_set_defaults, which clears any scan script set earlier.
    if (progressive) jpeg_simple_progression(&cinfo);
    jpeg_start_compress(&cinfo, TRUE);
    for (int y = 0; y < height; ++y) {
        // libjpeg's row type is non-const, but jpeg_write_scanlines only reads the samples.
        JSAMPROW row =
            const_cast<JSAMPROW>(pixels.data() + static_cast<size_t>(y) * width * components);
        jpeg_write_scanlines(&cinfo, &row, 1);
    }
    jpeg_finish_compress(&cinfo);
    jpeg_destroy_compress(&cinfo);
    // The buffer came from libjpeg's memory destination and is released with free once it has been
    // copied.
    Bytes out(buffer, buffer + size);
    std::free(buffer);
    return out;
}

}  // namespace

// Every pixel gets the same four values, written exactly as given. The caller chooses the stored
// convention; the decoder test passes 255, 0, 0, 255 for red.
Bytes CmykJpeg(int width, int height, uint8_t c, uint8_t m, uint8_t y, uint8_t k) {
    Bytes pixels(static_cast<size_t>(width) * height * 4);
    for (size_t i = 0; i < pixels.size(); i += 4) {
        pixels[i] = c;
        pixels[i + 1] = m;
        pixels[i + 2] = y;
        pixels[i + 3] = k;
    }
    return EncodeRaw(width, height, 4, JCS_CMYK, pixels);
}

// A diagonal ramp of (x + y) & 255. For example, pixel (200, 100) stores 300 & 255 = 44.
Bytes GreyJpeg(int width, int height) {
    Bytes pixels(static_cast<size_t>(width) * height);
    for (int yy = 0; yy < height; ++yy)
        for (int x = 0; x < width; ++x)
            pixels[static_cast<size_t>(yy) * width + x] = static_cast<uint8_t>((x + yy) & 255);
    return EncodeRaw(width, height, 1, JCS_GRAYSCALE, pixels);
}

// The samples are in RGB order: red rises with x, green with y, and blue is fixed at 60. The last
// argument to EncodeRaw asks for a progressive scan script.
Bytes ProgressiveJpeg(int width, int height) {
    Bytes pixels(static_cast<size_t>(width) * height * 3);
    for (int yy = 0; yy < height; ++yy)
        for (int x = 0; x < width; ++x) {
            uint8_t* p = pixels.data() + (static_cast<size_t>(yy) * width + x) * 3;
            p[0] = static_cast<uint8_t>(x * 255 / width);
            p[1] = static_cast<uint8_t>(yy * 255 / height);
            p[2] = 60;
        }
    return EncodeRaw(width, height, 3, JCS_RGB, pixels, true);
}

namespace {

// libpng's write callback. The io pointer is the Bytes that png_set_write_fn was given, and each
// call appends to it.
void WritePngBytes(png_structp png, png_bytep data, png_size_t n) {
    auto* out = static_cast<Bytes*>(png_get_io_ptr(png));
    out->insert(out->end(), data, data + n);
}

// There is nothing to flush, because the output lives in memory.
void FlushPng(png_structp) {}

}  // namespace

// Each entry of rows must already be packed for colour_type and bit_depth, and there must be
// height entries. Bgr palette entries are reordered into libpng's red, green, blue. A libpng error
// returns empty Bytes through the setjmp below.
Bytes RawPng(int width, int height, int colour_type, int bit_depth, bool interlaced,
             const std::vector<Bytes>& rows, const std::vector<Bgr>& palette) {
    Bytes out;
    png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
    png_infop info = png_create_info_struct(png);
    if (setjmp(png_jmpbuf(png))) {
        png_destroy_write_struct(&png, &info);
        return {};
    }
    png_set_write_fn(png, &out, WritePngBytes, FlushPng);
    png_set_IHDR(png, info, static_cast<png_uint_32>(width), static_cast<png_uint_32>(height),
                 bit_depth, colour_type, interlaced ? PNG_INTERLACE_ADAM7 : PNG_INTERLACE_NONE,
                 PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
    if (colour_type == PNG_COLOR_TYPE_PALETTE) {
        std::vector<png_color> colours;
        for (const Bgr& c : palette) colours.push_back({c.r, c.g, c.b});
        png_set_PLTE(png, info, colours.data(), static_cast<int>(colours.size()));
    }
    png_write_info(png, info);
    // Gives 7 for Adam7 and 1 otherwise. With interlace handling on, libpng picks each pass's
    // pixels out of full rows, so every row is passed once per pass.
    const int passes = png_set_interlace_handling(png);
    for (int pass = 0; pass < passes; ++pass)
        for (int y = 0; y < height; ++y)
            png_write_row(png, const_cast<png_bytep>(rows[static_cast<size_t>(y)].data()));
    png_write_end(png, nullptr);
    png_destroy_write_struct(&png, &info);
    return out;
}

namespace {

// giflib's output callback. UserData is the Bytes handed to EGifOpen. Returning n reports every
// byte as written.
int WriteGifBytes(GifFileType* gif, const GifByteType* data, int n) {
    auto* out = static_cast<Bytes*>(gif->UserData);
    out->insert(out->end(), data, data + n);
    return n;
}

}  // namespace

// indices holds width * height palette indices, row-major from the top. The colour map is padded
// to a power of two of at least 2, and padding entries are zero. Five colours, for example, give a
// map of 8 with entries 5 to 7 black.
Bytes MakeGif(int width, int height, const std::vector<Bgr>& palette, const Bytes& indices,
              bool interlaced) {
    Bytes out;
    int error = 0;
    GifFileType* gif = EGifOpen(&out, WriteGifBytes, &error);
    if (gif == nullptr) return {};
    int size = 2;
    while (size < static_cast<int>(palette.size())) size *= 2;
    std::vector<GifColorType> colours(static_cast<size_t>(size));
    for (size_t i = 0; i < palette.size(); ++i)
        colours[i] = {palette[i].r, palette[i].g, palette[i].b};
    ColorMapObject* map = GifMakeMapObject(size, colours.data());
    EGifPutScreenDesc(gif, width, height, 8, 0, map);
    EGifPutImageDesc(gif, 0, 0, width, height, interlaced, nullptr);
    std::vector<int> order;
    // Interlaced GIF lines are stored in four passes, starting at rows 0, 4, 2 and 1 with steps 8,
    // 8, 4 and 2. A height of 10 is therefore written in the order 0, 8, 4, 2, 6, 1, 3, 5, 7, 9.
    if (interlaced) {
        const int start[4] = {0, 4, 2, 1}, step[4] = {8, 8, 4, 2};
        for (int p = 0; p < 4; ++p)
            for (int y = start[p]; y < height; y += step[p]) order.push_back(y);
    } else {
        for (int y = 0; y < height; ++y) order.push_back(y);
    }
    Bytes line(static_cast<size_t>(width));
    for (int y : order) {
        std::memcpy(line.data(), indices.data() + static_cast<size_t>(y) * width, line.size());
        EGifPutLine(gif, line.data(), width);
    }
    EGifCloseFile(gif, &error);
    GifFreeMapObject(map);
    return out;
}

namespace {

// BMP fields are little-endian. Put16 writes the low two bytes of v, and Put32 writes all four.
void Put16(Bytes& b, size_t at, uint32_t v) {
    b[at] = v & 255;
    b[at + 1] = (v >> 8) & 255;
}
void Put32(Bytes& b, size_t at, uint32_t v) {
    for (int i = 0; i < 4; ++i) b[at + i] = (v >> (8 * i)) & 255;
}

// Builds a zeroed 14-byte file header plus 40-byte info header, followed by room for
// palette_entries four-byte entries. The fields written are size, data offset, header size, width,
// height, planes, bit count and colours used. Compression (at 30) stays 0. A negative height is
// stored in two's complement. An 8-bit file with 256 entries gets offset 14 + 40 + 1024 = 1078.
Bytes BmpHeader(int width, int height, int bits, size_t palette_entries, size_t data_size) {
    const size_t offset = 14 + 40 + palette_entries * 4;
    Bytes b(offset, 0);
    b[0] = 'B';
    b[1] = 'M';
    Put32(b, 2, static_cast<uint32_t>(offset + data_size));
    Put32(b, 10, static_cast<uint32_t>(offset));
    Put32(b, 14, 40);
    Put32(b, 18, static_cast<uint32_t>(width));
    Put32(b, 22, static_cast<uint32_t>(height));
    Put16(b, 26, 1);
    Put16(b, 28, static_cast<uint32_t>(bits));
    Put32(b, 46, static_cast<uint32_t>(palette_entries));
    return b;
}

}  // namespace

// Writes compression as given. Any masks go straight after the info header and ahead of the
// palette. pixel_rows is appended unchanged, so padding and row order are up to the caller.
Bytes RawBmp(int width, int height, int bits, uint32_t compression,
             const std::vector<uint32_t>& masks, const std::vector<Bgr>& palette,
             const Bytes& pixel_rows) {
    Bytes b = BmpHeader(width, height, bits, palette.size(), pixel_rows.size());
    Put32(b, 30, compression);
    Bytes extra(masks.size() * 4);
    for (size_t i = 0; i < masks.size(); ++i) Put32(extra, 4 * i, masks[i]);
    b.insert(b.begin() + 14 + 40, extra.begin(), extra.end());
    // After the masks are inserted, the data offset is recomputed from the current size. Pixel
    // data has not been appended yet, so the offset points just past the palette.
    Put32(b, 10, static_cast<uint32_t>(b.size()));
    for (size_t i = 0; i < palette.size(); ++i) {
        // Palette entries sit after the masks in blue, green, red order, and each entry's fourth
        // byte stays zero.
        const size_t at = 14 + 40 + extra.size() + 4 * i;
        b[at] = palette[i].b;
        b[at + 1] = palette[i].g;
        b[at + 2] = palette[i].r;
    }
    b.insert(b.end(), pixel_rows.begin(), pixel_rows.end());
    return b;
}

// Expects a 24 bpp image. Rows are padded to a multiple of 4 bytes with zeros; width 5 gives 15
// bytes, rounded to 16. A negative height marks a top-down file. Top-down files take their rows
// through TopRow(i) and the others through Row(i), so these accessors decide the file's row order.
Bytes MakeBmp24(const Image& image, bool top_down) {
    const int w = image.Width(), h = image.Height();
    const size_t stride = (static_cast<size_t>(w) * 3 + 3) / 4 * 4;
    Bytes b = BmpHeader(w, top_down ? -h : h, 24, 0, stride * h);
    for (int i = 0; i < h; ++i) {
        Bytes row(stride, 0);
        const uint8_t* src = top_down ? image.TopRow(i) : image.Row(i);
        std::memcpy(row.data(), src, static_cast<size_t>(w) * 3);
        b.insert(b.end(), row.begin(), row.end());
    }
    return b;
}

Bytes MakeBmpIndexed(int width, int height, int bits, const std::vector<Bgr>& palette,
                     const Bytes& indices) {
    // Row bits are rounded up to a multiple of 32. Width 10 needs 4 bytes at 1 bit and 12 bytes at
    // 8 bits.
    const size_t stride = (static_cast<size_t>(width) * bits + 31) / 32 * 4;
    Bytes b = BmpHeader(width, height, bits, palette.size(), stride * height);
    for (size_t i = 0; i < palette.size(); ++i) {
        const size_t at = 14 + 40 + 4 * i;
        b[at] = palette[i].b;
        b[at + 1] = palette[i].g;
        b[at + 2] = palette[i].r;
    }
    for (int r = 0; r < height; ++r) {  // bottom row first
        const int y = height - 1 - r;
        Bytes row(stride, 0);
        for (int x = 0; x < width; ++x) {
            const uint8_t v = indices[static_cast<size_t>(y) * width + x];
            // Any bits value other than 8 is packed as 1 bit per pixel, where any nonzero index
            // sets the bit. x = 10 goes to byte 1 with mask 0x80 >> 2 = 0x20.
            if (bits == 8) {
                row[x] = v;
            } else {  // 1 bit, most significant first
                if (v) row[x / 8] |= static_cast<uint8_t>(0x80 >> (x % 8));
            }
        }
        b.insert(b.end(), row.begin(), row.end());
    }
    return b;
}

namespace {

// The first call passes no buffer and only asks for the size; the second call writes the profile.
// The profile is closed here, so callers hand over ownership.
Bytes SaveProfile(cmsHPROFILE profile) {
    cmsUInt32Number size = 0;
    cmsSaveProfileToMem(profile, nullptr, &size);
    Bytes out(size);
    cmsSaveProfileToMem(profile, out.data(), &size);
    cmsCloseProfile(profile);
    return out;
}

}  // namespace

Bytes SrgbProfileBytes() { return SaveProfile(cmsCreate_sRGBProfile()); }

// D65 white with one gamma of 2.19921875 shared by all three channels, and a description tag
// naming the space.
Bytes AdobeRgbProfileBytes() {
    cmsCIExyY white = {0.3127, 0.3290, 1.0};
    cmsCIExyYTRIPLE primaries = {{0.64, 0.33, 1.0}, {0.21, 0.71, 1.0}, {0.15, 0.06, 1.0}};
    cmsToneCurve* gamma = cmsBuildGamma(nullptr, 2.19921875);
    cmsToneCurve* curves[3] = {gamma, gamma, gamma};
    cmsHPROFILE profile = cmsCreateRGBProfile(&white, &primaries, curves);
    cmsFreeToneCurve(gamma);
    cmsMLU* text = cmsMLUalloc(nullptr, 1);
    cmsMLUsetASCII(text, "en", "US", "Adobe RGB (1998)");
    cmsWriteTag(profile, cmsSigProfileDescriptionTag, text);
    cmsMLUfree(text);
    return SaveProfile(profile);
}

// The primaries set first are the ones Srgb keeps. Adobe swaps in its own green primary and a
// single gamma. Any other value gets D50 white, wide primaries and gamma 1.8. Each case uses one
// curve for all three channels and writes description as the profile's description tag.
Bytes RgbProfileBytes(Primaries which, const std::string& description) {
    cmsCIExyY white = {0.3127, 0.3290, 1.0};
    cmsCIExyYTRIPLE primaries = {{0.64, 0.33, 1.0}, {0.30, 0.60, 1.0}, {0.15, 0.06, 1.0}};
    cmsToneCurve* curve = nullptr;
    if (which == Primaries::Srgb) {
        // sRGB's own curve, as Little CMS builds its sRGB profile.
        const double params[5] = {2.4, 1 / 1.055, 0.055 / 1.055, 1 / 12.92, 0.04045};
        // Little CMS type 4 curve with parameters g, a, b, c, d: Y = (aX + b)^g for X at or above
        // d (0.04045), and Y = cX below it.
        curve = cmsBuildParametricToneCurve(nullptr, 4, params);
    } else if (which == Primaries::Adobe) {
        primaries = {{0.64, 0.33, 1.0}, {0.21, 0.71, 1.0}, {0.15, 0.06, 1.0}};
        curve = cmsBuildGamma(nullptr, 2.19921875);
    } else {
        white = {0.3457, 0.3585, 1.0};
        primaries = {{0.7347, 0.2653, 1.0}, {0.1596, 0.8404, 1.0}, {0.0366, 0.0001, 1.0}};
        curve = cmsBuildGamma(nullptr, 1.8);
    }
    cmsToneCurve* curves[3] = {curve, curve, curve};
    cmsHPROFILE profile = cmsCreateRGBProfile(&white, &primaries, curves);
    cmsFreeToneCurve(curve);
    cmsMLU* text = cmsMLUalloc(nullptr, 1);
    cmsMLUsetASCII(text, "en", "US", description.c_str());
    cmsWriteTag(profile, cmsSigProfileDescriptionTag, text);
    cmsMLUfree(text);
    return SaveProfile(profile);
}

// A grey profile with a D50 white point and a single gamma curve.
Bytes GreyProfileBytes(double gamma) {
    cmsToneCurve* curve = cmsBuildGamma(nullptr, gamma);
    cmsHPROFILE profile = cmsCreateGrayProfile(cmsD50_xyY(), curve);
    cmsFreeToneCurve(curve);
    return SaveProfile(profile);
}

namespace {

// CMYK (as ink, 0 = none) to Lab: the plain formula to sRGB, warmed, then to Lab.
int CmykToLab(const cmsUInt16Number in[], cmsUInt16Number out[], void* cargo) {
    // Little CMS calls this once per table node. in[] holds the four inks scaled to 0–65535, and
    // cargo is the sRGB-to-Lab transform. Green is scaled by 0.85 and blue by 0.6, so no ink gives
    // rgb (1, 0.85, 0.6) instead of white. Returning nonzero lets sampling go on.
    auto* toLab = static_cast<cmsHTRANSFORM>(cargo);
    const double c = in[0] / 65535.0, m = in[1] / 65535.0, y = in[2] / 65535.0,
                 k = in[3] / 65535.0;
    const double rgb[3] = {(1 - c) * (1 - k), (1 - m) * (1 - k) * 0.85, (1 - y) * (1 - k) * 0.6};
    cmsCIELab lab;
    cmsDoTransform(toLab, rgb, &lab, 1);
    cmsFloat2LabEncoded(out, &lab);
    return 1;
}

}  // namespace

// Builds a version 4.3 output profile that takes CMYK to Lab through one AToB0 table. The 9 grid
// points per ink give 9^4 = 6561 nodes, each filled by CmykToLab. toLab has to live until sampling
// is done, which is why the transform and its two profiles are released only at the end.
Bytes CmykProfileBytes() {
    cmsHPROFILE srgb = cmsCreate_sRGBProfile();
    cmsHPROFILE lab = cmsCreateLab4Profile(nullptr);
    cmsHTRANSFORM toLab =
        cmsCreateTransform(srgb, TYPE_RGB_DBL, lab, TYPE_Lab_DBL, INTENT_PERCEPTUAL, 0);
    cmsHPROFILE profile = cmsCreateProfilePlaceholder(nullptr);
    cmsSetProfileVersion(profile, 4.3);
    cmsSetDeviceClass(profile, cmsSigOutputClass);
    cmsSetColorSpace(profile, cmsSigCmykData);
    cmsSetPCS(profile, cmsSigLabData);
    cmsPipeline* pipe = cmsPipelineAlloc(nullptr, 4, 3);
    cmsStage* table = cmsStageAllocCLut16bit(nullptr, 9, 4, 3, nullptr);
    cmsStageSampleCLut16bit(table, CmykToLab, toLab, 0);
    // The A curves, table, B curves form that an AToB tag is written in.
    cmsPipelineInsertStage(pipe, cmsAT_END, cmsStageAllocToneCurves(nullptr, 4, nullptr));
    cmsPipelineInsertStage(pipe, cmsAT_END, table);
    cmsPipelineInsertStage(pipe, cmsAT_END, cmsStageAllocToneCurves(nullptr, 3, nullptr));
    cmsWriteTag(profile, cmsSigAToB0Tag, pipe);
    cmsPipelineFree(pipe);
    cmsWriteTag(profile, cmsSigMediaWhitePointTag, cmsD50_XYZ());
    cmsMLU* text = cmsMLUalloc(nullptr, 1);
    cmsMLUsetASCII(text, "en", "US", "Test CMYK");
    cmsWriteTag(profile, cmsSigProfileDescriptionTag, text);
    cmsMLUfree(text);
    cmsDeleteTransform(toLab);
    cmsCloseProfile(lab);
    cmsCloseProfile(srgb);
    return SaveProfile(profile);
}

// Like RawPng, but never interlaced, and with optional iCCP (named "icc") and tRNS chunks. For
// palette images trns holds one alpha byte per entry. For other types it holds big-endian 16-bit
// key samples: gray and red from bytes 0–1, green from bytes 2–3 and blue from bytes 4–5.
Bytes PngWithChunks(int width, int height, int colour_type, int bit_depth,
                    const std::vector<Bytes>& rows, const Bytes& icc, const Bytes& trns,
                    const std::vector<Bgr>& palette) {
    Bytes out;
    png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
    png_infop info = png_create_info_struct(png);
    if (setjmp(png_jmpbuf(png))) {
        png_destroy_write_struct(&png, &info);
        return {};
    }
    png_set_write_fn(png, &out, WritePngBytes, FlushPng);
    png_set_IHDR(png, info, static_cast<png_uint_32>(width), static_cast<png_uint_32>(height),
                 bit_depth, colour_type, PNG_INTERLACE_NONE, PNG_COMPRESSION_TYPE_DEFAULT,
                 PNG_FILTER_TYPE_DEFAULT);
    if (colour_type == PNG_COLOR_TYPE_PALETTE) {
        std::vector<png_color> colours;
        for (const Bgr& c : palette) colours.push_back({c.r, c.g, c.b});
        png_set_PLTE(png, info, colours.data(), static_cast<int>(colours.size()));
    }
    if (!icc.empty())
        png_set_iCCP(png, info, "icc", PNG_COMPRESSION_TYPE_BASE, icc.data(),
                     static_cast<png_uint_32>(icc.size()));
    if (!trns.empty()) {
        if (colour_type == PNG_COLOR_TYPE_PALETTE) {
            png_set_tRNS(png, info, trns.data(), static_cast<int>(trns.size()), nullptr);
        } else {
            png_color_16 key{};
            auto at = [&](size_t i) {
                // A sample is read only when both of its bytes exist, so trns {0x01, 0x02} gives
                // gray and red 0x0102, with green and blue 0.
                return static_cast<png_uint_16>(i + 1 < trns.size() ? trns[i] << 8 | trns[i + 1]
                                                                    : 0);
            };
            key.gray = at(0);
            key.red = at(0);
            key.green = at(2);
            key.blue = at(4);
            png_set_tRNS(png, info, nullptr, 0, &key);
        }
    }
    png_write_info(png, info);
    for (int y = 0; y < height; ++y)
        png_write_row(png, const_cast<png_bytep>(rows[static_cast<size_t>(y)].data()));
    png_write_end(png, nullptr);
    png_destroy_write_struct(&png, &info);
    return out;
}

// row(y, buffer) must fill one packed row of row_bytes bytes. The layout's zero values leave out
// orientation, extra samples, profile and colour map. Returns false if the file cannot be opened
// or any tile or scanline write fails.
bool WriteTiffFile(const std::string& path, int width, int height, const TiffLayout& l,
                   const std::function<void(int, uint8_t*)>& row) {
    TIFF* tif = TIFFOpen(path.c_str(), "w");
    if (tif == nullptr) return false;
    TIFFSetField(tif, TIFFTAG_IMAGEWIDTH, static_cast<uint32_t>(width));
    TIFFSetField(tif, TIFFTAG_IMAGELENGTH, static_cast<uint32_t>(height));
    TIFFSetField(tif, TIFFTAG_BITSPERSAMPLE, static_cast<uint16_t>(l.bits));
    TIFFSetField(tif, TIFFTAG_SAMPLESPERPIXEL, static_cast<uint16_t>(l.samples));
    TIFFSetField(tif, TIFFTAG_PHOTOMETRIC, static_cast<uint16_t>(l.photometric));
    TIFFSetField(tif, TIFFTAG_PLANARCONFIG, PLANARCONFIG_CONTIG);
    TIFFSetField(tif, TIFFTAG_SAMPLEFORMAT, static_cast<uint16_t>(l.sample_format));
    TIFFSetField(tif, TIFFTAG_COMPRESSION, static_cast<uint16_t>(l.compression));
    // Level 1 is zlib's fastest deflate setting.
    if (l.compression == COMPRESSION_ADOBE_DEFLATE) TIFFSetField(tif, TIFFTAG_ZIPQUALITY, 1);
    if (l.orientation != 0)
        TIFFSetField(tif, TIFFTAG_ORIENTATION, static_cast<uint16_t>(l.orientation));
    if (l.extra > 0) {
        const uint16_t kind = static_cast<uint16_t>(l.extra);
        TIFFSetField(tif, TIFFTAG_EXTRASAMPLES, 1, &kind);
    }
    if (!l.icc.empty())
        TIFFSetField(tif, TIFFTAG_ICCPROFILE, static_cast<uint32_t>(l.icc.size()), l.icc.data());
    if (!l.colormap.empty()) {
        // colormap holds the red, green and blue arrays one after another, each colormap.size() /
        // 3 entries long.
        const size_t n = l.colormap.size() / 3;
        TIFFSetField(tif, TIFFTAG_COLORMAP, l.colormap.data(), l.colormap.data() + n,
                     l.colormap.data() + 2 * n);
    }
    // Rounded up to whole bytes. 10 one-sample pixels at 1 bit take 2 bytes.
    const size_t row_bytes = (static_cast<size_t>(width) * l.samples * l.bits + 7) / 8;
    std::vector<uint8_t> line(row_bytes);
    bool ok = true;
    if (l.tile > 0) {
        TIFFSetField(tif, TIFFTAG_TILEWIDTH, static_cast<uint32_t>(l.tile));
        TIFFSetField(tif, TIFFTAG_TILELENGTH, static_cast<uint32_t>(l.tile));
        // The tiled path counts pixels in whole bytes, so it needs samples * bits to be a multiple
        // of 8.
        const size_t pixel = static_cast<size_t>(l.samples) * l.bits / 8;
        std::vector<uint8_t> band(row_bytes * static_cast<size_t>(l.tile));
        std::vector<uint8_t> tile(static_cast<size_t>(l.tile) * l.tile * pixel);
        for (int y0 = 0; y0 < height; y0 += l.tile) {
            std::fill(band.begin(), band.end(), 0);
            // Rows past the image bottom are left zeroed in the band, so the last row of tiles is
            // padded with zeros.
            for (int r = 0; r < l.tile && y0 + r < height; ++r) row(y0 + r, &band[r * row_bytes]);
            for (int x0 = 0; x0 < width; x0 += l.tile) {
                std::fill(tile.begin(), tile.end(), 0);
                // Tiles at the right edge copy only the columns that exist and keep zeros in the
                // rest.
                const size_t cols = static_cast<size_t>(std::min(l.tile, width - x0));
                for (int r = 0; r < l.tile; ++r)
                    std::memcpy(&tile[r * l.tile * pixel], &band[r * row_bytes + x0 * pixel],
                                cols * pixel);
                // Once ok is false, && skips the remaining TIFFWriteTile calls.
                ok = ok && TIFFWriteTile(tif, tile.data(), static_cast<uint32_t>(x0),
                                         static_cast<uint32_t>(y0), 0, 0) >= 0;
            }
        }
    } else {
        // Strip height comes from libtiff's default, and the loop stops at the first failed
        // scanline.
        TIFFSetField(tif, TIFFTAG_ROWSPERSTRIP, TIFFDefaultStripSize(tif, 0));
        for (int y = 0; y < height && ok; ++y) {
            row(y, line.data());
            ok = TIFFWriteScanline(tif, line.data(), static_cast<uint32_t>(y), 0) >= 0;
        }
    }
    TIFFClose(tif);
    return ok;
}

namespace {

// Indexed by right half (bit 0) plus bottom half (bit 1). Stored blue, green, red, they are red
// top-left, green top-right, blue bottom-left and white bottom-right.
const Bgr kQuadrants[4] = {{0, 0, 255}, {0, 255, 0}, {255, 0, 0}, {255, 255, 255}};

// Where stored pixel (x, y) shows in the upright view (vw x vh) for Exif orientation o.
void ToView(int o, int x, int y, int vw, int vh, int& vx, int& vy) {
    // For 5 to 8 the stored image is vh wide and vw high. With orientation 6 and a 4 x 2 view,
    // stored (0, 0) shows at view (3, 0), the top right. Values outside 2–8 are left as they are.
    switch (o) {
        case 2: vx = vw - 1 - x; vy = y; return;
        case 3: vx = vw - 1 - x; vy = vh - 1 - y; return;
        case 4: vx = x; vy = vh - 1 - y; return;
        case 5: vx = y; vy = x; return;           // row 0 is the left side, column 0 the top
        case 6: vx = vw - 1 - y; vy = x; return;  // row 0 is the right side, column 0 the top
        case 7: vx = vw - 1 - y; vy = vh - 1 - x; return;
        case 8: vx = y; vy = vh - 1 - x; return;
        default: vx = x; vy = y; return;
    }
}

}  // namespace

// width and height describe the upright view. The result holds the pixels as a file with this
// orientation would store them, with its sides swapped for 5 to 8, so that turning it upright
// shows kQuadrants' layout.
Image StoredQuadrants(int orientation, int width, int height) {
    const bool swap = orientation >= 5 && orientation <= 8;
    return MakeImage(swap ? height : width, swap ? width : height, [&](int x, int y) {
        int vx = 0, vy = 0;
        ToView(orientation, x, y, width, height, vx, vy);
        // In a 4 x 2 view, point (3, 0) gives (3 >= 2) + 2 * (0 >= 1) = 1, which is green.
        return kQuadrants[(vx >= width / 2) + 2 * (vy >= height / 2)];
    });
}

// An empty string means the image matches. Otherwise it returns a description of the size or of
// the first quadrant off by more than tolerance in any channel. The check runs on a copy raised to
// 24 bpp, because PixelAt reads three bytes per pixel.
std::string QuadrantsError(const Image& image, int width, int height, int tolerance) {
    if (image.Width() != width || image.Height() != height)
        return "size " + std::to_string(image.Width()) + "x" + std::to_string(image.Height());
    Image wide = image;
    if (wide.Bpp() != 24 && !wide.IncreaseBpp(24)) return "not raisable";
    // A point a quarter of the way into each corner's quadrant, away from the edges.
    for (int q = 0; q < 4; ++q) {
        // For width 8 this samples x = 2 or x = 6.
        const int x = (q & 1) ? width * 3 / 4 : width / 4;
        const int y = (q & 2) ? height * 3 / 4 : height / 4;
        const Bgr got = PixelAt(wide, x, y), want = kQuadrants[q];
        if (std::abs(got.r - want.r) > tolerance || std::abs(got.g - want.g) > tolerance ||
            std::abs(got.b - want.b) > tolerance)
            return "quadrant " + std::to_string(q) + " shows " + std::to_string(got.r) + "," +
                   std::to_string(got.g) + "," + std::to_string(got.b);
    }
    return {};
}

// Writes a progressive, quality 75 RGB gradient straight to a file: red rises with x, green with
// y, and blue is fixed at 90. A libjpeg error closes the file and returns false.
bool WriteProgressiveJpegFile(const std::string& path, int width, int height) {
    std::FILE* file = std::fopen(path.c_str(), "wb");
    if (file == nullptr) return false;
    jpeg_compress_struct cinfo;
    JpegErrors errors;
    cinfo.err = jpeg_std_error(&errors.pub);
    errors.pub.error_exit = OnJpegError;
    std::vector<uint8_t> row(static_cast<size_t>(width) * 3);
    if (setjmp(errors.jump)) {
        jpeg_destroy_compress(&cinfo);
        std::fclose(file);
        return false;
    }
    jpeg_create_compress(&cinfo);
    jpeg_stdio_dest(&cinfo, file);
    cinfo.image_width = static_cast<JDIMENSION>(width);
    cinfo.image_height = static_cast<JDIMENSION>(height);
    cinfo.input_components = 3;
    cinfo.in_color_space = JCS_RGB;
    jpeg_set_defaults(&cinfo);
    jpeg_set_quality(&cinfo, 75, TRUE);
    jpeg_simple_progression(&cinfo);
    jpeg_start_compress(&cinfo, TRUE);
    for (int y = 0; y < height; ++y) {
        for (int x = 0; x < width; ++x) {
            row[3 * x] = static_cast<uint8_t>(x * 255 / width);
            row[3 * x + 1] = static_cast<uint8_t>(y * 255 / height);
            row[3 * x + 2] = 90;
        }
        JSAMPROW p = row.data();
        jpeg_write_scanlines(&cinfo, &p, 1);
    }
    jpeg_finish_compress(&cinfo);
    jpeg_destroy_compress(&cinfo);
    // Reports the result of fclose, so a failure to flush the last buffered bytes shows up as
    // false.
    return std::fclose(file) == 0;
}

namespace {

// Returns the number after "key:" in the process status file, in KiB, with strtol skipping the
// leading spaces. It returns -1 when no line starts with that key or the file cannot be read.
long StatusKib(const char* key) {
    std::ifstream in("/proc/self/status");
    std::string line;
    const std::string prefix = std::string(key) + ":";
    while (std::getline(in, line))
        if (line.rfind(prefix, 0) == 0) return std::strtol(line.c_str() + prefix.size(), nullptr, 10);
    return -1;
}

}  // namespace

// Writing 5 to clear_refs resets the process's peak resident size to its current one. Success
// means the write went through and the peak now sits within 1024 KiB of the current size.
bool ResetPeakRss() {
    std::ofstream out("/proc/self/clear_refs");
    out << "5";
    out.flush();
    return static_cast<bool>(out) && PeakRssKib() <= RssKib() + 1024;
}

long PeakRssKib() { return StatusKib("VmHWM"); }
long RssKib() { return StatusKib("VmRSS"); }

// Returns true when built with AddressSanitizer or ThreadSanitizer. The GCC macros are checked
// first, then Clang's __has_feature.
bool MemoryFiguresDistorted() {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
    return true;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
    return true;
#else
    return false;
#endif
#else
    return false;
#endif
}

// A file that cannot be opened gives empty Bytes.
Bytes ReadAll(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return Bytes(std::istreambuf_iterator<char>(in), {});
}

// Truncates any existing file. The result reflects the stream state after the write, so failing to
// open or to write returns false.
bool WriteAll(const std::string& path, const Bytes& bytes) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(bytes.data()),
              static_cast<std::streamsize>(bytes.size()));
    return static_cast<bool>(out);
}

}  // namespace lum::image::test
