// libtiff glue: decode the first directory of a TIFF, read piece by piece, to 8-bit grey,
// palette or 24-bit BGR. Common layouts are read row by row from their strips or tiles (and
// shrunk as they come when a decode size is set); the rest through libtiff's RGBA reader. The
// rows come out as stored: the Orientation tag is left to the caller, as for every format.
#include <tiffio.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <mutex>

#include "imagekit/codecs.h"
#include "imagekit/rows.h"

namespace lum::image::codec {

namespace {

struct Source {
    ByteSource* bytes;
    uint64_t pos;
};

tsize_t Read(thandle_t h, tdata_t out, tsize_t n) {
    auto* s = static_cast<Source*>(h);
    if (n <= 0) return 0;
    const size_t got = s->bytes->ReadAt(s->pos, out, static_cast<size_t>(n));
    s->pos += got;
    return static_cast<tsize_t>(got);
}

tsize_t Write(thandle_t, tdata_t, tsize_t) { return 0; }

toff_t Seek(thandle_t h, toff_t offset, int whence) {
    auto* s = static_cast<Source*>(h);
    uint64_t base = 0;
    if (whence == SEEK_CUR) base = s->pos;
    if (whence == SEEK_END) base = s->bytes->Size();
    const uint64_t target = base + offset;
    if (target < base) return static_cast<toff_t>(-1);
    s->pos = target;
    return s->pos;
}

int Close(thandle_t) { return 0; }
toff_t Size(thandle_t h) { return static_cast<Source*>(h)->bytes->Size(); }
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

namespace {

// The layouts read row by row, straight from strips or tiles: contiguous samples of 1 to 16
// bits or 32-bit floats, grey, palette, RGB or CMYK, with an alpha sample. Anything else goes
// through libtiff's RGBA reader, which needs the whole image at once.
struct Plan {
    uint32_t width = 0, height = 0;
    uint16_t bits = 8, samples = 1, photometric = 0, format = SAMPLEFORMAT_UINT;
    int colours = 1;       // colour samples per pixel
    int alpha = -1;        // index of the alpha sample, -1 for none
    bool premultiplied = false;
    bool tiled = false;
    uint32_t tile_w = 0, tile_h = 0;
    detail::RowFormat out;
    std::array<Bgr, 256> palette{};
};

bool MakePlan(TIFF* tif, Plan& p) {
    uint16_t planar = PLANARCONFIG_CONTIG, compression = COMPRESSION_NONE;
    TIFFGetFieldDefaulted(tif, TIFFTAG_BITSPERSAMPLE, &p.bits);
    TIFFGetFieldDefaulted(tif, TIFFTAG_SAMPLESPERPIXEL, &p.samples);
    TIFFGetFieldDefaulted(tif, TIFFTAG_PLANARCONFIG, &planar);
    TIFFGetFieldDefaulted(tif, TIFFTAG_SAMPLEFORMAT, &p.format);
    TIFFGetFieldDefaulted(tif, TIFFTAG_COMPRESSION, &compression);
    if (!TIFFGetField(tif, TIFFTAG_PHOTOMETRIC, &p.photometric)) return false;
    if (planar != PLANARCONFIG_CONTIG || p.samples == 0 || p.samples > 8) return false;
    if (p.photometric == PHOTOMETRIC_YCBCR) {
        // JPEG-compressed YCbCr is the one YCbCr libtiff hands over as RGB.
        if (compression != COMPRESSION_JPEG) return false;
        if (!TIFFSetField(tif, TIFFTAG_JPEGCOLORMODE, JPEGCOLORMODE_RGB)) return false;
        p.photometric = PHOTOMETRIC_RGB;
    }
    const bool floats = p.format == SAMPLEFORMAT_IEEEFP;
    if (floats ? p.bits != 32 : (p.format != SAMPLEFORMAT_UINT && p.format != SAMPLEFORMAT_VOID))
        return false;
    if (!floats && p.bits != 1 && p.bits != 2 && p.bits != 4 && p.bits != 8 && p.bits != 16)
        return false;
    switch (p.photometric) {
        case PHOTOMETRIC_MINISBLACK:
        case PHOTOMETRIC_MINISWHITE:
            p.colours = 1;
            p.out.layout = detail::Layout::Grey;
            p.out.inverted = p.photometric == PHOTOMETRIC_MINISWHITE;
            break;
        case PHOTOMETRIC_PALETTE: {
            if (floats || p.bits > 8) return false;
            p.colours = 1;
            p.out.layout = detail::Layout::Index;
            uint16_t *r = nullptr, *g = nullptr, *b = nullptr;
            if (!TIFFGetField(tif, TIFFTAG_COLORMAP, &r, &g, &b)) return false;
            const int n = 1 << p.bits;
            // Old writers store 8-bit colour maps; 16-bit maps have some value above 255.
            bool wide = false;
            for (int i = 0; i < n; ++i) wide = wide || r[i] > 255 || g[i] > 255 || b[i] > 255;
            for (int i = 0; i < n; ++i)
                p.palette[i] = {static_cast<uint8_t>(wide ? b[i] >> 8 : b[i]),
                                static_cast<uint8_t>(wide ? g[i] >> 8 : g[i]),
                                static_cast<uint8_t>(wide ? r[i] >> 8 : r[i])};
            break;
        }
        case PHOTOMETRIC_RGB:
            p.colours = 3;
            p.out.layout = detail::Layout::Rgb;
            break;
        case PHOTOMETRIC_SEPARATED: {
            uint16_t inks = INKSET_CMYK;
            TIFFGetFieldDefaulted(tif, TIFFTAG_INKSET, &inks);
            if (inks != INKSET_CMYK) return false;
            p.colours = 4;
            p.out.layout = detail::Layout::Cmyk;
            break;
        }
        default:
            return false;
    }
    if (p.samples < p.colours) return false;
    if (p.bits < 8 && (p.samples != 1 || p.out.layout == detail::Layout::Cmyk)) return false;
    uint16_t extras = 0;
    uint16_t* kinds = nullptr;
    if (p.samples > p.colours && TIFFGetField(tif, TIFFTAG_EXTRASAMPLES, &extras, &kinds) &&
        extras > 0 && kinds != nullptr &&
        (kinds[0] == EXTRASAMPLE_ASSOCALPHA || kinds[0] == EXTRASAMPLE_UNASSALPHA) &&
        p.out.layout != detail::Layout::Cmyk && p.out.layout != detail::Layout::Index) {
        p.alpha = p.colours;
        p.premultiplied = kinds[0] == EXTRASAMPLE_ASSOCALPHA;
        p.out.layout =
            p.colours == 1 ? detail::Layout::GreyAlpha : detail::Layout::Rgba;
        p.out.premultiplied = p.premultiplied;
    }
    p.out.sample = floats          ? detail::Sample::F32
                   : p.bits == 16 ? detail::Sample::U16
                                  : detail::Sample::U8;
    p.tiled = TIFFIsTiled(tif) != 0;
    if (p.tiled) {
        TIFFGetField(tif, TIFFTAG_TILEWIDTH, &p.tile_w);
        TIFFGetField(tif, TIFFTAG_TILELENGTH, &p.tile_h);
        if (p.tile_w == 0 || p.tile_h == 0 || p.tile_w > kMaxSide || p.tile_h > kMaxSide)
            return false;
    }
    return true;
}

// Repacks one stored row into the row stage's layout: low depths to 8 bits, the colour samples
// and the alpha sample only.
class Repacker {
public:
    explicit Repacker(const Plan& p) : p_(p) {
        const size_t bytes = p.out.sample == detail::Sample::U8 ? 1 : p.bits / 8;
        const int kept = p.colours + (p.alpha >= 0 ? 1 : 0);
        out_.resize(static_cast<size_t>(p.width) * kept * bytes);
    }
    size_t StoredBytes() const {
        return (static_cast<uint64_t>(p_.width) * p_.samples * p_.bits + 7) / 8;
    }
    const uint8_t* Repack(const uint8_t* in) {
        const Plan& p = p_;
        if (p.bits < 8) {
            const int max = (1 << p.bits) - 1;
            const bool grey = p.out.layout == detail::Layout::Grey;
            for (uint32_t x = 0; x < p.width; ++x) {
                const uint64_t bit = static_cast<uint64_t>(x) * p.bits;
                const int v = (in[bit / 8] >> (8 - p.bits - bit % 8)) & max;
                out_[x] = static_cast<uint8_t>(grey ? v * 255 / max : v);
            }
            return out_.data();
        }
        const int kept = p.colours + (p.alpha >= 0 ? 1 : 0);
        if (kept == p.samples) return in;
        const size_t bytes = p.bits / 8;
        uint8_t* out = out_.data();
        for (uint32_t x = 0; x < p.width; ++x) {
            const uint8_t* px = in + static_cast<size_t>(x) * p.samples * bytes;
            std::memcpy(out, px, static_cast<size_t>(kept) * bytes);
            out += static_cast<size_t>(kept) * bytes;
        }
        return out_.data();
    }

private:
    const Plan& p_;
    std::vector<uint8_t> out_;
};

bool ReadRows(TIFF* tif, const Plan& p, detail::RowPipeline& rows, const Image& image) {
    Repacker repack(p);
    const size_t stored = repack.StoredBytes();
    if (!p.tiled) {
        if (static_cast<uint64_t>(TIFFScanlineSize64(tif)) < stored) return false;
        std::vector<uint8_t> line(static_cast<size_t>(TIFFScanlineSize64(tif)));
        for (uint32_t y = 0; y < p.height; ++y) {
            if (image.StopRequested()) return false;
            if (TIFFReadScanline(tif, line.data(), y, 0) < 0) {
                rows.Skip();  // a damaged strip leaves its rows black; the rest still counts
                continue;
            }
            rows.Put(repack.Repack(line.data()));
        }
        return true;
    }
    // A band of tiles at a time: tile height x full width.
    const uint64_t tile_bytes = static_cast<uint64_t>(TIFFTileSize64(tif));
    const uint64_t tile_row = (static_cast<uint64_t>(p.tile_w) * p.samples * p.bits + 7) / 8;
    if (tile_bytes < tile_row * p.tile_h || p.bits < 8) return false;
    std::vector<uint8_t> tile(static_cast<size_t>(tile_bytes));
    std::vector<uint8_t> band(stored * p.tile_h);
    const size_t pixel = static_cast<size_t>(p.samples) * p.bits / 8;
    for (uint32_t y0 = 0; y0 < p.height; y0 += p.tile_h) {
        if (image.StopRequested()) return false;
        const uint32_t band_rows = std::min(p.tile_h, p.height - y0);
        std::fill(band.begin(), band.end(), 0);
        bool any = false;
        for (uint32_t x0 = 0; x0 < p.width; x0 += p.tile_w) {
            if (TIFFReadTile(tif, tile.data(), x0, y0, 0, 0) < 0) continue;
            any = true;
            const size_t cols = std::min(p.tile_w, p.width - x0);
            for (uint32_t r = 0; r < band_rows; ++r)
                std::memcpy(band.data() + r * stored + x0 * pixel, tile.data() + r * tile_row,
                            cols * pixel);
        }
        for (uint32_t r = 0; r < band_rows; ++r) {
            if (any)
                rows.Put(repack.Repack(band.data() + r * stored));
            else
                rows.Skip();
        }
    }
    return true;
}

// libtiff's RGBA reader over the whole image, for layouts the row reader does not take.
// Its colours come premultiplied by alpha.
bool DecodeWhole(TIFF* tif, uint32_t width, uint32_t height, Image& image) {
    char message[1024] = {};
    if (!TIFFRGBAImageOK(tif, message)) return false;
    uint16_t photometric = 0, samples = 1;
    TIFFGetFieldDefaulted(tif, TIFFTAG_PHOTOMETRIC, &photometric);
    TIFFGetFieldDefaulted(tif, TIFFTAG_SAMPLESPERPIXEL, &samples);
    const bool grey = samples == 1 && (photometric == PHOTOMETRIC_MINISBLACK ||
                                       photometric == PHOTOMETRIC_MINISWHITE);
    const uint64_t pixels = static_cast<uint64_t>(width) * height;
    if (!image.ReserveDecodeMemory(pixels * 4 + pixels * (grey ? 1 : 3))) return false;
    RgbaImage rgba;
    if (!TIFFRGBAImageBegin(&rgba.img, tif, 0, message)) return false;
    rgba.begun = true;
    // Rows exactly as stored, top row first.
    rgba.img.req_orientation = ORIENTATION_TOPLEFT;
    rgba.img.orientation = ORIENTATION_TOPLEFT;

    std::vector<uint32_t> raster;
    raster.resize(static_cast<size_t>(pixels));
    const int ok = TIFFRGBAImageGet(&rgba.img, raster.data(), width, height);
    // A damaged strip leaves its rows blank but the rest is still the picture; a file that gave
    // nothing at all is invalid.
    if (!ok && std::all_of(raster.begin(), raster.end(), [](uint32_t p) { return p == 0; }))
        return false;
    if (!image.Create(static_cast<int>(width), static_cast<int>(height), grey ? 8 : 24))
        return false;
    auto over = [](uint32_t colour, uint32_t alpha) {
        const uint32_t v = colour + (kBackgroundLevel * (255 - alpha) + 127) / 255;
        return static_cast<uint8_t>(std::min<uint32_t>(v, 255));
    };
    for (uint32_t y = 0; y < height; ++y) {
        if (image.StopRequested()) return false;
        const uint32_t* in = raster.data() + static_cast<size_t>(y) * width;
        uint8_t* out = image.TopRow(static_cast<int>(y));
        if (grey) {
            for (uint32_t x = 0; x < width; ++x) out[x] = over(TIFFGetR(in[x]), TIFFGetA(in[x]));
        } else {
            for (uint32_t x = 0; x < width; ++x, out += 3) {
                out[0] = over(TIFFGetB(in[x]), TIFFGetA(in[x]));
                out[1] = over(TIFFGetG(in[x]), TIFFGetA(in[x]));
                out[2] = over(TIFFGetR(in[x]), TIFFGetA(in[x]));
            }
        }
    }
    return true;
}

}  // namespace

bool DecodeTiff(ByteSource& bytes, Image& image) {
    if (bytes.Size() < 8) return false;
    Silence();
    Source source{&bytes, 0};
    std::unique_ptr<TIFF, TiffCloser> tiff(
        TIFFClientOpen("memory", "rm", &source, Read, Write, Seek, Close, Size, Map, Unmap));
    if (!tiff) return false;
    uint32_t width = 0, height = 0;
    TIFFGetField(tiff.get(), TIFFTAG_IMAGEWIDTH, &width);
    TIFFGetField(tiff.get(), TIFFTAG_IMAGELENGTH, &height);
    if (width == 0 || height == 0 || width > kMaxSide || height > kMaxSide) return false;
    if (static_cast<uint64_t>(width) * height > image.PixelBudget()) return false;

    Plan plan;
    plan.width = width;
    plan.height = height;
    if (!MakePlan(tiff.get(), plan)) return DecodeWhole(tiff.get(), width, height, image);

    std::vector<uint8_t> profile;
    uint32_t icc_length = 0;
    void* icc = nullptr;
    if (TIFFGetField(tiff.get(), TIFFTAG_ICCPROFILE, &icc_length, &icc) && icc != nullptr &&
        icc_length > 0)
        profile.assign(static_cast<uint8_t*>(icc), static_cast<uint8_t*>(icc) + icc_length);

    // What the read holds besides the output: a scanline, or a band of tiles and one tile.
    const uint64_t stored = (static_cast<uint64_t>(width) * plan.samples * plan.bits + 7) / 8;
    uint64_t buffers = stored * 3;
    if (plan.tiled)
        buffers += stored * plan.tile_h + static_cast<uint64_t>(TIFFTileSize64(tiff.get()));
    if (!image.ReserveDecodeMemory(
            detail::RowPipeline::OutputBytes(image, static_cast<int>(width),
                                             static_cast<int>(height), plan.out, true) +
            buffers))
        return false;
    detail::RowPipeline rows;
    if (!rows.Begin(image, static_cast<int>(width), static_cast<int>(height), plan.out, profile,
                    &plan.palette, true))
        return false;
    const bool read = ReadRows(tiff.get(), plan, rows, image);
    rows.Finish();
    return read && rows.RowsPut() > 0;
}

}  // namespace lum::image::codec
