// The row stage every streaming decoder feeds: samples of any depth and layout in, 8-bit grey,
// palette or BGR rows out; colours converted to sRGB through an embedded profile when the image
// asks for it, transparency composited onto the background, and, when the image asks for a
// decode size, each k x k cell averaged as the rows arrive so the full size is never held.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <vector>

#include "imagekit/image.h"

namespace lum::image::detail {

enum class Layout { Index, Grey, GreyAlpha, Rgb, Rgba, Cmyk };
enum class Sample { U8, U16, F32 };  // 16 and 32 bits in the machine's byte order

struct RowFormat {
    Layout layout = Layout::Rgb;
    Sample sample = Sample::U8;
    bool premultiplied = false;  // colour samples already multiplied by alpha
    bool inverted = false;       // grey stored white-is-zero, or CMYK stored as 255 - ink
};

// The integer shrink factor the image's decode size allows for a width x height source: the
// largest k that keeps the result at least the requested size in each direction that counts.
int ShrinkFactor(const Image& image, int width, int height);

class RowPipeline {
public:
    RowPipeline();
    ~RowPipeline();
    RowPipeline(const RowPipeline&) = delete;
    RowPipeline& operator=(const RowPipeline&) = delete;

    // Sets up for width x height rows (top first) and creates the image at the output size.
    // profile may be empty; palette is needed for Layout::Index. shrink allows the k x k
    // averaging. False when the image cannot be created.
    bool Begin(Image& image, int width, int height, const RowFormat& format,
               const std::vector<uint8_t>& profile, const std::array<Bgr, 256>* palette,
               bool shrink);
    // Bytes the output will hold, for the decode budget, before Begin.
    static uint64_t OutputBytes(const Image& image, int width, int height, const RowFormat& format,
                                bool shrink);
    // The next row from the top, in the format given to Begin.
    void Put(const uint8_t* row);
    // A row that could not be read: it stays black.
    void Skip();
    // Ends the image; rows never given stay black. Safe to call twice.
    void Finish();
    int RowsPut() const { return rows_put_; }
    bool Begun() const { return image_ != nullptr; }

private:
    void Convert(const uint8_t* row);  // into line_
    void Emit(const uint8_t* line);
    void FlushCell();

    struct Transform;
    Image* image_ = nullptr;
    RowFormat format_;
    std::unique_ptr<Transform> transform_;
    std::array<Bgr, 256> palette_{};
    int width_ = 0, height_ = 0;
    int channels_ = 3;  // of the output
    int k_ = 1;
    int out_width_ = 0;
    int rows_in_ = 0;    // rows received, read or skipped
    int rows_put_ = 0;   // rows that carried pixels
    int out_row_ = 0;
    int cell_rows_ = 0;
    std::vector<uint8_t> converted_;  // 8-bit samples with alpha, after the colour transform
    std::vector<uint8_t> line_;       // one output-depth row at full width
    std::vector<uint64_t> sums_;
    bool finished_ = false;
};

// One CMYK pixel without a profile to BGR; inverted is how Adobe's files store it.
inline void CmykToBgr(int c, int m, int y, int k, bool inverted, uint8_t* out) {
    if (!inverted) {
        c = 255 - c;
        m = 255 - m;
        y = 255 - y;
        k = 255 - k;
    }
    out[0] = static_cast<uint8_t>(y * k / 255);
    out[1] = static_cast<uint8_t>(m * k / 255);
    out[2] = static_cast<uint8_t>(c * k / 255);
}

}  // namespace lum::image::detail
