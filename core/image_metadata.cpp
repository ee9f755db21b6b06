// Reads one image's metadata through Exiv2 into the 48 texts of its catalogue record, and
// stores them as the record's text. The only file of the catalogue programs that talks to
// Exiv2 (the tag writer has its own).
#include "core/image_metadata.h"

#include <algorithm>
#include <charconv>
#include <climits>
#include <exception>
#include <exiv2/exiv2.hpp>
#include <mutex>
#include <vector>

#include "core/catalogue.h"
#include "core/text.h"

namespace lum {

namespace {

constexpr std::string_view kKeywordsKey = kCatalogueFields[FieldKeywords].metadataKey;
constexpr const char* kLatitudeKey = kCatalogueFields[FieldGpsLatitude].metadataKey;
constexpr const char* kLongitudeKey = kCatalogueFields[FieldGpsLongitude].metadataKey;

using Finder = Exiv2::ExifData::const_iterator (*)(const Exiv2::ExifData&);

struct NamedFinder {
    const char* key;
    Finder find;
};

constexpr NamedFinder kFinders[] = {
    {"Exiv2::make", Exiv2::make},
    {"Exiv2::model", Exiv2::model},
    {"Exiv2::serialNumber", Exiv2::serialNumber},
    {"Exiv2::lensName", Exiv2::lensName},
    {"Exiv2::isoSpeed", Exiv2::isoSpeed},
    {"Exiv2::exposureTime", Exiv2::exposureTime},
    {"Exiv2::fNumber", Exiv2::fNumber},
    {"Exiv2::focalLength", Exiv2::focalLength},
    {"Exiv2::subjectDistance", Exiv2::subjectDistance},
    {"Exiv2::afPoint", Exiv2::afPoint},
    {"Exiv2::flashBias", Exiv2::flashBias},
    {"Exiv2::exposureMode", Exiv2::exposureMode},
    {"Exiv2::meteringMode", Exiv2::meteringMode},
    {"Exiv2::sceneMode", Exiv2::sceneMode},
    {"Exiv2::sceneCaptureType", Exiv2::sceneCaptureType},
    {"Exiv2::macroMode", Exiv2::macroMode},
    {"Exiv2::imageQuality", Exiv2::imageQuality},
    {"Exiv2::saturation", Exiv2::saturation},
    {"Exiv2::sharpness", Exiv2::sharpness},
    {"Exiv2::contrast", Exiv2::contrast},
    {"Exiv2::whiteBalance", Exiv2::whiteBalance},
    {"Exiv2::orientation", Exiv2::orientation},
};

// Every finder fills a field of the record.
constexpr bool FindersFillFields() {
    for (const NamedFinder& finder : kFinders)
        if (FieldOfMetadataKey(finder.key) < 0) return false;
    return true;
}
static_assert(FindersFillFields());

// Serialises the XMP toolkit's namespace registrations, which several reading threads may
// trigger at once.
std::mutex xmpMutex;

void LockXmp(void*, bool lock) {
    if (lock) {
        xmpMutex.lock();
    } else {
        xmpMutex.unlock();
    }
}

// Records hold UTF-8 whatever set the file's IPTC texts are in.
IptcCharacterSet DeclaredCharacterSet(const Exiv2::IptcData& iptc) {
    const auto it = iptc.findKey(Exiv2::IptcKey("Iptc.Envelope.CharacterSet"));
    return ReadIptcCharacterSet(it == iptc.end() ? std::nullopt
                                                 : std::optional<std::string>(it->toString()));
}

// The containers are only read: lookups never add entries, so finders see the file's data.
std::string IptcText(const Exiv2::IptcData& iptc, const std::string& key) {
    const auto it = iptc.findKey(Exiv2::IptcKey(key));
    return it == iptc.end() ? std::string()
                            : IptcTextToUtf8(it->toString(), DeclaredCharacterSet(iptc));
}

// The interpreted text, asked for only when the plain text is not empty.
std::string ExifText(const Exiv2::ExifData& exif, const std::string& key) {
    const auto it = exif.findKey(Exiv2::ExifKey(key));
    if (it == exif.end() || it->toString().empty()) return std::string();
    return it->print(&exif);
}

std::string FinderText(const Exiv2::ExifData& exif, const std::string& key) {
    for (const NamedFinder& finder : kFinders) {
        if (key == finder.key) {
            const auto it = finder.find(exif);
            return it == exif.end() ? std::string() : it->print(&exif);
        }
    }
    return std::string();
}

// All keyword entries in the container's order, joined with ','; empty ones keep their comma.
std::string KeywordsText(const Exiv2::IptcData& iptc) {
    std::string keywords;
    bool first = true;
    const IptcCharacterSet set = DeclaredCharacterSet(iptc);
    for (const Exiv2::Iptcdatum& entry : iptc) {
        if (entry.key() != kKeywordsKey) continue;
        if (!first) keywords += ',';
        keywords += IptcTextToUtf8(entry.toString(), set);
        first = false;
    }
    return keywords;
}

// "%.8f" with a decimal point whatever the locale.
std::string FixedEight(double value) {
    char text[64];
    const auto result = std::to_chars(text, text + sizeof text, value, std::chars_format::fixed, 8);
    return result.ec == std::errc() ? std::string(text, result.ptr) : std::string();
}

// Signed decimal degrees of a degrees/minutes/seconds coordinate; negated when the reference
// text holds one of the characters of negative. "" when the entry is absent, has fewer than
// three components or a zero denominator, rather than a made-up number.
std::string DecimalDegrees(const Exiv2::ExifData& exif, const char* key,
                           const std::string& reference, const char* negative) {
    const auto it = exif.findKey(Exiv2::ExifKey(key));
    if (it == exif.end() || it->count() < 3) return std::string();
    double parts[3];
    for (long i = 0; i < 3; ++i) {
        const Exiv2::Rational part = it->toRational(i);
        if (part.second == 0) return std::string();
        parts[i] = static_cast<double>(part.first) / part.second;
    }
    double degrees = (parts[0] + parts[1] / 60) + parts[2] / 3600;
    if (reference.find_first_of(negative) != std::string::npos) degrees = -degrees;
    return FixedEight(degrees);
}

// Coordinates in decimal degrees when the version and both references are there; otherwise
// no GPS field at all, so a record never holds a coordinate in degree notation.
void ApplyGps(const Exiv2::ExifData& exif, CArrayEx<std::string>& values) {
    if (values.size() < static_cast<size_t>(kFieldCount)) return;
    if (!values[FieldGpsVersion].empty() && !values[FieldGpsLatitudeRef].empty() &&
        !values[FieldGpsLongitudeRef].empty()) {
        values[FieldGpsLatitude] =
            DecimalDegrees(exif, kLatitudeKey, values[FieldGpsLatitudeRef], "sS");
        values[FieldGpsLongitude] =
            DecimalDegrees(exif, kLongitudeKey, values[FieldGpsLongitudeRef], "wW");
    } else {
        for (int field = FieldGpsVersion; field <= FieldGpsMapDatum; ++field) {
            values[field].clear();
        }
    }
}

}  // namespace

void FillFieldKeys(CArrayEx<std::string>& keys) {
    keys.clear();
    for (const CatalogueFieldInfo& field : kCatalogueFields) keys.push_back(field.metadataKey);
}

namespace {

// A file that Exiv2 reads but never maps. Exiv2 maps TIFF-family files (TIFF and most raw
// formats); when another program rewrites such a file in place while it is read, a page cut
// off under the mapping kills the whole process with SIGBUS. Read into memory instead, a
// changed file costs at most its own record. JPEG and PNG are read without a mapping anyway,
// so they take no extra copy.
class ReadNotMappedIo : public Exiv2::FileIo {
public:
    using Exiv2::FileIo::FileIo;

    Exiv2::byte* mmap(bool isWriteable) override {
        if (isWriteable) throw Exiv2::Error(Exiv2::kerCallFailed, path(), "mmap", "read only");
        const size_t size = Exiv2::FileIo::size();
        if (size == static_cast<size_t>(-1) || size > static_cast<size_t>(LONG_MAX))
            throw Exiv2::Error(Exiv2::kerCallFailed, path(), "size", "unknown");
        // The parser may have asked for the size before the copy is made (the arguments of one
        // call), and the file may have shrunk since: the copy is never smaller than any size
        // reported, and a short read leaves zeros at its end.
        copy_.assign(std::max(size, largestReported_), 0);
        copied_ = true;
        const long position = tell();
        if (seek(0L, Exiv2::BasicIo::beg) == 0 && size > 0)
            read(copy_.data(), static_cast<long>(size));
        seek(position, Exiv2::BasicIo::beg);  // a mapping leaves the position alone
        return copy_.data();
    }
    int munmap() override {
        copy_.clear();
        copy_.shrink_to_fit();
        copied_ = false;
        return Exiv2::FileIo::munmap();
    }
    size_t size() const override {
        if (copied_) return copy_.size();
        const size_t size = Exiv2::FileIo::size();
        if (size != static_cast<size_t>(-1)) largestReported_ = std::max(largestReported_, size);
        return size;
    }

private:
    std::vector<Exiv2::byte> copy_;
    bool copied_ = false;
    mutable size_t largestReported_ = 0;
};

}  // namespace

void InitialiseExiv2() {
    static std::once_flag once;
    std::call_once(once, [] {
        Exiv2::LogMsg::setLevel(Exiv2::LogMsg::mute);
        Exiv2::XmpParser::initialize(LockXmp, nullptr);
    });
}

int ReadImageMetadata(const std::string& path, const struct stat& st,
                      const CArrayEx<std::string>& keys, CArrayEx<std::string>& values,
                      std::string& warning) {
    InitialiseExiv2();
    values.clear();
    warning.clear();
    values.push_back(path);
    values.push_back(FileTimeText(st));
    values.push_back(FileSizeText(st));

    std::string error;
    try {
        Exiv2::Image::AutoPtr image =
            Exiv2::ImageFactory::open(Exiv2::BasicIo::AutoPtr(new ReadNotMappedIo(path)));
        if (image.get() == nullptr) throw Exiv2::Error(Exiv2::kerFileContainsUnknownImageType, path);
        image->readMetadata();
        const Exiv2::ExifData& exif = image->exifData();
        const Exiv2::IptcData& iptc = image->iptcData();

        values.push_back(std::to_string(image->pixelWidth()) + " x " +
                         std::to_string(image->pixelHeight()));
        const std::string keywords = KeywordsText(iptc);

        for (const std::string& key : keys) {
            const std::string kind = key.substr(0, 4);
            if (kind == "xxxx") continue;
            std::string text;
            if (kind == "Iptc" && !iptc.empty()) {
                text = key == kKeywordsKey ? keywords : IptcText(iptc, key);
            } else if (kind == "Exif" && !exif.empty()) {
                text = ExifText(exif, key);
            } else if (kind == "Exiv" && !exif.empty()) {
                text = FinderText(exif, key);
            }
            Trim(text);
            values.push_back(std::move(text));
        }
        ApplyGps(exif, values);
        return 1;
    } catch (const Exiv2::AnyError& e) {
        error = e.what();
    } catch (const std::exception& e) {
        // Anything else that goes wrong inside Exiv2 (memory, a bad value) is treated alike,
        // so one damaged file cannot end the scan.
        error = e.what();
    }
    // The XMP toolkit is deliberately not terminated here: other threads may be using it.
    warning = "Exiv2 Error: " + EscapeControls(error) + " File: " + EscapeControls(path);
    if (values.size() < keys.size()) values.resize(keys.size());
    return 0;
}

namespace {

size_t CutAtCharacter(const std::string& v, size_t keep) {
    while (keep > 0 && keep < v.size() && (static_cast<unsigned char>(v[keep]) & 0xC0) == 0x80)
        --keep;
    return keep;
}

// Caps the values (never the file time and size, which the unchanged test needs) at the
// largest common length that lets the record fit, so the longest values lose the most.
void ShortenToFit(size_t pathLength, CArrayEx<std::string>& values) {
    auto totalWithCap = [&](size_t cap) {
        size_t total = pathLength + 1;
        for (size_t i = 1; i < values.size(); ++i)
            total += (i < 3 ? values[i].size() : std::min(values[i].size(), cap)) + 1;
        return total;
    };
    size_t longest = 0;
    for (size_t i = 3; i < values.size(); ++i) longest = std::max(longest, values[i].size());
    if (totalWithCap(longest) <= kMaxRecordLength) return;
    size_t low = 0, high = longest;  // totalWithCap(high) is too long
    while (low + 1 < high) {
        size_t mid = (low + high) / 2;
        (totalWithCap(mid) <= kMaxRecordLength ? low : high) = mid;
    }
    for (size_t i = 3; i < values.size(); ++i)
        if (values[i].size() > low) values[i].resize(CutAtCharacter(values[i], low));
}

}  // namespace

bool BuildStoredText(const std::string& path, const CArrayEx<std::string>& values,
                     std::string& stored) {
    CArrayEx<std::string> fields = values;
    for (size_t i = 1; i < fields.size(); ++i) CleanFieldText(fields[i]);
    ShortenToFit(path.size(), fields);
    stored.clear();
    for (size_t i = 1; i < fields.size(); ++i) {
        stored += fields[i];
        stored += '|';
    }
    return path.size() + 1 + stored.size() <= kMaxRecordLength;
}

}  // namespace lum
