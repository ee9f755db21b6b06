// giflib glue: decode the first frame of a GIF held in memory onto its logical screen as an
// 8-bit palette image. Frames beyond the first are not read.
#include <gif_lib.h>

#include <algorithm>
#include <cstring>
#include <memory>

#include "imagekit/codecs.h"

namespace lum::image::codec {

namespace {

// A read cursor over the caller's bytes, handed to giflib as user data; pos never passes size.
struct Source {
    const uint8_t* data;
    size_t size;
    size_t pos;
};

int ReadBytes(GifFileType* gif, GifByteType* out, int n) {
    auto* s = static_cast<Source*>(gif->UserData);
    if (n <= 0) return 0;
    // At the end fewer than n bytes come back: with 10 left and 16 asked it gives 10, then 0 on
    // later reads.
    const size_t take = std::min(static_cast<size_t>(n), s->size - s->pos);
    std::memcpy(out, s->data + s->pos, take);
    s->pos += take;
    return static_cast<int>(take);
}

struct GifCloser {
    void operator()(GifFileType* g) const {
        int error = 0;
        DGifCloseFile(g, &error);
    }
};

}  // namespace

bool DecodeGif(const uint8_t* data, size_t size, Image& image) {
    // Fewer than 6 bytes or no "GIF" start is refused before giflib is opened.
    if (data == nullptr || size < 6 || std::memcmp(data, "GIF", 3) != 0) return false;
    Source source{data, size, 0};
    int error = 0;
    std::unique_ptr<GifFileType, GifCloser> gif(DGifOpen(&source, ReadBytes, &error));
    if (!gif) return false;

    // -1 means no transparent colour; a later graphics control block before the frame replaces an
    // earlier one.
    int transparent = -1;
    for (;;) {
        GifRecordType record = UNDEFINED_RECORD_TYPE;
        if (DGifGetRecordType(gif.get(), &record) == GIF_ERROR) return false;
        if (record == TERMINATE_RECORD_TYPE) return false;  // no frame at all
        if (record == EXTENSION_RECORD_TYPE) {
            int code = 0;
            GifByteType* block = nullptr;
            if (DGifGetExtension(gif.get(), &code, &block) == GIF_ERROR) return false;
            while (block != nullptr) {
                // block[0] is the sub-block's length; a graphics control block needs 4 bytes.
                if (code == GRAPHICS_EXT_FUNC_CODE && block[0] >= 4) {
                    GraphicsControlBlock gcb;
                    if (DGifExtensionToGCB(block[0], block + 1, &gcb) == GIF_OK)
                        transparent = gcb.TransparentColor;
                }
                if (DGifGetExtensionNext(gif.get(), &block) == GIF_ERROR) return false;
            }
            continue;
        }
        if (record == IMAGE_DESC_RECORD_TYPE) break;
    }
    if (DGifGetImageDesc(gif.get()) == GIF_ERROR) return false;

    const GifImageDesc& frame = gif->Image;
    if (frame.Width <= 0 || frame.Height <= 0) return false;
    // The logical screen sets the image size; a zero screen side falls back to the frame's.
    int width = gif->SWidth > 0 ? gif->SWidth : frame.Width;
    int height = gif->SHeight > 0 ? gif->SHeight : frame.Height;
    // One byte a pixel, and both the screen and the frame must fit the pixel budget, so a small
    // screen cannot let an oversized frame through.
    if (static_cast<uint64_t>(width) * height > image.PixelBudget() ||
        static_cast<uint64_t>(frame.Width) * frame.Height > image.PixelBudget())
        return false;

    // The frame's own colour map wins over the global one; with neither, the palette is a grey
    // ramp.
    const ColorMapObject* map = frame.ColorMap ? frame.ColorMap : gif->SColorMap;
    std::array<Bgr, 256> palette{};
    if (map != nullptr) {
        for (int i = 0; i < map->ColorCount && i < 256; ++i)
            palette[i] = {map->Colors[i].Blue, map->Colors[i].Green, map->Colors[i].Red};
    } else {
        for (int i = 0; i < 256; ++i) {
            const auto v = static_cast<uint8_t>(i);
            palette[i] = {v, v, v};
        }
    }
    // One byte per screen pixel plus the file's bytes; the part of the file Load has already
    // reserved is not counted twice.
    if (!image.ReserveDecodeMemory(static_cast<uint64_t>(width) * height + size)) return false;
    if (!image.Create(width, height, 8)) return false;
    // The transparent colour shows the background it is composited onto.
    if (transparent >= 0 && transparent < 256)
        palette[transparent] = {kBackgroundLevel, kBackgroundLevel, kBackgroundLevel};
    image.SetPalette(palette);
    // Where the frame leaves the screen uncovered is transparent when the frame has a
    // transparent colour, else the screen's background colour.
    const int background = transparent >= 0 ? transparent : gif->SBackGroundColor;
    for (int y = 0; y < height; ++y)
        std::memset(image.TopRow(y), background & 255, static_cast<size_t>(width));

    std::vector<GifPixelType> line(static_cast<size_t>(frame.Width));
    // Places frame row y at screen row Top+y, dropping rows off the screen and columns past its
    // right edge; transparent pixels keep the background already written.
    auto put = [&](int y) {
        const int sy = frame.Top + y;
        if (sy < 0 || sy >= height) return;
        uint8_t* row = image.TopRow(sy);
        for (int x = 0; x < frame.Width; ++x) {
            const int sx = frame.Left + x;
            if (sx >= width) break;
            if (line[x] != transparent) row[sx] = line[x];
        }
    };
    int rows = 0;
    // Interlaced rows come in four passes: for a 5-row frame, row 0, then 4, then 2, then 1 and 3.
    if (frame.Interlace) {
        static constexpr int kStart[4] = {0, 4, 2, 1};
        static constexpr int kStep[4] = {8, 8, 4, 2};
        for (int pass = 0; pass < 4; ++pass) {
            for (int y = kStart[pass]; y < frame.Height; y += kStep[pass]) {
                // A read error after some rows keeps what was decoded, as a truncated file does;
                // with no rows decoded it is a failure.
                if (DGifGetLine(gif.get(), line.data(), frame.Width) == GIF_ERROR) return rows > 0;
                put(y);
                ++rows;
            }
        }
    } else {
        for (int y = 0; y < frame.Height; ++y) {
            if (DGifGetLine(gif.get(), line.data(), frame.Width) == GIF_ERROR) return rows > 0;
            put(y);
            ++rows;
        }
    }
    // Later frames and trailing records are left unread.
    return true;
}

}  // namespace lum::image::codec
