// Image fixtures made at test time: small JPEG, PNG and TIFF files with a pattern, Exif and
// IPTC metadata added through Exiv2, broken files, and a whole demo photo collection.
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

namespace lum::fixtures {

// Writes bytes to path, replacing the file. False when the file cannot be written.
bool WriteFile(const std::string& path, const std::string& bytes);

// Creates a folder and its missing parents. False when it does not exist afterwards.
bool MakeFolders(const std::string& path);

// Small images with a pattern that depends on seed, so different seeds give different files.
// components is 1 (grey) or 3 (RGB). All return false when the file cannot be written.
bool WriteJpeg(const std::string& path, int width, int height, uint32_t seed = 0,
               int components = 3);
bool WritePng(const std::string& path, int width, int height, uint32_t seed = 0);
bool WriteTiff(const std::string& path, int width, int height, uint32_t seed = 0);

// An 8 x 8 grey JPEG without metadata, encoded once per process and then only copied, for
// tests and benchmarks that need many files quickly.
const std::string& TinyJpegBytes();
bool WriteTinyJpeg(const std::string& path);

// One Exif entry. value is text as Exiv2's Value::read accepts it for the type, for example
// "47/1 22/1 3150/100" for a rational triple or "2 2 0 0" for bytes. type is an Exiv2 type
// name ("Ascii", "Short", "Rational", "Undefined", ...); empty means the tag's own type.
struct ExifEntry {
    std::string key;
    std::string value;
    std::string type;
};

// Metadata to add to an image. IPTC keys may repeat (several keywords), kept in this order.
// XMP values are text, but Xmp.dc.subject entries make one bag and Xmp.dc.rights is a
// language alternative.
struct ImageTags {
    std::vector<ExifEntry> exif;
    std::vector<std::pair<std::string, std::string>> iptc;
    std::vector<std::pair<std::string, std::string>> xmp;

    ImageTags& Exif(std::string key, std::string value, std::string type = "") {
        exif.push_back({std::move(key), std::move(value), std::move(type)});
        return *this;
    }
    ImageTags& Iptc(std::string key, std::string value) {
        iptc.emplace_back(std::move(key), std::move(value));
        return *this;
    }
    ImageTags& Xmp(std::string key, std::string value) {
        xmp.emplace_back(std::move(key), std::move(value));
        return *this;
    }
};

// Adds tags to the metadata of the image at path: an Exif entry replaces one with the same key,
// IPTC entries are appended, repeated keys included (even those Exiv2 itself would not repeat).
// False, with a line on stderr, when Exiv2 cannot open or write the file or a value is bad.
bool AddTags(const std::string& path, const ImageTags& tags);

// Leaves the JPEG at path as an editor does that moved its maker note (an IFD whose offsets
// count from the TIFF header, as Canon's) distance bytes towards the start without mending
// the offsets inside it: every value kept outside its entry is then looked for distance
// bytes too far on. False when the file has no such maker note or cannot be written.
bool MoveMakerNote(const std::string& path, uint32_t distance);

// Points the Exif sub-IFD pointer of the JPEG at path far past the end of its Exif block, as
// a damaged file has it. False when it has no such pointer or cannot be written.
bool BreakExifPointer(const std::string& path);

// Makes count small photos under root in year/month/event folders: mostly 64 x 48 JPEGs, a
// few PNG and TIFF files. Every JPEG has camera Exif data; most photos have an IPTC title,
// keywords and place, many have GPS coordinates. The same seed gives the same files.
// Returns the number of files made (count, unless writing failed).
int MakeDemoCollection(const std::string& root, int count, uint32_t seed);

}  // namespace lum::fixtures
