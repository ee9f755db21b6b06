// libpng glue: decode from memory to 8-bit grey, 8-bit palette or 24-bit BGR, and encode those
// three kinds. The setjmp and the libpng objects stay inside this file.
#include <png.h>

#include <algorithm>
#include <csetjmp>
#include <cstring>

#include "imagekit/codecs.h"
#include "imagekit/rows.h"

namespace lum::image::codec {

namespace {

// The read position into source, handed to libpng as its io pointer and advanced by ReadBytes.
struct Reader {
    ByteSource* source;
    uint64_t pos;
};

// A short read raises png_error, which ends in OnError's longjmp back to RunDecode; pos moves only
// after a full read.
void ReadBytes(png_structp png, png_bytep out, png_size_t length) {
    auto* r = static_cast<Reader*>(png_get_io_ptr(png));
    if (r->source->ReadAt(r->pos, out, length) != length) png_error(png, "truncated");
    r->pos += length;
}

void OnWarning(png_structp, png_const_charp) {}

// Ignores libpng's message and jumps back to the setjmp in RunDecode or RunEncode, which then
// takes its failure branch.
[[noreturn]] void OnError(png_structp png, png_const_charp) { png_longjmp(png, 1); }

// The libpng objects and all buffers live here in DecodePng's frame rather than as RunDecode
// locals, so a longjmp out of libpng skips no destructor, and everything is freed however decoding
// ends.
struct DecodeState {
    png_structp png = nullptr;
    png_infop info = nullptr;
    detail::RowPipeline rows;
    std::vector<uint8_t> row;        // one row as libpng gives it
    std::vector<uint8_t> interlaced; // an interlaced file's whole image, gathered pass by pass
    std::vector<uint8_t> profile;
    size_t row_bytes = 0;
    size_t interlaced_rows = 0;
    ~DecodeState() { png_destroy_read_struct(&png, info ? &info : nullptr, nullptr); }
};

// Reads the rows one at a time into the row stage, which shrinks them as they come when a
// decode size was asked for. Only an interlaced file needs its whole image at once.
bool RunDecode(DecodeState& s, Reader& reader, Image& image) {
    // Reached when libpng fails: the decode still succeeds if any row reached the row stage. An
    // interlaced file's gathered image goes in whole, with rows that no pass reached still zero;
    // row_bytes is set by then, since interlaced_rows grows only after it.
    if (setjmp(png_jmpbuf(s.png))) {
        // A damaged interlaced file still shows what its passes so far gave.
        if (s.interlaced_rows > 0 && s.rows.RowsPut() == 0)
            for (size_t y = 0; y < s.interlaced.size() / s.row_bytes; ++y)
                s.rows.Put(s.interlaced.data() + y * s.row_bytes);
        s.rows.Finish();
        return s.rows.RowsPut() > 0;
    }
    png_set_read_fn(s.png, &reader, ReadBytes);
    png_set_user_limits(s.png, kMaxSide, kMaxSide);
    png_read_info(s.png, s.info);
    png_uint_32 width = 0, height = 0;
    int depth = 0, type = 0, interlace = 0;
    png_get_IHDR(s.png, s.info, &width, &height, &depth, &type, &interlace, nullptr, nullptr);
    // The pixel count is checked in 64 bits before any buffer exists; png_set_user_limits has
    // already capped each side.
    if (static_cast<uint64_t>(width) * height > image.PixelBudget()) return false;

    png_charp name = nullptr;
    int compression = 0;
    png_bytep icc = nullptr;
    png_uint_32 icc_length = 0;
    if (png_get_iCCP(s.png, s.info, &name, &compression, &icc, &icc_length) & PNG_INFO_iCCP)
        s.profile.assign(icc, icc + icc_length);

    detail::RowFormat format;
    // Entries the PLTE chunk does not fill stay zero, that is black.
    std::array<Bgr, 256> palette{};
    const bool has_trns = png_get_valid(s.png, s.info, PNG_INFO_tRNS) != 0;
    if (type == PNG_COLOR_TYPE_PALETTE) {
        if (depth < 8) png_set_packing(s.png);
        format.layout = detail::Layout::Index;
        png_colorp colours = nullptr;
        int count = 0;
        if (png_get_PLTE(s.png, s.info, &colours, &count) & PNG_INFO_PLTE) {
            for (int i = 0; i < count && i < 256; ++i)
                palette[i] = {colours[i].blue, colours[i].green, colours[i].red};
        }
        // Transparent palette entries are composited onto the background in the palette.
        png_bytep alpha = nullptr;
        int alphas = 0;
        if (has_trns && png_get_tRNS(s.png, s.info, &alpha, &alphas, nullptr) & PNG_INFO_tRNS) {
            for (int i = 0; i < alphas && i < 256; ++i) {
                // Rounds c*a/255 + level*(255-a)/255. Example, c=0, a=128: (0 + 32385 + 127)/255 =
                // 127; a=255 keeps c, and a=0 gives the background level.
                const int a = alpha[i], under = kBackgroundLevel * (255 - a);
                Bgr& c = palette[i];
                c = {static_cast<uint8_t>((c.b * a + under + 127) / 255),
                     static_cast<uint8_t>((c.g * a + under + 127) / 255),
                     static_cast<uint8_t>((c.r * a + under + 127) / 255)};
            }
        }
    } else {
        if (depth < 8) png_set_expand_gray_1_2_4_to_8(s.png);
        // tRNS becomes a real alpha channel, which is why has_trns also picks an alpha layout
        // below.
        if (has_trns) png_set_tRNS_to_alpha(s.png);
        if (depth == 16) png_set_swap(s.png);  // the machine's byte order
        const bool grey = (type & PNG_COLOR_MASK_COLOR) == 0;
        const bool alpha = (type & PNG_COLOR_MASK_ALPHA) != 0 || has_trns;
        format.layout = grey ? (alpha ? detail::Layout::GreyAlpha : detail::Layout::Grey)
                             : (alpha ? detail::Layout::Rgba : detail::Layout::Rgb);
        format.sample = depth == 16 ? detail::Sample::U16 : detail::Sample::U8;
    }
    // passes is above 1 only for an interlaced file; png_read_update_info then makes row_bytes
    // reflect the transforms set above.
    const int passes = png_set_interlace_handling(s.png);
    png_read_update_info(s.png, s.info);
    const size_t row_bytes = png_get_rowbytes(s.png, s.info);
    if (row_bytes == 0) return false;
    s.row_bytes = row_bytes;

    const bool whole = passes > 1;
    // The row stage's output, one libpng row and, when interlaced, the whole gathered image are
    // reserved before Begin allocates. Example: 4000-byte rows over 1000 lines add 4,000,000 bytes
    // for interlacing.
    uint64_t cost = detail::RowPipeline::OutputBytes(image, static_cast<int>(width),
                                                     static_cast<int>(height), format, true) +
                    row_bytes;
    if (whole) cost += static_cast<uint64_t>(row_bytes) * height;
    if (!image.ReserveDecodeMemory(cost)) return false;
    if (!s.rows.Begin(image, static_cast<int>(width), static_cast<int>(height), format, s.profile,
                      &palette, true))
        return false;
    if (!whole) {
        s.row.resize(row_bytes);
        for (png_uint_32 y = 0; y < height; ++y) {
            // A stop ends reading early; Finish still runs, and the Stopped failure then makes the
            // decode return false.
            if (image.StopRequested()) break;
            png_read_row(s.png, s.row.data(), nullptr);
            s.rows.Put(s.row.data());
        }
    } else {
        // Each later pass fills pixels into rows an earlier pass wrote, so every row stays in
        // memory, starting at zero. After a stop, each inner loop ends at once while the outer one
        // runs out.
        s.interlaced.assign(static_cast<size_t>(row_bytes) * height, 0);
        for (int pass = 0; pass < passes; ++pass)
            for (png_uint_32 y = 0; y < height && !image.StopRequested(); ++y)
            {
                png_read_row(s.png, s.interlaced.data() + static_cast<size_t>(y) * row_bytes,
                             nullptr);
                ++s.interlaced_rows;
            }
        for (png_uint_32 y = 0; y < height; ++y)
            s.rows.Put(s.interlaced.data() + static_cast<size_t>(y) * row_bytes);
    }
    s.rows.Finish();
    // png_read_end reads the chunks after the image; an error there jumps to the failure branch,
    // which still returns true since rows were put.
    if (image.LastFailure() == DecodeFailure::Stopped) return false;
    png_read_end(s.png, nullptr);
    return true;
}

struct Writer {
    std::vector<uint8_t>* out;
};

// Appends libpng's output to the caller's vector; Flush has nothing to push for memory.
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

// Any libpng error returns false through the setjmp. 24-bit images go out as RGB, 8-bit grey ones
// as grey, and every other image as a 256-entry palette, always 8 bits per sample and not
// interlaced; png_set_bgr lets the stored BGR rows go out as they are.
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

bool DecodePng(ByteSource& source, Image& image) {
    uint8_t signature[8] = {};
    // The signature is only checked here, not marked as read, so the reader starts again at 0 and
    // png_read_info reads it itself; no libpng object is made for a file that is not PNG.
    if (source.ReadAt(0, signature, 8) != 8 || png_sig_cmp(signature, 0, 8) != 0) return false;
    DecodeState s;
    s.png = png_create_read_struct(PNG_LIBPNG_VER_STRING, nullptr, OnError, OnWarning);
    if (s.png == nullptr) return false;
    s.info = png_create_info_struct(s.png);
    if (s.info == nullptr) return false;
    Reader reader{&source, 0};
    return RunDecode(s, reader, image);
}

bool EncodePng(const Image& image, std::vector<uint8_t>& out) {
    // out is cleared on entry and again on failure, so a failed encode never leaves partial bytes
    // behind.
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
