// The image kit: an image held as 8-bit (grey or palette) or 24-bit BGR rows, decoded from
// BMP, GIF, JPEG, PNG and TIFF, turned, scaled and encoded as JPEG or PNG.
#pragma once

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <new>
#include <string>
#include <utility>
#include <vector>

#include "imagekit/budget.h"
#include "imagekit/large_blocks.h"
#include "imagekit/limits.h"

namespace lum::image {

// Format numbers as callers pass them to Load and Decode.
enum class Format { Unknown = 0, Bmp = 1, Gif = 2, Jpeg = 3, Png = 4, Tiff = 6 };

// The format that the first bytes announce, Unknown when none matches.
Format SniffFormat(const uint8_t* data, size_t size);

// The decoder a lower-case file extension picks: "bmp", "gif", "png", "tif" and "tiff" their
// own, anything else JPEG (the content fall-back catches the rest).
Format FormatForExtension(const std::string& extension);

// Sizing a buffer of this allocator leaves its bytes as they are: a pixel operation writes
// every byte of its new pixels, so zeroing them first would only touch the memory twice.
// Large buffers come from the kit's own blocks (large_blocks.h), handed back when idle.
template <class T>
struct UninitialisedAllocator : std::allocator<T> {
    template <class U>
    struct rebind {
        using other = UninitialisedAllocator<U>;
    };
    UninitialisedAllocator() = default;
    template <class U>
    UninitialisedAllocator(const UninitialisedAllocator<U>&) noexcept {}
    T* allocate(size_t n) {
        if (n > SIZE_MAX / sizeof(T)) throw std::bad_array_new_length();
        if (n * sizeof(T) < kLargeBlockBytes) return std::allocator<T>::allocate(n);
        void* block = TakeLargeBlock(n * sizeof(T));
        if (block == nullptr) throw std::bad_alloc();
        return static_cast<T*>(block);
    }
    void deallocate(T* p, size_t n) noexcept {
        if (n * sizeof(T) < kLargeBlockBytes)
            std::allocator<T>::deallocate(p, n);
        else
            GiveLargeBlock(p);
    }
    template <class U>
    void construct(U* p) noexcept {
        ::new (static_cast<void*>(p)) U;
    }
    template <class U, class... Args>
    void construct(U* p, Args&&... args) {
        ::new (static_cast<void*>(p)) U(std::forward<Args>(args)...);
    }
};
using PixelBuffer = std::vector<uint8_t, UninitialisedAllocator<uint8_t>>;

struct Bgr {
    uint8_t b = 0, g = 0, r = 0;
};

// Why the last decode left the image without pixels.
enum class DecodeFailure {
    None,
    Undecodable,  // not an image the kit reads, or damaged beyond use
    TooLarge,     // needs more memory than the whole decode budget
    Busy,         // the decode budget had no room within the wait
    Stopped,      // the stop check asked to give up
};

// Bytes read at an offset: a file being read piece by piece, or a block in memory. Fewer bytes
// than asked (0 at the end) when the source ends, also when a file shrinks under the read.
class ByteSource {
public:
    virtual ~ByteSource() = default;
    virtual uint64_t Size() const = 0;
    virtual size_t ReadAt(uint64_t offset, void* out, size_t n) = 0;
    // Bytes the source holds in memory while it is read (a decoder counts them in its cost).
    virtual uint64_t HeldBytes() const { return 0; }
};

class MemorySource final : public ByteSource {
public:
    MemorySource(const uint8_t* data, size_t size) : data_(data), size_(size) {}
    uint64_t Size() const override { return size_; }
    size_t ReadAt(uint64_t offset, void* out, size_t n) override;
    uint64_t HeldBytes() const override { return size_; }

private:
    const uint8_t* data_;
    size_t size_;
};

// The eight Exif orientations (1 upright ... 8), undone so the picture stands upright.
inline bool OrientationSwapsSides(int orientation) { return orientation >= 5 && orientation <= 8; }

class Image {
public:
    Image() = default;

    // --- Decoding -------------------------------------------------------------------------
    // Loads a file, trying format first and, when that fails, the format its content
    // announces. False (and an invalid image) when neither decodes.
    bool Load(const std::string& path, Format format);
    // The same for bytes in memory.
    bool Decode(const uint8_t* data, size_t size, Format format);

    // Asks the JPEG decoder for at least this size; it then decodes at 1/2, 1/4 or 1/8 when
    // the file is more than that many times larger. A width of 0 asks for nothing.
    void SetJpegDecodeSize(int width, int height) {
        decode_width_ = width;
        decode_height_ = height;
    }
    int GetJpegDecodeWidth() const { return decode_width_; }
    int GetJpegDecodeHeight() const { return decode_height_; }
    // The JPEG scale denominator used when the decode size does not choose one (1, 2, 4, 8).
    void SetJpegScale(int denominator) { jpeg_scale_ = denominator; }
    int GetJpegScale() const { return jpeg_scale_; }
    // Colour components of the last fully decoded JPEG (1 grey, 3 colour, 4 CMYK/YCCK).
    void SetJpegComponents(int count) { jpeg_components_ = count; }
    int GetJpegComponents() const { return jpeg_components_; }
    // The ICC profile the last JPEG decode found, empty when none. The image owns it.
    bool HasIccProfile() const { return !icc_profile_.empty(); }
    const std::vector<uint8_t>& IccProfile() const { return icc_profile_; }
    void SetIccProfile(std::vector<uint8_t> profile) { icc_profile_ = std::move(profile); }
    // With this set, decoders convert colours to sRGB through the profile the file embeds (JPEG,
    // PNG and TIFF), when it is usable for the file's samples and not sRGB already.
    // 8-bit RGB pixels are left for ConvertPendingToSrgb, so the transform runs on the image
    // once it has been shrunk; every other kind is converted while its rows are read.
    void SetConvertToSrgb(bool on) { convert_to_srgb_ = on; }
    bool ConvertsToSrgb() const { return convert_to_srgb_; }
    // Converts what the decode left pending (the profile of 8-bit RGB pixels) to sRGB; call it
    // after scaling. Nothing to do, or a profile not usable, leaves the pixels as they are.
    void ConvertPendingToSrgb();
    void SetPendingProfile(std::vector<uint8_t> profile) { pending_profile_ = std::move(profile); }
    bool HasPendingProfile() const { return !pending_profile_.empty(); }
    // How long a decode may wait for room in the process-wide decode memory budget.
    void SetDecodeWait(std::chrono::milliseconds wait) { decode_wait_ = wait; }
    // Asked between rows by decoding, resampling, turning and encoding, and while they wait
    // for memory: when it answers true they give up (a decode fails with Stopped, the other
    // operations return false and leave the image as it was).
    void SetStopCheck(StopCheck stop) { stop_ = std::move(stop); }
    // Asks the stop check; a true answer is noted as the failure.
    bool StopRequested() const;
    // Why the last Load or Decode (or an operation that gave up) failed; None after a success.
    DecodeFailure LastFailure() const { return failure_; }
    // Decoders reserve what they will hold before they allocate it. When the decode ends the
    // reservation shrinks to the pixels, and the image holds that until it is cleared or ends;
    // operations that make new pixels or output reserve for them first. False (and the reason
    // noted) when there is no room.
    bool ReserveDecodeMemory(uint64_t bytes);
    // More for the image's work after the decode (new pixels, encoded output), held with the
    // rest; false when there is no room within the wait or the stop was asked.
    bool ReserveMore(uint64_t bytes) const;
    // Bytes of the memory budget this image holds now.
    uint64_t ReservedBytes() const { return reservation_.r.Held(); }
    // Frees the pixels but keeps bytes of the reservation, for a copy of the encoded output
    // the caller still holds (an answer being sent); Clear or the image's end gives them back.
    void ClearKeepingReservation(uint64_t bytes);
    // Largest size, in pixels, a decoder accepts: the declared size, or for JPEG the size it
    // decodes at the chosen scale.
    void SetPixelBudget(uint64_t pixels) { budget_ = pixels; }
    uint64_t PixelBudget() const { return budget_; }

    // --- Pixels ---------------------------------------------------------------------------
    // Makes a new image of this size and depth (8 or 24), black, with a grey palette. False
    // when the size is 0, too large for the budget or the depth unknown; the image is then
    // invalid.
    bool Create(int width, int height, int bpp);
    // As Create, but the pixels are left unset, for a decoder that writes every row in turn
    // and clears those it did not reach with ClearRowsFrom.
    bool CreateForRows(int width, int height, int bpp);
    // Makes rows r (from the top) to the bottom black.
    void ClearRowsFrom(int r);
    bool Valid() const { return !pixels_.empty(); }
    void Clear();
    int Width() const { return width_; }
    int Height() const { return height_; }
    // The size of the picture the file holds, when the decoder shrank it while reading (as
    // PNG and TIFF do for a decode size); otherwise Width and Height. Fits are made on it, so
    // the shrink by whole cells does not change a fitted size. Turns swap it; scaling ends it.
    int SourceWidth() const { return source_width_ > 0 ? source_width_ : width_; }
    int SourceHeight() const { return source_height_ > 0 ? source_height_ : height_; }
    void SetSourceSize(int width, int height) {
        source_width_ = width;
        source_height_ = height;
    }
    int Bpp() const { return bpp_; }
    // Row r, counted from the bottom (row 0 is the bottom row), Stride bytes long.
    uint8_t* Row(int r) { return pixels_.data() + RowOffset(r); }
    const uint8_t* Row(int r) const { return pixels_.data() + RowOffset(r); }
    size_t Stride() const { return stride_; }
    // Row r counted from the top, the order decoders write in.
    uint8_t* TopRow(int r) { return pixels_.data() + static_cast<size_t>(r) * stride_; }
    const uint8_t* TopRow(int r) const { return pixels_.data() + static_cast<size_t>(r) * stride_; }

    // 8-bit images: the colour of each index (256 entries). A new image has the grey ramp.
    const std::array<Bgr, 256>& Palette() const { return palette_; }
    void SetPalette(const std::array<Bgr, 256>& palette) { palette_ = palette; }
    // True for 24-bit images and for 8-bit images whose palette is the grey ramp.
    bool IsGrey() const;
    // Raises an 8-bit image to 24 bits through its palette. Only 24 is accepted.
    bool IncreaseBpp(int bpp);

    // --- Geometry -------------------------------------------------------------------------
    // Quarter turns in place.
    bool RotateRight();
    bool RotateLeft();
    // Undoes Exif orientation 1 to 8 (mirrors, half and quarter turns); other values do nothing.
    bool Orient(int orientation);
    // Resamples to width by height: area averaging when the image shrinks both ways, bilinear
    // otherwise. Palette images are raised to 24 bits first. The same size changes nothing; a
    // side of 0 fails and leaves the image as it was.
    bool Resample(int width, int height);
    // Integer shrink: each target pixel averages the source pixels that fall into it; the
    // depth stays (a colour palette image takes the pixel in the middle of its cell). Refuses
    // a larger target in either direction or a side of 0.
    bool BoxShrink(int width, int height);

    // --- Encoding -------------------------------------------------------------------------
    void SetJpegQuality(int quality) { jpeg_quality_ = quality; }
    int GetJpegQuality() const { return jpeg_quality_; }
    // Option bits for the JPEG encoder; kJpegOptionSmoothing asks for input smoothing.
    void SetJpegOptions(unsigned options) { jpeg_options_ = options; }
    unsigned GetJpegOptions() const { return jpeg_options_; }
    // Encodes as Jpeg or Png into out (replaced). The JPEG encoder takes 24-bit and grey
    // images only; the output's memory is reserved as it grows and held with the image's.
    // False, with out empty, on failure.
    bool Encode(Format format, std::vector<uint8_t>& out) const;
    // Encodes and writes to an open file. False when encoding or writing fails.
    bool Encode(Format format, std::FILE* file) const;

private:
    size_t RowOffset(int r) const { return static_cast<size_t>(height_ - 1 - r) * stride_; }
    bool DecodeAs(const uint8_t* data, size_t size, Format format);
    bool DecodeBytes(const uint8_t* data, size_t size, Format format);
    void ClearPixels();
    bool Make(int width, int height, int bpp, bool black);
    bool DecodeSource(ByteSource& source, Format format);
    bool Finished(bool ok);
    // After an operation: the reservation covers the pixels the image holds now.
    void KeepReservationForPixels() { reservation_.r.ShrinkTo(pixels_.size()); }
    // The end of every pixel operation: when done, out becomes the pixels of a width x height
    // image; either way out is freed and the reservation shrinks to what the image holds.
    // Returns done.
    bool TakePixels(PixelBuffer& out, bool done, int width, int height);
    // The quarter turn of RotateRight (clockwise) and RotateLeft.
    bool RotateQuarter(bool clockwise);

    PixelBuffer pixels_;  // top row first, rows without padding
    int width_ = 0;
    int height_ = 0;
    int bpp_ = 0;
    size_t stride_ = 0;
    int source_width_ = 0;
    int source_height_ = 0;
    std::array<Bgr, 256> palette_{};

    int decode_width_ = 0;
    int decode_height_ = 0;
    int jpeg_scale_ = 1;
    int jpeg_components_ = 0;
    std::vector<uint8_t> icc_profile_;
    uint64_t budget_ = kDefaultPixelBudget;
    bool convert_to_srgb_ = false;
    std::vector<uint8_t> pending_profile_;
    std::chrono::milliseconds decode_wait_{std::chrono::minutes(10)};
    StopCheck stop_;
    mutable DecodeFailure failure_ = DecodeFailure::None;
    // Bytes of the caller's copy of the file that the running decode has reserved already.
    uint64_t file_reserved_ = 0;
    // A copy of an image holds no reservation of its own (its pixels are outside the budget);
    // a move takes the reservation along with the pixels.
    struct HeldReservation {
        DecodeReservation r;
        HeldReservation() = default;
        HeldReservation(const HeldReservation&) {}
        HeldReservation& operator=(const HeldReservation&) { return *this; }
        HeldReservation(HeldReservation&&) noexcept = default;
        HeldReservation& operator=(HeldReservation&&) noexcept = default;
    };
    mutable HeldReservation reservation_;

    int jpeg_quality_ = kDefaultJpegQuality;
    unsigned jpeg_options_ = 0;
};

}  // namespace lum::image
