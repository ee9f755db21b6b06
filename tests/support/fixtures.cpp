// Image fixtures: encodes small images with libjpeg, libpng and libtiff, adds metadata with
// Exiv2, and lays out the demo photo collection.
#include "tests/support/fixtures.h"

// clang-format off
#include <cstdio>  // jpeglib.h needs FILE and size_t before it
#include <jpeglib.h>
// clang-format on
#include <png.h>
#include <tiffio.h>

#include <algorithm>
#include <cmath>
#include <csetjmp>
#include <cstdlib>
#include <exiv2/exiv2.hpp>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <iterator>
#include <memory>

namespace lum::fixtures {

namespace {

// RGB (or grey) rows of a gradient with a checker, shifted by seed.
std::vector<unsigned char> PatternPixels(int width, int height, uint32_t seed, int components) {
    // Pixels are stored row by row, components bytes each; the width is widened to size_t before
    // multiplying.
    std::vector<unsigned char> pixels(static_cast<size_t>(width) * height * components);
    size_t i = 0;
    for (int y = 0; y < height; ++y) {
        for (int x = 0; x < width; ++x) {
            // Alternate 8 by 8 tiles add 40 to blue, giving a visible checker.
            const unsigned checker = ((x / 8 + y / 8) & 1) ? 40 : 0;
            // Red ramps from 0 in the left column to 255 in the right, e.g. width 64, x 63 gives
            // 63*255/63 = 255. A width of 1 divides by 1 instead of 0, and the seed shift wraps
            // through &255.
            const unsigned r = (x * 255 / (width > 1 ? width - 1 : 1) + seed * 37) & 255;
            const unsigned g = (y * 255 / (height > 1 ? height - 1 : 1) + seed * 91) & 255;
            const unsigned b = (checker + seed * 13) & 255;
            if (components == 1) {
                // Grey is the mean of the three channels, e.g. r 255, g 0, b 40 gives 98.
                pixels[i++] = static_cast<unsigned char>((r + g + b) / 3);
            } else {
                pixels[i++] = static_cast<unsigned char>(r);
                pixels[i++] = static_cast<unsigned char>(g);
                pixels[i++] = static_cast<unsigned char>(b);
            }
        }
    }
    return pixels;
}

// libjpeg reports errors through error_exit, which must not return: jump back to the encoder.
struct JpegErrorManager {
    // pub must stay the first member: cinfo->err points at it, and OnJpegError casts that pointer
    // back to the whole struct.
    jpeg_error_mgr pub;
    std::jmp_buf jump;
};

// Jumps to the setjmp in EncodeJpeg with value 1, which takes its failure branch.
void OnJpegError(j_common_ptr cinfo) {
    std::longjmp(reinterpret_cast<JpegErrorManager*>(cinfo->err)->jump, 1);
}

// Drops libjpeg's warning and trace messages, so encoding prints nothing.
void OnJpegMessage(j_common_ptr) {}

// Where the memory destination leaves the encoded bytes. Lives in the caller of the setjmp
// function, so a jump back leaves it readable.
struct JpegOutput {
    // Left null with size 0 for jpeg_mem_dest to allocate and grow; JpegBytes frees it on success
    // and failure alike.
    unsigned char* buffer = nullptr;
    unsigned long size = 0;
};

bool EncodeJpeg(const unsigned char* pixels, int width, int height, int components,
                JpegOutput& out) {
    jpeg_compress_struct cinfo;
    JpegErrorManager errors;
    // The error manager is installed before jpeg_create_compress, so a failure during creation
    // also jumps back.
    cinfo.err = jpeg_std_error(&errors.pub);
    errors.pub.error_exit = OnJpegError;
    errors.pub.output_message = OnJpegMessage;
    // setjmp returns 0 on the first pass; after a jump it returns 1, and the struct is destroyed
    // before reporting failure.
    if (setjmp(errors.jump)) {
        jpeg_destroy_compress(&cinfo);
        return false;
    }
    jpeg_create_compress(&cinfo);
    jpeg_mem_dest(&cinfo, &out.buffer, &out.size);
    cinfo.image_width = static_cast<JDIMENSION>(width);
    cinfo.image_height = static_cast<JDIMENSION>(height);
    cinfo.input_components = components;
    cinfo.in_color_space = components == 1 ? JCS_GRAYSCALE : JCS_RGB;
    jpeg_set_defaults(&cinfo);
    // Quality 85; TRUE limits the quantisation tables to baseline values.
    jpeg_set_quality(&cinfo, 85, TRUE);
    jpeg_start_compress(&cinfo, TRUE);
    const size_t stride = static_cast<size_t>(width) * components;
    // Writes one row per call; next_scanline advances with each row written.
    while (cinfo.next_scanline < cinfo.image_height) {
        // libjpeg's row type is non-const, but the pixels are only read.
        JSAMPROW row = const_cast<JSAMPROW>(pixels + cinfo.next_scanline * stride);
        jpeg_write_scanlines(&cinfo, &row, 1);
    }
    jpeg_finish_compress(&cinfo);
    jpeg_destroy_compress(&cinfo);
    return true;
}

bool JpegBytes(int width, int height, uint32_t seed, int components, std::string& bytes) {
    // Non-positive sizes and component counts other than 1 or 3 are refused before any allocation;
    // bytes is left untouched on failure.
    if (width <= 0 || height <= 0 || (components != 1 && components != 3)) return false;
    const std::vector<unsigned char> pixels = PatternPixels(width, height, seed, components);
    JpegOutput out;
    const bool ok = EncodeJpeg(pixels.data(), width, height, components, out);
    if (ok) bytes.assign(reinterpret_cast<const char*>(out.buffer), out.size);
    // Freed whether or not encoding finished, since a failed encode may already hold a buffer;
    // free of null does nothing.
    std::free(out.buffer);
    return ok;
}

}  // namespace

bool WriteFile(const std::string& path, const std::string& bytes) {
    // Truncates any existing file.
    std::ofstream file(path, std::ios::binary | std::ios::trunc);
    if (!file) return false;
    file.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    // Closing before the check makes a failed flush count as failure.
    file.close();
    return !file.fail();
}

// The error_code overload does not throw; success is judged by the folder existing afterwards, so
// a folder that is already there also counts.
bool MakeFolders(const std::string& path) {
    std::error_code error;
    std::filesystem::create_directories(path, error);
    return std::filesystem::is_directory(path, error);
}

bool WriteJpeg(const std::string& path, int width, int height, uint32_t seed, int components) {
    std::string bytes;
    return JpegBytes(width, height, seed, components, bytes) && WriteFile(path, bytes);
}

// libpng's simplified API: the struct must be zeroed and carry PNG_IMAGE_VERSION. A row stride of
// 0 means packed rows of width*3 bytes.
bool WritePng(const std::string& path, int width, int height, uint32_t seed) {
    if (width <= 0 || height <= 0) return false;
    const std::vector<unsigned char> pixels = PatternPixels(width, height, seed, 3);
    png_image image{};
    image.version = PNG_IMAGE_VERSION;
    image.width = static_cast<png_uint_32>(width);
    image.height = static_cast<png_uint_32>(height);
    image.format = PNG_FORMAT_RGB;
    const int ok = png_image_write_to_file(&image, path.c_str(), 0, pixels.data(), 0, nullptr);
    png_image_free(&image);
    return ok != 0;
}

// One uncompressed strip of all rows with interleaved RGB samples. The loop stops at the first
// failed row, and the file is still closed.
bool WriteTiff(const std::string& path, int width, int height, uint32_t seed) {
    if (width <= 0 || height <= 0) return false;
    std::vector<unsigned char> pixels = PatternPixels(width, height, seed, 3);
    TIFF* tiff = TIFFOpen(path.c_str(), "w");
    if (!tiff) return false;
    TIFFSetField(tiff, TIFFTAG_IMAGEWIDTH, static_cast<uint32_t>(width));
    TIFFSetField(tiff, TIFFTAG_IMAGELENGTH, static_cast<uint32_t>(height));
    TIFFSetField(tiff, TIFFTAG_SAMPLESPERPIXEL, 3);
    TIFFSetField(tiff, TIFFTAG_BITSPERSAMPLE, 8);
    TIFFSetField(tiff, TIFFTAG_PHOTOMETRIC, PHOTOMETRIC_RGB);
    TIFFSetField(tiff, TIFFTAG_PLANARCONFIG, PLANARCONFIG_CONTIG);
    TIFFSetField(tiff, TIFFTAG_COMPRESSION, COMPRESSION_NONE);
    TIFFSetField(tiff, TIFFTAG_ROWSPERSTRIP, static_cast<uint32_t>(height));
    bool ok = true;
    const size_t stride = static_cast<size_t>(width) * 3;
    for (int y = 0; y < height && ok; ++y) {
        ok = TIFFWriteScanline(tiff, pixels.data() + y * stride, static_cast<uint32_t>(y), 0) == 1;
    }
    TIFFClose(tiff);
    return ok;
}

// Encoded once, as an 8 by 8 grey image with seed 0, when first called. The string stays empty if
// encoding failed, and WriteTinyJpeg then returns false without writing.
const std::string& TinyJpegBytes() {
    static const std::string bytes = [] {
        std::string encoded;
        JpegBytes(8, 8, 0, 1, encoded);
        return encoded;
    }();
    return bytes;
}

bool WriteTinyJpeg(const std::string& path) {
    return !TinyJpegBytes().empty() && WriteFile(path, TinyJpegBytes());
}

namespace {
// A repeatable dataset, used as a placeholder for datasets Exiv2 will not add twice.
constexpr const char* kRepeatableIptcKey = "Iptc.Application2.Keywords";
}  // namespace

// Opens the image, reads what it holds, applies the Exif, IPTC and XMP entries and writes them all
// back. Any Exiv2 exception is reported and turns into false.
bool AddTags(const std::string& path, const ImageTags& tags) {
    try {
        Exiv2::Image::AutoPtr image = Exiv2::ImageFactory::open(path);
        // Read first, so a TIFF keeps the tags that describe its own pixels.
        image->readMetadata();
        Exiv2::ExifData& exif = image->exifData();
        for (const ExifEntry& entry : tags.exif) {
            const Exiv2::ExifKey key(entry.key);
            // An entry without a type name gets the key's default type.
            const Exiv2::TypeId type =
                entry.type.empty() ? key.defaultTypeId() : Exiv2::TypeInfo::typeId(entry.type);
            Exiv2::Value::AutoPtr value = Exiv2::Value::create(type);
            // A value that does not parse stops everything before writeMetadata, so the file is
            // not changed.
            if (value->read(entry.value) != 0) {
                std::cerr << "AddTags: bad value '" << entry.value << "' for " << entry.key << "\n";
                return false;
            }
            // Indexing creates the key or replaces its value, so a repeated Exif key keeps the
            // last value.
            exif[entry.key].setValue(value.get());
        }
        Exiv2::IptcData& iptc = image->iptcData();
        for (const auto& [name, text] : tags.iptc) {
            const Exiv2::IptcKey key(name);
            Exiv2::Value::AutoPtr value =
                Exiv2::Value::create(Exiv2::IptcDataSets::dataSetType(key.tag(), key.record()));
            value->read(text);
            if (iptc.add(key, value.get()) != 0) {
                // Exiv2 refuses a second entry of a dataset that is not repeatable, but files
                // can hold one: append a repeatable placeholder and give it the key.
                iptc.add(Exiv2::IptcKey(kRepeatableIptcKey), value.get());
                *(iptc.end() - 1) = Exiv2::Iptcdatum(key, value.get());
            }
        }
        Exiv2::XmpData& xmp = image->xmpData();
        // All pieces given under one XMP name are merged into one value: the first occurrence
        // gathers them, and done skips the later ones.
        std::vector<std::string> done;
        for (const auto& [name, text] : tags.xmp) {
            if (std::find(done.begin(), done.end(), name) != done.end()) continue;
            done.push_back(name);
            // dc.subject is a bag holding several keywords, dc.rights a language alternative, and
            // any other name plain text.
            const Exiv2::TypeId type = name == "Xmp.dc.subject"  ? Exiv2::xmpBag
                                       : name == "Xmp.dc.rights" ? Exiv2::langAlt
                                                                 : Exiv2::xmpText;
            Exiv2::Value::AutoPtr value = Exiv2::Value::create(type);
            for (const auto& [other, piece] : tags.xmp)
                if (other == name)
                    value->read(type == Exiv2::langAlt ? "lang=x-default " + piece : piece);
            xmp.add(Exiv2::XmpKey(name), value.get());
        }
        image->writeMetadata();
        return true;
    } catch (const std::exception& error) {
        std::cerr << "AddTags: " << error.what() << " (" << path << ")\n";
        return false;
    }
}

namespace {

// Reads and writes TIFF numbers in the byte order of the Exif block at base.
struct TiffBytes {
    // base is the offset of the TIFF header just after "Exif\0\0"; little is taken from its 'I'
    // byte-order mark.
    std::string& bytes;
    size_t base;
    bool little;

    // Bounds check for size bytes at an offset counted from base.
    bool Fits(size_t at, size_t size) const { return base + at + size <= bytes.size(); }
    // Assembles size bytes in the block's order, e.g. bytes 34 12 read as 0x1234 little-endian and
    // as 0x3412 big-endian.
    uint32_t Get(size_t at, int size) const {
        uint32_t value = 0;
        for (int i = 0; i < size; ++i) {
            const uint32_t byte = static_cast<unsigned char>(bytes[base + at + i]);
            value |= little ? byte << (8 * i) : byte << (8 * (size - 1 - i));
        }
        return value;
    }
    void Put32(size_t at, uint32_t value) {
        for (int i = 0; i < 4; ++i)
            bytes[base + at + i] =
                static_cast<char>(little ? value >> (8 * i) : value >> (8 * (3 - i)));
    }
    // The value offset of the entry with that tag in the IFD at ifd, or 0.
    uint32_t Find(uint32_t ifd, uint16_t tag, uint32_t* count = nullptr) const {
        // An IFD is a 2-byte count followed by 12-byte entries of tag, type, count and value or
        // offset. The scan stops at the first entry that would run past the data, and 0 also
        // stands for absent.
        if (!Fits(ifd, 2)) return 0;
        const uint32_t entries = Get(ifd, 2);
        for (uint32_t i = 0; i < entries && Fits(ifd + 2 + 12 * i, 12); ++i) {
            const size_t entry = ifd + 2 + 12 * i;
            if (Get(entry, 2) != tag) continue;
            if (count) *count = Get(entry + 4, 4);
            return Get(entry + 8, 4);
        }
        return 0;
    }
};

}  // namespace

// Reads the whole file, follows IFD0 to the Exif IFD (tag 0x8769) and from there to the maker note
// (tag 0x927c). It reads the maker note as an IFD and adds distance to every stored offset,
// leaving the data where it was.
bool MoveMakerNote(const std::string& path, uint32_t distance) {
    std::ifstream in(path, std::ios::binary);
    std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    const size_t exif = bytes.find(std::string("Exif\0\0", 6));
    // 14 is the 6-byte "Exif\0\0" plus the 8-byte TIFF header.
    if (exif == std::string::npos || exif + 14 > bytes.size()) return false;
    TiffBytes tiff{bytes, exif + 6, bytes[exif + 6] == 'I'};
    const uint32_t exifIfd = tiff.Find(tiff.Get(4, 4), 0x8769);
    const uint32_t note = exifIfd == 0 ? 0 : tiff.Find(exifIfd, 0x927c);
    if (note == 0 || !tiff.Fits(note, 2)) return false;
    // Bytes per value for TIFF types 1 to 12; index 0 is unused.
    static constexpr int kTypeSize[] = {0, 1, 1, 2, 4, 8, 1, 1, 2, 4, 8, 4, 8};
    const uint32_t entries = tiff.Get(note, 2);
    int moved = 0;
    for (uint32_t i = 0; i < entries && tiff.Fits(note + 2 + 12 * i, 12); ++i) {
        const size_t entry = note + 2 + 12 * i;
        const uint32_t type = tiff.Get(entry + 2, 2);
        // e.g. type 5 with count 3 is 24 bytes and held by offset, so it is moved; type 3 with
        // count 2 is 4 bytes held in place, so it is skipped. Types 13 and up count as 0, and 64
        // bits keep count*8 from overflowing.
        const uint64_t size = type < 13 ? uint64_t{tiff.Get(entry + 4, 4)} * kTypeSize[type] : 0;
        if (size <= 4) continue;
        tiff.Put32(entry + 8, tiff.Get(entry + 8, 4) + distance);
        ++moved;
    }
    // Returns false without writing when no entry was moved.
    return moved > 0 && WriteFile(path, bytes);
}

// Finds the Exif IFD entry in IFD0 and sets its offset to the constant 0x7fff0000. Only the first
// such entry is changed, and false comes back if there is none.
bool BreakExifPointer(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    const size_t exif = bytes.find(std::string("Exif\0\0", 6));
    if (exif == std::string::npos || exif + 14 > bytes.size()) return false;
    TiffBytes tiff{bytes, exif + 6, bytes[exif + 6] == 'I'};
    const uint32_t ifd = tiff.Get(4, 4);
    if (!tiff.Fits(ifd, 2)) return false;
    const uint32_t entries = tiff.Get(ifd, 2);
    for (uint32_t i = 0; i < entries && tiff.Fits(ifd + 2 + 12 * i, 12); ++i) {
        const size_t entry = ifd + 2 + 12 * i;
        if (tiff.Get(entry, 2) != 0x8769) continue;
        tiff.Put32(entry + 8, 0x7fff0000);
        return WriteFile(path, bytes);
    }
    return false;
}

namespace {

// A small deterministic generator (xorshift32), the same on every platform and library.
class Random {
public:
    // The seed is scrambled so that nearby seeds start far apart. A zero state would stay zero
    // under the shifts below, so it becomes 1.
    explicit Random(uint32_t seed) : state_(seed * 2654435761u + 0x9E3779B9u) {
        if (state_ == 0) state_ = 1;
    }
    // xorshift32 with shifts 13, 17 and 5.
    uint32_t Next() {
        state_ ^= state_ << 13;
        state_ ^= state_ >> 17;
        state_ ^= state_ << 5;
        return state_;
    }
    // A number from 0 to n - 1.
    int Below(int n) { return static_cast<int>(Next() % static_cast<uint32_t>(n)); }
    // True for about p of every 100 calls.
    bool Percent(int p) { return Below(100) < p; }
    // N is deduced from a built-in array, so Pick does not accept pointers or vectors.
    template <class T, size_t N>
    const T& Pick(const T (&items)[N]) {
        return items[Below(static_cast<int>(N))];
    }

private:
    uint32_t state_;
};

struct Camera {
    const char* make;
    const char* model;
};

struct Place {
    const char* city;
    const char* state;
    const char* country;
    double latitude;   // negative south
    double longitude;  // negative west
};

// Makes go into the tags exactly as written, trailing spaces included.
const Camera kCameras[] = {
    {"Canon", "Canon EOS 5D Mark III"},
    {"NIKON CORPORATION", "NIKON D750"},
    {"FUJIFILM", "X-T3"},
    {"SONY", "ILCE-7M3"},
    {"Apple", "iPhone 12"},
    {"OLYMPUS IMAGING CORP.  ", "E-M5"},
};

// Coordinates are in decimal degrees.
const Place kPlaces[] = {
    {"Zurich", "Zurich", "Switzerland", 47.3769, 8.5417},
    {"Sydney", "New South Wales", "Australia", -33.8688, 151.2093},
    {"Buenos Aires", "Buenos Aires", "Argentina", -34.6037, -58.3816},
    {"Vancouver", "British Columbia", "Canada", 49.2827, -123.1207},
    {"Kyoto", "Kyoto", "Japan", 35.0116, 135.7681},
    {"Cape Town", "Western Cape", "South Africa", -33.9249, 18.4241},
    {"Reykjavik", "Capital Region", "Iceland", 64.1466, -21.9426},
    {"Edinburgh", "Scotland", "United Kingdom", 55.9533, -3.1883},
};

const char* const kEvents[] = {
    "Harbour Walk", "Birthday Party", "Old Town", "Snow Day",  "Garden",
    "Market",       "Hiking Trip",    "Concert",  "Beach Day", "Museum Visit",
};

const char* const kKeywords[] = {
    "landscape", "family",    "architecture", "street", "portrait", "night",  "food",
    "beach",     "mountains", "snow",         "birds",  "flowers",  "sunset", "friends",
};

const char* const kExposureTimes[] = {"1/30", "1/60", "1/125", "1/250", "1/500", "1/1000"};
// f-numbers as rationals, e.g. 28/10 for f/2.8.
const char* const kFNumbers[] = {"18/10", "28/10", "4/1", "56/10", "8/1", "11/1"};
const char* const kIsoSpeeds[] = {"100", "200", "400", "800", "1600"};
const char* const kFocalLengths[] = {"24/1", "35/1", "50/1", "85/1", "135/1"};
// "0" appears three times in six, so it is picked about half the time.
const char* const kFlashes[] = {"0", "0", "0", "16", "9", "24"};

// Degrees, minutes and hundredths of seconds as Exif writes a coordinate.
std::string GpsTriple(double degrees) {
    // One degree is 3600 seconds, or 360000 hundredths. E.g. 47.3769 gives 17055684 hundredths,
    // written as 47/1 22/1 3684/100.
    const long hundredths = std::lround(degrees * 360000.0);
    char text[64];
    std::snprintf(text, sizeof text, "%ld/1 %ld/1 %ld/100", hundredths / 360000,
                  hundredths / 6000 % 60, hundredths % 6000);
    return text;
}

// Draws happen in a fixed order, so one seed always yields the same tags; adding or reordering a
// draw changes every photo after it.
ImageTags DemoTags(Random& random, const Camera& camera, const Place& place, const char* event,
                   int year, int month, int day, int number) {
    ImageTags tags;
    char text[64];
    // The hour falls between 8 and 19.
    std::snprintf(text, sizeof text, "%04d:%02d:%02d %02d:%02d:%02d", year, month, day,
                  8 + random.Below(12), random.Below(60), random.Below(60));
    tags.Exif("Exif.Image.Make", camera.make)
        .Exif("Exif.Image.Model", camera.model)
        .Exif("Exif.Image.Orientation", random.Percent(80) ? "1" : (random.Percent(50) ? "6" : "8"))
        .Exif("Exif.Photo.DateTimeOriginal", text)
        .Exif("Exif.Photo.ExposureTime", random.Pick(kExposureTimes))
        .Exif("Exif.Photo.FNumber", random.Pick(kFNumbers))
        .Exif("Exif.Photo.ISOSpeedRatings", random.Pick(kIsoSpeeds))
        .Exif("Exif.Photo.FocalLength", random.Pick(kFocalLengths))
        .Exif("Exif.Photo.Flash", random.Pick(kFlashes));
    // About 85% of photos get a headline, one to four keywords that may repeat, and a place.
    if (random.Percent(85)) {
        std::snprintf(text, sizeof text, "%s %d", event, number);
        tags.Iptc("Iptc.Application2.Headline", text);
        const int keywordCount = 1 + random.Below(4);
        for (int k = 0; k < keywordCount; ++k) {
            tags.Iptc("Iptc.Application2.Keywords", random.Pick(kKeywords));
        }
        tags.Iptc("Iptc.Application2.City", place.city)
            .Iptc("Iptc.Application2.ProvinceState", place.state)
            .Iptc("Iptc.Application2.CountryName", place.country);
    }
    if (random.Percent(60)) {
        // Spread the photos of a place over a few kilometres.
        const double latitude = place.latitude + (random.Below(2001) - 1000) / 50000.0;
        const double longitude = place.longitude + (random.Below(2001) - 1000) / 50000.0;
        // Altitude from 0 to 399.
        std::snprintf(text, sizeof text, "%d/1", random.Below(400));
        tags.Exif("Exif.GPSInfo.GPSVersionID", "2 2 0 0")
            .Exif("Exif.GPSInfo.GPSLatitudeRef", latitude < 0 ? "S" : "N")
            .Exif("Exif.GPSInfo.GPSLatitude", GpsTriple(std::fabs(latitude)))
            .Exif("Exif.GPSInfo.GPSLongitudeRef", longitude < 0 ? "W" : "E")
            .Exif("Exif.GPSInfo.GPSLongitude", GpsTriple(std::fabs(longitude)))
            .Exif("Exif.GPSInfo.GPSAltitudeRef", "0")
            .Exif("Exif.GPSInfo.GPSAltitude", text)
            .Exif("Exif.GPSInfo.GPSMapDatum", "WGS-84");
    }
    return tags;
}

}  // namespace

// Returns how many images were made, stopping at the first folder, image or tag failure; 0 if root
// cannot be created.
int MakeDemoCollection(const std::string& root, int count, uint32_t seed) {
    if (!MakeFolders(root)) return 0;
    Random random(seed);
    int made = 0;
    // The first event falls in 2016 to 2018, in any month.
    int year = 2016 + random.Below(3);
    int month = 1 + random.Below(12);
    while (made < count) {
        // One event: a handful of photos from one camera at one place on one day.
        const Camera& camera = random.Pick(kCameras);
        const Place& place = random.Pick(kPlaces);
        const char* event = random.Pick(kEvents);
        const int day = 1 + random.Below(28);
        char folder[160];
        // e.g. /2017/2017-03/Market Kyoto under root.
        std::snprintf(folder, sizeof folder, "/%04d/%04d-%02d/%s %s", year, year, month, event,
                      place.city);
        const std::string eventFolder = root + folder;
        if (!MakeFolders(eventFolder)) return made;
        // Three to twelve photos per event, cut short once count is reached.
        const int photos = 3 + random.Below(10);
        for (int i = 0; i < photos && made < count; ++i) {
            const int number = made + 1;
            char name[32];
            bool written = false;
            std::string path;
            // Divisibility by 25 is tested first, so number 75 is a TIFF rather than a PNG. The
            // TIFF scans are portrait, 48 by 64.
            if (number % 25 == 0) {
                std::snprintf(name, sizeof name, "/SCAN_%04d.tif", number);
                path = eventFolder + name;
                // seed + number gives each image its own pixels.
                written = WriteTiff(path, 48, 64, seed + number);
            } else if (number % 15 == 0) {
                std::snprintf(name, sizeof name, "/SCREEN_%04d.png", number);
                path = eventFolder + name;
                written = WritePng(path, 64, 48, seed + number);
            } else {
                std::snprintf(name, sizeof name, "/IMG_%04d.jpg", number);
                path = eventFolder + name;
                written = WriteJpeg(path, 64, 48, seed + number);
            }
            if (!written ||
                !AddTags(path, DemoTags(random, camera, place, event, year, month, day, i + 1))) {
                return made;
            }
            ++made;
        }
        // The next event is later the same month or in one of the next few months.
        month += random.Below(3);
        if (month > 12) {
            month -= 12;
            ++year;
        }
    }
    return made;
}

}  // namespace lum::fixtures
