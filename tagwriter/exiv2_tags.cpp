#include "tagwriter/exiv2_tags.h"

#include <exception>
#include <exiv2/exiv2.hpp>
#include <iterator>
#include <stdexcept>

namespace lum::tagwriter {

namespace {

constexpr const char* kHeadline = "Iptc.Application2.Headline";
constexpr const char* kKeywords = "Iptc.Application2.Keywords";
constexpr const char* kUrgency = "Iptc.Application2.Urgency";
constexpr const char* kCity = "Iptc.Application2.City";
constexpr const char* kProvinceState = "Iptc.Application2.ProvinceState";
constexpr const char* kCountryName = "Iptc.Application2.CountryName";
constexpr const char* kIptcCopyright = "Iptc.Application2.Copyright";
constexpr const char* kExifCopyright = "Exif.Image.Copyright";
constexpr const char* kCharacterSet = "Iptc.Envelope.CharacterSet";
constexpr const char* kUtf8Escape = "\x1b%G";

void EraseIptc(Exiv2::IptcData& iptc, const std::string& key) {
    for (auto it = iptc.begin(); it != iptc.end();) {
        it = it->key() == key ? iptc.erase(it) : it + 1;
    }
}

void AddIptc(Exiv2::IptcData& iptc, const std::string& key, const std::string& text) {
    auto value = Exiv2::Value::create(Exiv2::string);
    value->read(text);
    iptc.add(Exiv2::IptcKey(key), value.get());
}

// An item of the line: nothing for ".", removed when empty, else the one new value.
void SetIptc(Exiv2::IptcData& iptc, const std::string& key,
             const std::optional<std::string>& text) {
    if (!text) return;
    EraseIptc(iptc, key);
    if (!text->empty()) AddIptc(iptc, key, *text);
}

bool HasNonAscii(const std::optional<std::string>& text) {
    if (!text) return false;
    for (unsigned char c : *text)
        if (c >= 0x80) return true;
    return false;
}

void EraseExifGroup(Exiv2::ExifData& exif, const std::string& group) {
    for (auto it = exif.begin(); it != exif.end();) {
        it = it->groupName() == group ? exif.erase(it) : std::next(it);
    }
}

void SetExif(Exiv2::ExifData& exif, const ExifTag& tag) {
    const Exiv2::ExifKey key(tag.key);
    auto value = Exiv2::Value::create(Exiv2::TypeInfo::typeId(tag.type));
    if (value->read(tag.value) != 0) throw std::invalid_argument("bad value for " + tag.key);
    const auto old = exif.findKey(key);
    if (old != exif.end()) exif.erase(old);
    exif.add(key, value.get());
}

}  // namespace

void InitialiseExiv2() {
    Exiv2::LogMsg::setLevel(Exiv2::LogMsg::mute);
    Exiv2::XmpParser::initialize();
}

bool RewriteTags(const char* data, size_t size, const TagEdit& edit,
                 const std::vector<ExifTag>& gps, const StoreBytes& store, std::string& error) {
    try {
        // The image reads the caller's bytes in place; what it writes goes to a buffer of its
        // own, which store then sees in place too.
        auto image = Exiv2::ImageFactory::open(reinterpret_cast<const Exiv2::byte*>(data),
                                               static_cast<long>(size));
        if (!image.get()) {
            error = "not an image Exiv2 can write";
            return false;
        }
        image->readMetadata();
        Exiv2::IptcData& iptc = image->iptcData();
        Exiv2::ExifData& exif = image->exifData();

        SetIptc(iptc, kHeadline, edit.title);
        if (edit.keywords) {
            EraseIptc(iptc, kKeywords);
            // Every piece is an entry, empty ones too, so the catalogue reads back the same
            // comma-separated text.
            if (!edit.keywords->empty()) {
                size_t start = 0;
                for (;;) {
                    const size_t comma = edit.keywords->find(',', start);
                    AddIptc(iptc, kKeywords, edit.keywords->substr(start, comma - start));
                    if (comma == std::string::npos) break;
                    start = comma + 1;
                }
            }
        }
        SetIptc(iptc, kUrgency, edit.urgency);
        SetIptc(iptc, kCity, edit.city);
        SetIptc(iptc, kProvinceState, edit.state);
        SetIptc(iptc, kCountryName, edit.country);
        SetIptc(iptc, kIptcCopyright, edit.copyright);
        // IPTC text is ISO 646 unless the envelope says otherwise; our texts are UTF-8.
        const bool nonAscii = HasNonAscii(edit.title) || HasNonAscii(edit.keywords) ||
                              HasNonAscii(edit.urgency) || HasNonAscii(edit.city) ||
                              HasNonAscii(edit.state) || HasNonAscii(edit.country) ||
                              HasNonAscii(edit.copyright);
        if (nonAscii && iptc.findKey(Exiv2::IptcKey(kCharacterSet)) == iptc.end())
            AddIptc(iptc, kCharacterSet, kUtf8Escape);

        if (edit.copyright) {
            const auto old = exif.findKey(Exiv2::ExifKey(kExifCopyright));
            if (old != exif.end()) exif.erase(old);
            if (!edit.copyright->empty()) SetExif(exif, {kExifCopyright, "Ascii", *edit.copyright});
        }
        if (edit.gps == GpsAction::Remove) {
            EraseExifGroup(exif, "GPSInfo");
        } else if (edit.gps == GpsAction::Add) {
            for (const ExifTag& tag : gps) SetExif(exif, tag);
        }

        image->writeMetadata();
        Exiv2::BasicIo& io = image->io();
        const size_t written = io.size();
        const Exiv2::byte* bytes = written == 0 ? nullptr : io.mmap(false);
        if (written != 0 && bytes == nullptr) {
            error = "the written image could not be read back";
            return false;
        }
        const bool stored = store(reinterpret_cast<const char*>(bytes), written);
        io.munmap();
        return stored;
    } catch (const Exiv2::AnyError& e) {
        error = e.what();
    } catch (const std::exception& e) {
        error = e.what();
    }
    return false;
}

}  // namespace lum::tagwriter
