// libpng glue: decode from memory to 8-bit grey, 8-bit palette or 24-bit BGR, and encode those
// three kinds. The setjmp and the libpng objects stay inside this file.
#include <png.h>

#include <algorithm>
#include <csetjmp>
#include <cstring>

#include "imagekit/codecs.h"

namespace lum::image::codec {

namespace {

struct Reader {
    const uint8_t* data;
    size_t size;
    size_t pos;
};

void ReadBytes(png_structp png, png_bytep out, png_size_t length) {
    auto* r = static_cast<Reader*>(png_get_io_ptr(png));
    if (length > r->size - r->pos) png_error(png, "truncated");
    std::memcpy(out, r->data + r->pos, length);
    r->pos += length;
}

void OnWarning(png_structp, png_const_charp) {}

[[noreturn]] void OnError(png_structp png, png_const_charp) { png_longjmp(png, 1); }

struct DecodeState {
    png_structp png = nullptr;
    png_infop info = nullptr;
    std::vector<png_bytep> rows;
    size_t rows_read = 0;
    ~DecodeState() { png_destroy_read_struct(&png, info ? &info : nullptr, nullptr); }
};

bool RunDecode(DecodeState& s, Reader& reader, Image& image) {
    if (setjmp(png_jmpbuf(s.png))) return s.rows_read > 0;
    png_set_read_fn(s.png, &reader, ReadBytes);
    png_set_user_limits(s.png, kMaxSide, kMaxSide);
    png_read_info(s.png, s.info);
    png_uint_32 width = 0, height = 0;
    int depth = 0, type = 0, interlace = 0;
    png_get_IHDR(s.png, s.info, &width, &height, &depth, &type, &interlace, nullptr, nullptr);
    if (static_cast<uint64_t>(width) * height > image.PixelBudget()) return false;

    if (depth == 16) png_set_strip_16(s.png);
    if (depth < 8) {
        if (type == PNG_COLOR_TYPE_GRAY) {
            png_set_expand_gray_1_2_4_to_8(s.png);
        } else {
            png_set_packing(s.png);
        }
    }
    if (type & PNG_COLOR_MASK_ALPHA) png_set_strip_alpha(s.png);
    if (type == PNG_COLOR_TYPE_RGB || type == PNG_COLOR_TYPE_RGB_ALPHA) png_set_bgr(s.png);
    const int passes = png_set_interlace_handling(s.png);
    png_read_update_info(s.png, s.info);

    const bool eight = type == PNG_COLOR_TYPE_GRAY || type == PNG_COLOR_TYPE_GRAY_ALPHA ||
                       type == PNG_COLOR_TYPE_PALETTE;
    if (!image.Create(static_cast<int>(width), static_cast<int>(height), eight ? 8 : 24))
        return false;
    if (type == PNG_COLOR_TYPE_PALETTE) {
        png_colorp colours = nullptr;
        int count = 0;
        std::array<Bgr, 256> palette{};
        if (png_get_PLTE(s.png, s.info, &colours, &count) & PNG_INFO_PLTE) {
            for (int i = 0; i < count && i < 256; ++i)
                palette[i] = {colours[i].blue, colours[i].green, colours[i].red};
        }
        image.SetPalette(palette);
    }
    s.rows.resize(height);
    for (png_uint_32 y = 0; y < height; ++y) s.rows[y] = image.TopRow(static_cast<int>(y));
    for (int pass = 0; pass < passes; ++pass)
        for (png_uint_32 y = 0; y < height; ++y) {
            png_read_row(s.png, s.rows[y], nullptr);
            ++s.rows_read;
        }
    png_read_end(s.png, nullptr);
    return true;
}

struct Writer {
    std::vector<uint8_t>* out;
};

void WriteBytes(png_structp png, png_bytep data, png_size_t length) {
    auto* w = static_cast<Writer*>(png_get_io_ptr(png));
    w->out->insert(w->out->end(), data, data + length);
}

void Flush(png_structp) {}

struct EncodeState {
    png_structp png = nullptr;
    png_infop info = nullptr;
    ~EncodeState() { png_destroy_write_struct(&png, info ? &info : nullptr); }
};

bool RunEncode(EncodeState& s, Writer& writer, const Image& image) {
    if (setjmp(png_jmpbuf(s.png))) return false;
    png_set_write_fn(s.png, &writer, WriteBytes, Flush);
    const bool grey = image.Bpp() == 8 && image.IsGrey();
    const int type = image.Bpp() == 24 ? PNG_COLOR_TYPE_RGB
                     : grey            ? PNG_COLOR_TYPE_GRAY
                                       : PNG_COLOR_TYPE_PALETTE;
    png_set_IHDR(s.png, s.info, static_cast<png_uint_32>(image.Width()),
                 static_cast<png_uint_32>(image.Height()), 8, type, PNG_INTERLACE_NONE,
                 PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
    if (type == PNG_COLOR_TYPE_PALETTE) {
        png_color colours[256];
        for (int i = 0; i < 256; ++i)
            colours[i] = {image.Palette()[i].r, image.Palette()[i].g, image.Palette()[i].b};
        png_set_PLTE(s.png, s.info, colours, 256);
    }
    png_write_info(s.png, s.info);
    if (type == PNG_COLOR_TYPE_RGB) png_set_bgr(s.png);
    for (int y = 0; y < image.Height(); ++y)
        png_write_row(s.png, const_cast<png_bytep>(image.TopRow(y)));
    png_write_end(s.png, nullptr);
    return true;
}

}  // namespace

bool DecodePng(const uint8_t* data, size_t size, Image& image) {
    if (data == nullptr || size < 8 || png_sig_cmp(data, 0, 8) != 0) return false;
    DecodeState s;
    s.png = png_create_read_struct(PNG_LIBPNG_VER_STRING, nullptr, OnError, OnWarning);
    if (s.png == nullptr) return false;
    s.info = png_create_info_struct(s.png);
    if (s.info == nullptr) return false;
    Reader reader{data, size, 0};
    return RunDecode(s, reader, image);
}

bool EncodePng(const Image& image, std::vector<uint8_t>& out) {
    out.clear();
    if (!image.Valid()) return false;
    EncodeState s;
    s.png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, OnError, OnWarning);
    if (s.png == nullptr) return false;
    s.info = png_create_info_struct(s.png);
    if (s.info == nullptr) return false;
    Writer writer{&out};
    if (!RunEncode(s, writer, image)) {
        out.clear();
        return false;
    }
    return true;
}

}  // namespace lum::image::codec
