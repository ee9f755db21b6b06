// libtiff glue: decode the first directory of a TIFF held in memory to 8-bit grey or 24-bit
// BGR, through libtiff's RGBA reader so every photometric and compression it knows works. The
// rows come out as stored: the Orientation tag is left to the caller, as for every format.
#include <tiffio.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <mutex>

#include "imagekit/codecs.h"

namespace lum::image::codec {

namespace {

struct Source {
    const uint8_t* data;
    size_t size;
    uint64_t pos;
};

tsize_t Read(thandle_t h, tdata_t out, tsize_t n) {
    auto* s = static_cast<Source*>(h);
    if (n <= 0 || s->pos >= s->size) return 0;
    const uint64_t left = s->size - s->pos;
    const uint64_t take = std::min<uint64_t>(static_cast<uint64_t>(n), left);
    std::memcpy(out, s->data + s->pos, take);
    s->pos += take;
    return static_cast<tsize_t>(take);
}

tsize_t Write(thandle_t, tdata_t, tsize_t) { return 0; }

toff_t Seek(thandle_t h, toff_t offset, int whence) {
    auto* s = static_cast<Source*>(h);
    uint64_t base = 0;
    if (whence == SEEK_CUR) base = s->pos;
    if (whence == SEEK_END) base = s->size;
    const uint64_t target = base + offset;
    if (target < base) return static_cast<toff_t>(-1);
    s->pos = target;
    return s->pos;
}

int Close(thandle_t) { return 0; }
toff_t Size(thandle_t h) { return static_cast<Source*>(h)->size; }
int Map(thandle_t, tdata_t*, toff_t*) { return 0; }
void Unmap(thandle_t, tdata_t, toff_t) {}

// libtiff prints to stderr by default; the kit reports failure by its result instead.
void Silence() {
    static std::once_flag once;
    std::call_once(once, [] {
        TIFFSetErrorHandler(nullptr);
        TIFFSetWarningHandler(nullptr);
    });
}

struct TiffCloser {
    void operator()(TIFF* t) const { TIFFClose(t); }
};

struct RgbaImage {
    TIFFRGBAImage img{};
    bool begun = false;
    ~RgbaImage() {
        if (begun) TIFFRGBAImageEnd(&img);
    }
};

}  // namespace

bool DecodeTiff(const uint8_t* data, size_t size, Image& image) {
    if (data == nullptr || size < 8) return false;
    Silence();
    Source source{data, size, 0};
    std::unique_ptr<TIFF, TiffCloser> tiff(
        TIFFClientOpen("memory", "rm", &source, Read, Write, Seek, Close, Size, Map, Unmap));
    if (!tiff) return false;
    uint32_t width = 0, height = 0;
    TIFFGetField(tiff.get(), TIFFTAG_IMAGEWIDTH, &width);
    TIFFGetField(tiff.get(), TIFFTAG_IMAGELENGTH, &height);
    if (width == 0 || height == 0 || width > kMaxSide || height > kMaxSide) return false;
    if (static_cast<uint64_t>(width) * height > image.PixelBudget()) return false;

    char message[1024] = {};
    if (!TIFFRGBAImageOK(tiff.get(), message)) return false;
    RgbaImage rgba;
    if (!TIFFRGBAImageBegin(&rgba.img, tiff.get(), 0, message)) return false;
    rgba.begun = true;
    // Rows exactly as stored, top row first.
    rgba.img.req_orientation = ORIENTATION_TOPLEFT;
    rgba.img.orientation = ORIENTATION_TOPLEFT;

    uint16_t photometric = 0, samples = 1;
    TIFFGetFieldDefaulted(tiff.get(), TIFFTAG_PHOTOMETRIC, &photometric);
    TIFFGetFieldDefaulted(tiff.get(), TIFFTAG_SAMPLESPERPIXEL, &samples);
    const bool grey = samples == 1 && (photometric == PHOTOMETRIC_MINISBLACK ||
                                       photometric == PHOTOMETRIC_MINISWHITE);

    std::vector<uint32_t> raster;
    raster.resize(static_cast<size_t>(width) * height);
    const int ok = TIFFRGBAImageGet(&rgba.img, raster.data(), width, height);
    // A damaged strip leaves its rows blank but the rest is still the picture; a file that gave
    // nothing at all is invalid.
    if (!ok && std::all_of(raster.begin(), raster.end(), [](uint32_t p) { return p == 0; }))
        return false;
    if (!image.Create(static_cast<int>(width), static_cast<int>(height), grey ? 8 : 24))
        return false;
    for (uint32_t y = 0; y < height; ++y) {
        const uint32_t* in = raster.data() + static_cast<size_t>(y) * width;
        uint8_t* out = image.TopRow(static_cast<int>(y));
        if (grey) {
            for (uint32_t x = 0; x < width; ++x) out[x] = static_cast<uint8_t>(TIFFGetR(in[x]));
        } else {
            for (uint32_t x = 0; x < width; ++x, out += 3) {
                out[0] = static_cast<uint8_t>(TIFFGetB(in[x]));
                out[1] = static_cast<uint8_t>(TIFFGetG(in[x]));
                out[2] = static_cast<uint8_t>(TIFFGetR(in[x]));
            }
        }
    }
    return true;
}

}  // namespace lum::image::codec
