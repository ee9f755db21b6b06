// The image object: pixel storage, decoding by format with a fall-back to the format the
// content announces, raising the depth, and encoding.
#include "imagekit/image.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "imagekit/codecs.h"

namespace lum::image {

Format SniffFormat(const uint8_t* data, size_t size) {
    auto starts = [&](const char* magic, size_t n) {
        return size >= n && std::memcmp(data, magic, n) == 0;
    };
    if (data == nullptr) return Format::Unknown;
    if (starts("\xFF\xD8\xFF", 3)) return Format::Jpeg;
    if (starts("\x89PNG\r\n\x1A\n", 8)) return Format::Png;
    if (starts("GIF87a", 6) || starts("GIF89a", 6)) return Format::Gif;
    if (starts("II*\0", 4) || starts("MM\0*", 4)) return Format::Tiff;
    if (starts("BM", 2)) return Format::Bmp;
    return Format::Unknown;
}

Format FormatForExtension(const std::string& extension) {
    if (extension == "bmp") return Format::Bmp;
    if (extension == "gif") return Format::Gif;
    if (extension == "png") return Format::Png;
    if (extension == "tif" || extension == "tiff") return Format::Tiff;
    return Format::Jpeg;
}

bool Image::Create(int width, int height, int bpp) { return Make(width, height, bpp, true); }

bool Image::CreateForRows(int width, int height, int bpp) {
    // Zeroing a large decode first would only touch its memory twice.
    return Make(width, height, bpp, false);
}

void Image::ClearRowsFrom(int r) {
    if (r < 0 || r >= height_) return;
    std::memset(TopRow(r), 0, static_cast<size_t>(height_ - r) * stride_);
}

bool Image::Make(int width, int height, int bpp, bool black) {
    // A decoder creates the image under its reservation, which stays.
    ClearPixels();
    if (width <= 0 || height <= 0 || width > kMaxSide || height > kMaxSide) return false;
    if (bpp != 8 && bpp != 24) return false;
    if (static_cast<uint64_t>(width) * static_cast<uint64_t>(height) > budget_) return false;
    stride_ = static_cast<size_t>(width) * (bpp / 8);
    if (black) {
        pixels_.assign(stride_ * static_cast<size_t>(height), 0);
    } else {
        pixels_.resize(stride_ * static_cast<size_t>(height));
    }
    width_ = width;
    height_ = height;
    bpp_ = bpp;
    for (int i = 0; i < 256; ++i) {
        const auto v = static_cast<uint8_t>(i);
        palette_[i] = {v, v, v};
    }
    return true;
}

void Image::Clear() {
    ClearPixels();
    // After the pixels are freed, so a large release hands memory that is really free back.
    reservation_.r.Release();
}

void Image::ClearKeepingReservation(uint64_t bytes) {
    ClearPixels();
    reservation_.r.ShrinkTo(bytes);
}

bool Image::StopRequested() const {
    if (!stop_ || !stop_()) return false;
    failure_ = DecodeFailure::Stopped;
    return true;
}

void Image::ClearPixels() {
    PixelBuffer().swap(pixels_);
    width_ = height_ = bpp_ = 0;
    source_width_ = source_height_ = 0;
    std::vector<uint8_t>().swap(pending_profile_);
    stride_ = 0;
}

bool Image::IsGrey() const {
    if (bpp_ != 8) return bpp_ == 24;
    for (int i = 0; i < 256; ++i) {
        const Bgr& c = palette_[i];
        if (c.b != i || c.g != i || c.r != i) return false;
    }
    return true;
}

bool Image::IncreaseBpp(int bpp) {
    if (!Valid() || bpp != 24) return false;
    if (bpp_ == 24) return true;
    if (!ReserveMore(static_cast<uint64_t>(width_) * 3 * height_)) return false;
    PixelBuffer wide(static_cast<size_t>(width_) * 3 * height_);
    const size_t count = static_cast<size_t>(width_) * height_;
    const uint8_t* in = pixels_.data();
    uint8_t* out = wide.data();
    for (size_t i = 0; i < count; ++i, out += 3) {
        const Bgr& c = palette_[in[i]];
        out[0] = c.b;
        out[1] = c.g;
        out[2] = c.r;
    }
    pixels_.swap(wide);
    bpp_ = 24;
    stride_ = static_cast<size_t>(width_) * 3;
    PixelBuffer().swap(wide);
    KeepReservationForPixels();
    return true;
}

size_t MemorySource::ReadAt(uint64_t offset, void* out, size_t n) {
    if (offset >= size_) return 0;
    const size_t take = static_cast<size_t>(std::min<uint64_t>(n, size_ - offset));
    std::memcpy(out, data_ + offset, take);
    return take;
}

namespace {

// A regular file read with pread, so a decoder holds only what it asks for.
class FileSource final : public ByteSource {
public:
    FileSource(int fd, uint64_t size) : fd_(fd), size_(size) {}
    uint64_t Size() const override { return size_; }
    size_t ReadAt(uint64_t offset, void* out, size_t n) override {
        size_t done = 0;
        while (done < n) {
            const ssize_t got = ::pread(fd_, static_cast<uint8_t*>(out) + done, n - done,
                                        static_cast<off_t>(offset + done));
            if (got < 0 && errno == EINTR) continue;
            if (got <= 0) break;
            done += static_cast<size_t>(got);
        }
        return done;
    }

private:
    int fd_;
    uint64_t size_;
};

}  // namespace

bool Image::ReserveDecodeMemory(uint64_t bytes) {
    // The caller's copy of the file may be reserved already (Load reserves it before reading).
    const uint64_t prepaid = std::min(bytes, file_reserved_);
    file_reserved_ = 0;
    return ReserveMore(bytes - prepaid);
}

bool Image::ReserveMore(uint64_t bytes) const {
    switch (reservation_.r.Reserve(bytes, decode_wait_, stop_)) {
        case ReserveResult::Ok:
            return true;
        case ReserveResult::TooLarge:
            failure_ = DecodeFailure::TooLarge;
            return false;
        case ReserveResult::Busy:
            failure_ = DecodeFailure::Busy;
            return false;
        case ReserveResult::Stopped:
            failure_ = DecodeFailure::Stopped;
            return false;
    }
    return false;
}

bool Image::Finished(bool ok) {
    file_reserved_ = 0;
    if (!ok || !Valid() || failure_ == DecodeFailure::Stopped) {
        Clear();
        if (failure_ == DecodeFailure::None) failure_ = DecodeFailure::Undecodable;
        return false;
    }
    // The decode's buffers and the file are gone; the pixels stay reserved while held.
    KeepReservationForPixels();
    failure_ = DecodeFailure::None;
    return true;
}

bool Image::DecodeSource(ByteSource& source, Format format) {
    failure_ = DecodeFailure::None;
    bool ok = false;
    if (format == Format::Jpeg) ok = codec::DecodeJpeg(source, *this);
    if (format == Format::Png) ok = codec::DecodePng(source, *this);
    if (format == Format::Tiff) ok = codec::DecodeTiff(source, *this);
    return Finished(ok);
}

bool Image::DecodeAs(const uint8_t* data, size_t size, Format format) {
    failure_ = DecodeFailure::None;
    bool ok = false;
    MemorySource memory(data, size);
    switch (format) {
        case Format::Jpeg:
            ok = size > 0 && codec::DecodeJpeg(memory, *this);
            break;
        case Format::Png:
            ok = codec::DecodePng(memory, *this);
            break;
        case Format::Tiff:
            ok = codec::DecodeTiff(memory, *this);
            break;
        case Format::Gif:
            ok = codec::DecodeGif(data, size, *this);
            break;
        case Format::Bmp:
            ok = codec::DecodeBmp(data, size, *this);
            break;
        case Format::Unknown:
            break;
    }
    return Finished(ok);
}

bool Image::Decode(const uint8_t* data, size_t size, Format format) {
    Clear();
    return DecodeBytes(data, size, format);
}

bool Image::DecodeBytes(const uint8_t* data, size_t size, Format format) {
    if (DecodeAs(data, size, format)) return true;
    // No room, too large for the budget, or stopped is the answer: another decoder would not
    // do better.
    if (failure_ == DecodeFailure::TooLarge || failure_ == DecodeFailure::Busy ||
        failure_ == DecodeFailure::Stopped)
        return false;
    const Format sniffed = SniffFormat(data, size);
    return sniffed != format && sniffed != Format::Unknown && DecodeAs(data, size, sniffed);
}

bool Image::Load(const std::string& path, Format format) {
    Clear();
    failure_ = DecodeFailure::Undecodable;
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) return false;
    struct stat st {};
    // Only regular files: a pipe or device would block or never end.
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_size <= 0) {
        ::close(fd);
        return false;
    }
    FileSource file(fd, static_cast<uint64_t>(st.st_size));
    uint8_t head[8] = {};
    const Format content = SniffFormat(head, file.ReadAt(0, head, sizeof head));
    // The content decides: the decoder the name picks could not read other bytes.
    const Format chosen = content != Format::Unknown ? content : format;
    if (chosen == Format::Jpeg || chosen == Format::Png || chosen == Format::Tiff) {
        // Read piece by piece from the file, so a large file is never held whole (and bytes
        // after the image are never read).
        const bool decoded = DecodeSource(file, chosen);
        ::close(fd);
        return decoded;
    }
    // GIF and BMP are decoded from memory: the file's bytes are reserved before they are read.
    failure_ = DecodeFailure::None;
    if (!ReserveDecodeMemory(file.Size())) {
        ::close(fd);
        return false;
    }
    std::vector<uint8_t> bytes(static_cast<size_t>(file.Size()));
    // A file that shrank meanwhile decodes as truncated.
    bytes.resize(file.ReadAt(0, bytes.data(), bytes.size()));
    ::close(fd);
    if (bytes.empty()) return Finished(false);
    // The decoder's own reservation counts these bytes; they are held through the decode.
    file_reserved_ = file.Size();
    return DecodeBytes(bytes.data(), bytes.size(), chosen);
}

bool Image::Encode(Format format, std::vector<uint8_t>& out) const {
    out.clear();
    if (format == Format::Jpeg) return codec::EncodeJpeg(*this, out);
    if (format == Format::Png) return codec::EncodePng(*this, out);
    return false;
}

bool Image::Encode(Format format, std::FILE* file) const {
    if (file == nullptr) return false;
    std::vector<uint8_t> bytes;
    if (!Encode(format, bytes)) return false;
    return std::fwrite(bytes.data(), 1, bytes.size(), file) == bytes.size() &&
           std::fflush(file) == 0;
}

}  // namespace lum::image
