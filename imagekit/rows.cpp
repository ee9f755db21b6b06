// The row stage of the streaming decoders: conversion to 8 bits, the sRGB transform, the
// composite onto the background and the k x k averaging shrink.
#include "imagekit/rows.h"

#include <lcms2.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>

#include "imagekit/color.h"

namespace lum::image::detail {

namespace {

// Colour samples per pixel, not counting alpha; an index counts as one. The final return only
// covers a value outside the enum.
int ColourChannels(Layout layout) {
    switch (layout) {
        case Layout::Index:
        case Layout::Grey:
        case Layout::GreyAlpha:
            return 1;
        case Layout::Rgb:
        case Layout::Rgba:
            return 3;
        case Layout::Cmyk:
            return 4;
    }
    return 3;
}

bool HasAlpha(Layout layout) { return layout == Layout::GreyAlpha || layout == Layout::Rgba; }

int SampleBytes(Sample s) { return s == Sample::U8 ? 1 : s == Sample::U16 ? 2 : 4; }

// Little CMS's description of the input samples.
cmsUInt32Number InputFormat(const RowFormat& f) {
    cmsUInt32Number space = PT_RGB;
    if (f.layout == Layout::Grey || f.layout == Layout::GreyAlpha) space = PT_GRAY;
    if (f.layout == Layout::Cmyk) space = PT_CMYK;
    // Alpha is declared as one extra channel, so the transform created with cmsFLAGS_COPY_ALPHA
    // carries it through to the BGRA output.
    cmsUInt32Number fmt = COLORSPACE_SH(space) | CHANNELS_SH(ColourChannels(f.layout)) |
                          EXTRA_SH(HasAlpha(f.layout) ? 1 : 0) |
                          BYTES_SH(f.sample == Sample::F32 ? 4 : SampleBytes(f.sample));
    if (f.sample == Sample::F32) fmt |= FLOAT_SH(1);
    if (f.inverted) fmt |= FLAVOR_SH(1);
    return fmt;
}

// The colour space an embedded profile must describe for the transform to be built; palette and
// RGB layouts both need an RGB profile.
cmsColorSpaceSignature SpaceOf(Layout layout) {
    if (layout == Layout::Grey || layout == Layout::GreyAlpha) return cmsSigGrayData;
    if (layout == Layout::Cmyk) return cmsSigCmykData;
    return cmsSigRgbData;
}

// Blends one 8-bit colour over the background level with rounding. At alpha 255 the colour comes
// back unchanged; at alpha 0 the result is the background level. Premultiplied colour already
// holds its alpha share, so only the background part is added, clamped to 255.
inline uint8_t Composite(int colour, int alpha, bool premultiplied) {
    const int under = kBackgroundLevel * (255 - alpha);
    if (premultiplied) return static_cast<uint8_t>(std::min(255, colour + (under + 127) / 255));
    return static_cast<uint8_t>((colour * alpha + under + 127) / 255);
}

}  // namespace

// Keeps both profiles alive for as long as the transform handle made from them exists.
struct RowPipeline::Transform {
    ColorProfile source;
    ColorProfile target;
    cmsHTRANSFORM handle = nullptr;
    ~Transform() {
        if (handle != nullptr) cmsDeleteTransform(handle);
    }
};

RowPipeline::RowPipeline() = default;
RowPipeline::~RowPipeline() = default;

// Example: a 4000 x 3000 source with a 1500 x 1000 request gives rw 2.67 and rh 3. The ratio is
// 2.67, truncated to k = 2. A zero requested height leaves only the width ratio. A ratio below 2
// means no shrink.
int ShrinkFactor(const Image& image, int width, int height) {
    const int want_w = image.GetJpegDecodeWidth(), want_h = image.GetJpegDecodeHeight();
    if (want_w <= 0 || width <= 0 || height <= 0) return 1;
    const double inf = std::numeric_limits<double>::infinity();
    const double rw = static_cast<double>(width) / want_w;
    const double rh = want_h > 0 ? static_cast<double>(height) / want_h : inf;
    const double ratio = std::min(rw, rh);
    if (ratio < 2) return 1;
    return static_cast<int>(std::min<double>(ratio, kMaxSide));
}

uint64_t RowPipeline::OutputBytes(const Image& image, int width, int height,
                                  const RowFormat& format, bool shrink) {
    const int k = shrink ? ShrinkFactor(image, width, height) : 1;
    // Output sides round up, so 1001 columns at k = 4 give 251, the last holding one column.
    const uint64_t w = (static_cast<uint64_t>(width) + k - 1) / k;
    const uint64_t h = (static_cast<uint64_t>(height) + k - 1) / k;
    // Colour output at most; the row buffers are a few full-width rows of 16-byte pixels.
    (void)format;
    // Three bytes per output pixel covers the one-channel cases too. The second term covers
    // converted_, line_ and sums_ at full width.
    return w * h * 3 + static_cast<uint64_t>(width) * (16 + 3 * 8);
}

bool RowPipeline::Begin(Image& image, int width, int height, const RowFormat& format,
                        const std::vector<uint8_t>& profile, const std::array<Bgr, 256>* palette,
                        bool shrink) {
    format_ = format;
    width_ = width;
    height_ = height;
    k_ = shrink ? ShrinkFactor(image, width, height) : 1;
    // A copy, because a profile transform rewrites the palette in place.
    if (palette != nullptr) palette_ = *palette;

    // 8-bit RGB is converted after the caller has scaled it, on far fewer pixels.
    const bool deferred = image.ConvertsToSrgb() && !profile.empty() &&
                          format.layout == Layout::Rgb && format.sample == Sample::U8;
    // The colour transform, only for a usable profile of the samples' own colour space that is
    // not sRGB already.
    if (image.ConvertsToSrgb() && !profile.empty() && !deferred) {
        // Built tentatively. A non-palette layout keeps it for Convert; for a palette it converts
        // the 256 entries once and is then dropped.
        auto t = std::make_unique<Transform>();
        t->source = ColorProfile::FromMemory(profile);
        t->target = ColorProfile::Srgb();
        const auto src = static_cast<cmsHPROFILE>(t->source.handle());
        const bool index = format.layout == Layout::Index;
        if (t->source.Valid() && t->target.Valid() &&
            cmsGetColorSpace(src) == SpaceOf(format.layout) && !IsSrgbProfile(t->source)) {
            // Palette entries are stored as 8-bit BGR triples, so that is the transform's input
            // for an index image.
            const cmsUInt32Number in = index ? TYPE_BGR_8 : InputFormat(format);
            const cmsUInt32Number out = HasAlpha(format.layout) ? TYPE_BGRA_8 : TYPE_BGR_8;
            t->handle = cmsCreateTransform(src, in, static_cast<cmsHPROFILE>(t->target.handle()),
                                           out, INTENT_PERCEPTUAL,
                                           HasAlpha(format.layout) ? cmsFLAGS_COPY_ALPHA : 0);
        }
        if (t->handle != nullptr) {
            if (index) {
                // A palette image is converted through its palette.
                cmsDoTransform(t->handle, palette_.data(), palette_.data(), 256);
            } else {
                transform_ = std::move(t);
            }
        }
    }
    // A grey transform outputs BGR, so grey stays one channel only when untransformed. An index
    // stays one channel with a palette only at k = 1, because averaging indices would be
    // meaningless; when shrinking, Convert expands them to BGR.
    const bool grey = (format.layout == Layout::Grey || format.layout == Layout::GreyAlpha) &&
                      transform_ == nullptr;
    const bool index = format.layout == Layout::Index && k_ == 1;
    channels_ = grey || index ? 1 : 3;
    out_width_ = (width + k_ - 1) / k_;
    const int out_height = (height + k_ - 1) / k_;
    if (!image.Create(out_width_, out_height, channels_ * 8)) return false;
    if (index) image.SetPalette(palette_);
    if (k_ > 1) image.SetSourceSize(width, height);
    if (deferred) image.SetPendingProfile(profile);
    // Four bytes per pixel, because the transform writes BGRA when there is alpha.
    converted_.assign(static_cast<size_t>(width) * 4, 0);
    line_.assign(static_cast<size_t>(width) * channels_, 0);
    // One 64-bit accumulator per output column and channel, so a cell of up to kMaxSide squared
    // 8-bit values cannot overflow.
    if (k_ > 1) sums_.assign(static_cast<size_t>(out_width_) * channels_, 0);
    image_ = &image;
    return true;
}

void RowPipeline::Convert(const uint8_t* row) {
    const int w = width_;
    const Layout layout = format_.layout;
    const bool alpha = HasAlpha(layout);
    if (transform_ != nullptr) {
        cmsDoTransform(transform_->handle, row, converted_.data(), static_cast<cmsUInt32Number>(w));
        uint8_t* out = line_.data();
        const uint8_t* in = converted_.data();
        if (alpha) {
            for (int x = 0; x < w; ++x, in += 4, out += 3)
                for (int c = 0; c < 3; ++c) out[c] = Composite(in[c], in[3], format_.premultiplied);
        } else {
            // Without alpha the transform wrote packed BGR, which is already the output row.
            std::memcpy(out, in, static_cast<size_t>(w) * 3);
        }
        return;
    }
    // Samples per stored pixel, alpha included. sample() counts in samples and scales by the byte
    // width.
    const int n = ColourChannels(layout) + (alpha ? 1 : 0);
    auto sample = [&](int x, int c) -> int {
        const size_t i = static_cast<size_t>(x) * n + c;
        switch (format_.sample) {
            case Sample::U8:
                return row[i];
            case Sample::U16: {
                uint16_t v;
                std::memcpy(&v, row + 2 * i, 2);
                // Keeps the high byte, so 65535 gives 255 and 256 gives 1.
                return v >> 8;
            }
            case Sample::F32: {
                float f;
                std::memcpy(&f, row + 4 * i, 4);
                if (!(f > 0)) return 0;  // NaN too
                if (f >= 1) return 255;
                // For example 0.5 gives 128.
                return static_cast<int>(f * 255 + 0.5f);
            }
        }
        return 0;
    };
    uint8_t* out = line_.data();
    switch (layout) {
        case Layout::Index:
            for (int x = 0; x < w; ++x) {
                const uint8_t i = row[x];
                // One output channel means the palette goes with the image, so the index passes
                // through.
                if (channels_ == 1) {
                    out[x] = i;
                } else {
                    out[3 * x] = palette_[i].b;
                    out[3 * x + 1] = palette_[i].g;
                    out[3 * x + 2] = palette_[i].r;
                }
            }
            break;
        case Layout::Grey:
        case Layout::GreyAlpha:
            for (int x = 0; x < w; ++x) {
                int g = sample(x, 0);
                // Inversion comes before compositing, so alpha blends the corrected grey.
                if (format_.inverted) g = 255 - g;
                out[x] = alpha ? Composite(g, sample(x, 1), format_.premultiplied)
                               : static_cast<uint8_t>(g);
            }
            break;
        case Layout::Rgb:
        case Layout::Rgba:
            for (int x = 0; x < w; ++x, out += 3) {
                const int a = alpha ? sample(x, 3) : 255;
                for (int c = 0; c < 3; ++c) {
                    // Stored order is R, G, B; reading 2 - c writes B, G, R.
                    const int v = sample(x, 2 - c);
                    out[c] = alpha ? Composite(v, a, format_.premultiplied) : static_cast<uint8_t>(v);
                }
            }
            break;
        case Layout::Cmyk:
            for (int x = 0; x < w; ++x, out += 3)
                CmykToBgr(sample(x, 0), sample(x, 1), sample(x, 2), sample(x, 3),
                          format_.inverted, out);
            break;
    }
}

void RowPipeline::Emit(const uint8_t* line) {
    const int c = channels_;
    if (k_ == 1) {
        // Rows past the created height are counted but not written.
        if (out_row_ < image_->Height())
            std::memcpy(image_->TopRow(out_row_), line, static_cast<size_t>(width_) * c);
        ++out_row_;
        return;
    }
    const uint8_t* p = line;
    uint64_t* s = sums_.data();
    for (int ox = 0; ox < out_width_; ++ox, s += c) {
        // The last output column may cover fewer source columns. At width 10 and k = 4, column 2
        // covers 2. p walks the whole line without gaps.
        const int cols = std::min(k_, width_ - ox * k_);
        for (int j = 0; j < cols; ++j, p += c)
            for (int i = 0; i < c; ++i) s[i] += p[i];
    }
    // A cell is complete after k_ source rows.
    if (++cell_rows_ == k_) FlushCell();
}

void RowPipeline::FlushCell() {
    const int c = channels_;
    if (out_row_ < image_->Height()) {
        uint8_t* out = image_->TopRow(out_row_);
        for (int ox = 0; ox < out_width_; ++ox) {
            const int cols = std::min(k_, width_ - ox * k_);
            // Divides by the pixels actually summed, so a narrow last column or a partial last
            // cell of rows still averages correctly. Adding n / 2 rounds to nearest.
            const uint64_t n = static_cast<uint64_t>(cols) * cell_rows_;
            for (int i = 0; i < c; ++i)
                out[ox * c + i] = static_cast<uint8_t>((sums_[ox * c + i] + n / 2) / n);
        }
    }
    // Clears the sums for the next band of k_ rows.
    std::fill(sums_.begin(), sums_.end(), 0);
    cell_rows_ = 0;
    ++out_row_;
}

void RowPipeline::Put(const uint8_t* row) {
    // Rows before Begin, after Finish or beyond the declared height are ignored, so extra rows
    // cannot run past the buffers.
    if (image_ == nullptr || finished_ || rows_in_ >= height_) return;
    Convert(row);
    Emit(line_.data());
    ++rows_in_;
    // Only rows that carried pixels count here; the decoder treats zero as failure.
    ++rows_put_;
}

void RowPipeline::Skip() {
    if (image_ == nullptr || finished_ || rows_in_ >= height_) return;
    // A zeroed line goes through the same averaging as real rows, so shrunk cells stay aligned.
    std::fill(line_.begin(), line_.end(), 0);
    Emit(line_.data());
    ++rows_in_;
}

void RowPipeline::Finish() {
    if (image_ == nullptr || finished_) return;
    // Set before the flush, so later Put, Skip and Finish calls do nothing.
    finished_ = true;
    // The last, partial cell of rows averages the rows that came.
    if (k_ > 1 && cell_rows_ > 0) FlushCell();
}

}  // namespace lum::image::detail
