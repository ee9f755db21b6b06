#include "tagwriter/exiv2_tags.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <deque>
#include <exception>
#include <exiv2/exiv2.hpp>
#include <iterator>
#include <map>
#include <stdexcept>
#include <tuple>

#include "core/text.h"
#include "tagwriter/exif_edit.h"
#include "tagwriter/iptc_block.h"
#include "tagwriter/iptc_digest.h"
#include "tagwriter/metadata_blocks.h"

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
// The XMP counterparts of the IPTC items, written only where the image has them already.
constexpr const char* kXmpHeadline = "Xmp.photoshop.Headline";
constexpr const char* kXmpSubject = "Xmp.dc.subject";
constexpr const char* kXmpUrgency = "Xmp.photoshop.Urgency";
constexpr const char* kXmpCity = "Xmp.photoshop.City";
constexpr const char* kXmpState = "Xmp.photoshop.State";
constexpr const char* kXmpCountry = "Xmp.photoshop.Country";
constexpr const char* kXmpRights = "Xmp.dc.rights";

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

bool HasXmp(const Exiv2::XmpData& xmp, const char* key) {
    return xmp.findKey(Exiv2::XmpKey(key)) != xmp.end();
}

void EraseXmp(Exiv2::XmpData& xmp, const char* key) {
    for (auto it = xmp.begin(); it != xmp.end();) {
        it = it->key() == key ? xmp.erase(it) : it + 1;
    }
}

// The counterpart of an item, when the image has it: replaced, or removed with the item.
void SetXmp(Exiv2::XmpData& xmp, const char* key, Exiv2::TypeId type,
            const std::optional<std::string>& text) {
    if (!text || !HasXmp(xmp, key)) return;
    EraseXmp(xmp, key);
    if (text->empty()) return;
    auto value = Exiv2::Value::create(type);
    // A language alternative without a language is the default one.
    value->read(type == Exiv2::langAlt ? "lang=x-default " + *text : *text);
    xmp.add(Exiv2::XmpKey(key), value.get());
}

// The keywords of a line: every non-empty comma-separated piece.
std::vector<std::string> Keywords(const std::string& text) {
    std::vector<std::string> keywords;
    size_t start = 0;
    for (;;) {
        const size_t comma = text.find(',', start);
        std::string piece = text.substr(start, comma - start);
        if (!piece.empty()) keywords.push_back(std::move(piece));
        if (comma == std::string::npos) break;
        start = comma + 1;
    }
    return keywords;
}

// Makes every IPTC text UTF-8 before UTF-8 is declared: texts of a declared Latin-1 all,
// texts under no declaration when they are not UTF-8 already (mostly Latin-1 then).
void ConvertTextsToUtf8(Exiv2::IptcData& iptc, IptcCharacterSet set) {
    for (Exiv2::Iptcdatum& entry : iptc) {
        if (entry.record() != Exiv2::IptcDataSets::application2 ||
            entry.typeId() != Exiv2::string)
            continue;
        const std::string text = entry.toString();
        const std::string converted = IptcTextToUtf8(text, set);
        if (converted != text) entry.setValue(converted);
    }
}

// What the edit may change, as comparable text: every IPTC and XMP entry and the Exif
// entries that lines set, ordered by key (entries of one key keep their order).
std::vector<std::string> EditableState(const Exiv2::IptcData& iptc, const Exiv2::XmpData& xmp,
                                       const Exiv2::ExifData& exif) {
    std::vector<std::string> state;
    for (const Exiv2::Iptcdatum& entry : iptc)
        state.push_back(entry.key() + '\0' + entry.toString());
    for (const Exiv2::Xmpdatum& entry : xmp)
        state.push_back(entry.key() + '\0' + entry.toString());
    for (const Exiv2::Exifdatum& entry : exif) {
        if (entry.key() == kExifCopyright || entry.groupName() == "GPSInfo")
            state.push_back(entry.key() + '\0' + std::to_string(entry.typeId()) + '\0' +
                            entry.toString());
    }
    std::stable_sort(state.begin(), state.end(), [](const std::string& a, const std::string& b) {
        return a.compare(0, a.find('\0'), b, 0, b.find('\0')) < 0;
    });
    return state;
}

// How many entries of each key an image's Exif data (maker notes included) holds.
std::map<std::string, long> CountExifKeys(const Exiv2::ExifData& exif) {
    std::map<std::string, long> counts;
    for (const Exiv2::Exifdatum& entry : exif) ++counts[entry.key()];
    return counts;
}

// Exiv2's complaints while it reads an image: anything it could not read it would not write
// back either. Collected only while a Complaints object lives (the run is single-threaded).
std::vector<std::string>* complaints = nullptr;

void CollectComplaint(int level, const char* text) {
    if (complaints == nullptr || level < Exiv2::LogMsg::error || text == nullptr) return;
    std::string line = text;
    while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.pop_back();
    complaints->push_back(line);
}

class Complaints {
public:
    Complaints() {
        complaints = &list_;
        Exiv2::LogMsg::setHandler(CollectComplaint);
        Exiv2::LogMsg::setLevel(Exiv2::LogMsg::error);
    }
    ~Complaints() {
        Exiv2::LogMsg::setLevel(Exiv2::LogMsg::mute);
        complaints = nullptr;
    }
    Complaints(const Complaints&) = delete;
    Complaints& operator=(const Complaints&) = delete;
    const std::vector<std::string>& List() const { return list_; }

private:
    std::vector<std::string> list_;
};

// Whether the edit sets or removes the Exif entry of key: the copyright, or the GPS tags and
// the pointer to them, which goes with the last of them.
bool EditTargets(const std::string& key, const TagEdit& edit) {
    if (key == kExifCopyright) return edit.copyright.has_value();
    return (key.starts_with("Exif.GPSInfo.") || key == "Exif.Image.GPSTag") &&
           edit.gps != GpsAction::Keep;
}

// What went missing from the written image: every Exif and maker-note entry of the original
// that the edit did not mean to remove must still be there. Empty when nothing.
std::string LostEntries(const std::map<std::string, long>& before,
                        const std::map<std::string, long>& after, const TagEdit& edit) {
    std::string lost;
    int missing = 0;
    for (const auto& [key, count] : before) {
        if (EditTargets(key, edit)) continue;
        const auto found = after.find(key);
        const long kept = found == after.end() ? 0 : found->second;
        if (kept >= count) continue;
        missing += static_cast<int>(count - kept);
        if (lost.size() < 200) lost += (lost.empty() ? "" : ", ") + key;
    }
    if (missing == 0) return std::string();
    return "writing would lose " + std::to_string(missing) + " Exif or maker-note entries (" +
           lost + ")";
}

// A maker note's offsets count from a base that each camera sets its own way, and readers
// guess it from where the note lies; Exiv2 can even read a note at the wrong base without a
// complaint and write it back garbled. So a note is kept only when its bytes stay where
// they were, relative to the TIFF header.
struct KeptMakerNote {
    bool checkable = true;  // the original's Exif block could be followed
    bool found = false;
    size_t offset = 0;
    std::string bytes;
};

KeptMakerNote CopyMakerNote(std::string_view file, const Exiv2::ExifData& exif) {
    KeptMakerNote kept;
    MakerNote note;
    const std::string_view tiff = ExifTiffBlock(file);
    if (tiff.empty()) {
        // A format whose Exif block is not plain bytes (PNG): a maker note there cannot be
        // compared, so it is taken as one that may not survive.
        kept.found = exif.findKey(Exiv2::ExifKey("Exif.Photo.MakerNote")) != exif.end() ||
                     exif.findKey(Exiv2::ExifKey("Exif.MakerNote.Offset")) != exif.end();
        kept.checkable = !kept.found;
        return kept;
    }
    if (!FindMakerNote(tiff, note)) {
        kept.checkable = false;
        return kept;
    }
    kept.found = note.found;
    kept.offset = note.offset;
    kept.bytes.assign(note.bytes);
    return kept;
}

// Empty when the written file holds the maker note as the original did, else why not.
std::string MovedMakerNote(const KeptMakerNote& before, std::string_view written) {
    constexpr const char* kMoved =
        "writing the Exif block would move or change the camera's maker note, which other "
        "programs would then misread";
    if (!before.checkable) return "the Exif block cannot be followed, so its maker note could not be kept";
    if (!before.found) return std::string();
    MakerNote after;
    if (!FindMakerNote(ExifTiffBlock(written), after) || !after.found ||
        after.offset != before.offset || after.bytes != before.bytes)
        return kMoved;
    return std::string();
}

// Every Exif entry (maker notes included) but those the edit targets, as comparable text.
std::vector<std::string> UntargetedExif(const Exiv2::ExifData& exif, const TagEdit& edit) {
    std::vector<std::string> entries;
    for (const Exiv2::Exifdatum& entry : exif) {
        const std::string key = entry.key();
        if (EditTargets(key, edit)) continue;
        // The GPS directory an earlier edit wrote is written again with the next one, so
        // only where it lies may change.
        if (key == "Exif.Image.GPSTag") {
            entries.push_back(key);
            continue;
        }
        entries.push_back(key + '\0' + std::to_string(entry.typeId()) + '\0' + entry.toString());
    }
    std::sort(entries.begin(), entries.end());
    return entries;
}

// Reads the written file back as Exiv2 sees it: what the edit may change holds what was meant,
// no Exif or maker-note entry went missing, and with untouched, every other Exif entry reads
// as it did. Empty when so, else what is wrong.
std::string ReadBack(std::string_view written, bool jpeg, bool exifRead,
                     const std::map<std::string, long>& exifKeys,
                     const std::vector<std::string>& meant, const TagEdit& edit,
                     const std::vector<std::string>* untouched) {
    // A JPEG is read as it was before the write: its metadata segments, the Exif only
    // where the edit read it.
    std::string stub;
    if (jpeg && !JpegMetadataOnly(written, exifRead, stub))
        return "the written image cannot be read back";
    const std::string_view read = jpeg ? std::string_view(stub) : written;
    auto image = Exiv2::ImageFactory::open(reinterpret_cast<const Exiv2::byte*>(read.data()),
                                           static_cast<long>(read.size()));
    if (!image.get()) return "the written image cannot be read back";
    image->readMetadata();
    if (EditableState(image->iptcData(), image->xmpData(), image->exifData()) != meant)
        return "the written image does not read back as meant";
    if (untouched && UntargetedExif(image->exifData(), edit) != *untouched)
        return "writing would change Exif entries the edit does not set";
    return LostEntries(exifKeys, CountExifKeys(image->exifData()), edit);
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

// The entries of an EditableState whose keys start with prefix.
std::vector<std::string> StatePart(const std::vector<std::string>& state, std::string_view prefix) {
    std::vector<std::string> part;
    for (const std::string& entry : state)
        if (entry.starts_with(prefix)) part.push_back(entry);
    return part;
}

void AddRequiredEntries(Exiv2::ExifData& exif) {
    const ExifTag required[] = {{"Exif.Image.XResolution", "Rational", "72/1"},
                                {"Exif.Image.YResolution", "Rational", "72/1"},
                                {"Exif.Image.ResolutionUnit", "Short", "2"},
                                {"Exif.Image.YCbCrPositioning", "Short", "1"}};
    for (const ExifTag& tag : required)
        if (exif.findKey(Exiv2::ExifKey(tag.key)) == exif.end()) SetExif(exif, tag);
}

IfdEntry ToIfdEntry(const Exiv2::Exifdatum& datum, Exiv2::ByteOrder order) {
    IfdEntry entry;
    entry.tag = datum.tag();
    // Exiv2's own types beyond TIFF's (13) have no place in a block; 0 is refused there.
    entry.type = datum.typeId() <= 13 ? static_cast<uint16_t>(datum.typeId()) : 0;
    entry.count = static_cast<uint32_t>(datum.count());
    entry.value.resize(static_cast<size_t>(datum.size()));
    if (!entry.value.empty())
        datum.copy(reinterpret_cast<Exiv2::byte*>(entry.value.data()), order);
    return entry;
}

// A JPEG's Exif block with the copyright and the GPS entries as exif now holds them (each
// only when it changed) appended beside the original ones: Exiv2 would re-encode the whole
// block and move the maker note, whose offsets other readers take from where it lies.
bool AppendedExifBlock(std::string_view tiff, const Exiv2::ExifData& exif,
                       bool copyrightChanged, bool gpsChanged, std::string& block,
                       std::string& error) {
    const std::optional<bool> little = TiffLittleEndian(tiff);
    if (!little) {
        error = "the Exif block has no TIFF header";
        return false;
    }
    const Exiv2::ByteOrder order = *little ? Exiv2::littleEndian : Exiv2::bigEndian;
    ExifBlockEdit edit;
    edit.setCopyright = copyrightChanged;
    const auto copyright = exif.findKey(Exiv2::ExifKey(kExifCopyright));
    if (copyright != exif.end()) edit.copyright = ToIfdEntry(*copyright, order);
    edit.setGps = gpsChanged;
    for (const Exiv2::Exifdatum& entry : exif)
        if (entry.groupName() == "GPSInfo") edit.gps.push_back(ToIfdEntry(entry, order));
    return AppendExifEdit(tiff, edit, kMaxJpegExifBlock, block, error);
}

// Whether a text says anything: camera firmware fills an unset copyright with blanks or NULs.
bool HasText(std::string_view text) {
    return text.find_first_not_of(std::string_view(" \t\0", 3)) != std::string_view::npos;
}

// Whether the file holds a position: a latitude or a longitude in its Exif (with or without
// the version entry many cameras leave out) or in its XMP, as phone apps write it.
bool HoldsPosition(const Exiv2::ExifData& exif, const Exiv2::XmpData& xmp) {
    for (const char* key : {"Exif.GPSInfo.GPSLatitude", "Exif.GPSInfo.GPSLongitude"})
        if (exif.findKey(Exiv2::ExifKey(key)) != exif.end()) return true;
    for (const char* key : {"Xmp.exif.GPSLatitude", "Xmp.exif.GPSLongitude"})
        if (xmp.findKey(Exiv2::XmpKey(key)) != xmp.end()) return true;
    return false;
}

// Whether the file holds a copyright in any of the places readers look: IPTC, Exif or XMP.
bool HoldsCopyright(const Exiv2::IptcData& iptc, const Exiv2::ExifData& exif,
                    const Exiv2::XmpData& xmp) {
    for (const Exiv2::Iptcdatum& entry : iptc)
        if (entry.key() == kIptcCopyright && HasText(entry.toString())) return true;
    const auto exifCopyright = exif.findKey(Exiv2::ExifKey(kExifCopyright));
    if (exifCopyright != exif.end()) {
        // The photographer's and the editor's parts lie side by side, split by a NUL.
        std::string bytes(static_cast<size_t>(exifCopyright->size()), '\0');
        if (!bytes.empty())
            exifCopyright->copy(reinterpret_cast<Exiv2::byte*>(bytes.data()), Exiv2::bigEndian);
        if (HasText(bytes)) return true;
    }
    for (const Exiv2::Xmpdatum& entry : xmp) {
        if (entry.key() != kXmpRights) continue;
        if (const auto* alternatives = dynamic_cast<const Exiv2::LangAltValue*>(&entry.value())) {
            for (const auto& [language, text] : alternatives->value_)
                if (HasText(text)) return true;
        } else if (HasText(entry.toString())) {
            return true;
        }
    }
    return false;
}

// Removes every XMP position property (exif:GPSLatitude, exif:GPSLongitude and the rest of
// the exif:GPS family); the rest of the packet stays.
void EraseXmpGps(Exiv2::XmpData& xmp) {
    for (auto it = xmp.begin(); it != xmp.end();) {
        it = it->key().starts_with("Xmp.exif.GPS") ? xmp.erase(it) : std::next(it);
    }
}

// The value Exiv2 reads from an IPTC dataset's bytes, as text: as its dataset's type, or as a
// string where the bytes are not one.
std::string IptcValueText(unsigned record, unsigned number, std::string_view bytes) {
    const Exiv2::byte* data = reinterpret_cast<const Exiv2::byte*>(bytes.data());
    auto value = Exiv2::Value::create(Exiv2::IptcDataSets::dataSetType(
        static_cast<uint16_t>(number), static_cast<uint16_t>(record)));
    if (value->read(data, static_cast<long>(bytes.size()), Exiv2::bigEndian) != 0) {
        value = Exiv2::Value::create(Exiv2::string);
        value->read(data, static_cast<long>(bytes.size()), Exiv2::bigEndian);
    }
    return value->toString();
}

// The IPTC block of iptc in the order Exiv2 writes it (by record, each record's datasets in
// their order), where every dataset that reads as one of the file's own old block (of the
// same numbers, each used once) keeps that one's bytes: Exiv2 re-encodes a time without a
// zone with "+0000", which readers then take for UTC. False when the old block's datasets
// cannot be told apart; Exiv2's own block then stands.
bool KeptIptcBlock(const IptcBlock& old, const Exiv2::IptcData& iptc, std::string& block) {
    std::vector<IptcDataset> datasets;
    if (old.found && !ReadIptcDatasets(old.bytes, datasets)) return false;
    // The old datasets by numbers and value, each list in block order.
    std::map<std::tuple<unsigned, unsigned, std::string>, std::deque<std::string_view>> oldBytes;
    for (const IptcDataset& dataset : datasets)
        oldBytes[{dataset.record, dataset.number,
                  IptcValueText(dataset.record, dataset.number, dataset.value)}]
            .push_back(dataset.bytes);
    std::vector<const Exiv2::Iptcdatum*> ordered;
    for (const Exiv2::Iptcdatum& entry : iptc) ordered.push_back(&entry);
    std::stable_sort(ordered.begin(), ordered.end(),
                     [](const Exiv2::Iptcdatum* a, const Exiv2::Iptcdatum* b) {
                         return a->record() < b->record();
                     });
    block.clear();
    for (const Exiv2::Iptcdatum* entry : ordered) {
        const auto same = oldBytes.find({entry->record(), entry->tag(), entry->toString()});
        if (same != oldBytes.end() && !same->second.empty()) {
            block += same->second.front();
            same->second.pop_front();
            continue;
        }
        std::string value(static_cast<size_t>(entry->size()), '\0');
        if (!value.empty())
            entry->copy(reinterpret_cast<Exiv2::byte*>(value.data()), Exiv2::bigEndian);
        AppendIptcDataset(block, entry->record(), entry->tag(), value);
    }
    return true;
}

}  // namespace

void InitialiseExiv2() {
    Exiv2::LogMsg::setLevel(Exiv2::LogMsg::mute);
    Exiv2::XmpParser::initialize();
}

Rewrite RewriteTags(char* data, size_t size, const TagEdit& edit,
                    const std::vector<ExifTag>& gps, const StoreBytes& store, std::string& error,
                    KeptValues* kept) {
    const auto whole = [&](std::string_view head, std::string_view tail) {
        if (tail.empty()) return store(head.data(), head.size());
        std::string bytes;
        bytes.reserve(head.size() + tail.size());
        bytes.append(head).append(tail);
        return store(bytes.data(), bytes.size());
    };
    return RewriteTags(data, size, edit, gps, StorePieces(whole), error, kept);
}

Rewrite RewriteTags(char* data, size_t size, const TagEdit& asked,
                    const std::vector<ExifTag>& gps, const StorePieces& store,
                    std::string& error, KeptValues* kept) {
    if (kept) *kept = KeptValues{};
    try {
        TagEdit edit = asked;
        const std::string_view file(data, size);
        // Exiv2 works on a JPEG's metadata segments alone: it would copy the pixels twice
        // over, and an edit of IPTC and XMP items keeps the Exif segment byte for byte, so
        // Exiv2 need not read it (nor refuse the edit for a maker note it finds odd).
        const bool jpeg = file.starts_with("\xff\xd8");
        const bool exifRead = edit.copyright.has_value() || edit.gps != GpsAction::Keep;
        // The whole work is done on the metadata; the pixels, from scan on, join them only
        // in the new file.
        std::string metadata;
        std::string stub;
        size_t scan = 0;
        if (jpeg && (!JpegMetadataOnly(file, true, metadata, &scan) ||
                     (!exifRead && !JpegMetadataOnly(file, false, stub)))) {
            error = "the JPEG's segments cannot be followed";
            return Rewrite::kFailed;
        }
        if (jpeg && exifRead) stub = metadata;
        // Otherwise the image reads the caller's bytes in place and may write into them in
        // place too (TIFF values that fit where they were), so "unchanged" is decided on the
        // metadata.
        auto image = jpeg ? Exiv2::ImageFactory::open(
                                reinterpret_cast<const Exiv2::byte*>(stub.data()),
                                static_cast<long>(stub.size()))
                          : Exiv2::ImageFactory::open(reinterpret_cast<const Exiv2::byte*>(data),
                                                      static_cast<long>(size));
        if (!image.get() || (jpeg && image->imageType() != Exiv2::ImageType::jpeg)) {
            error = "not an image Exiv2 can write";
            return Rewrite::kFailed;
        }
        {
            Complaints read;
            image->readMetadata();
            if (!read.List().empty()) {
                error = "damaged metadata: " + read.List().front();
                return Rewrite::kFailed;
            }
        }
        if (jpeg && exifRead && ExifSegmentCount(file) > 1) {
            error = "the JPEG holds more than one Exif segment, and an edit of one would leave "
                    "the other's values to readers that take it";
            return Rewrite::kFailed;
        }
        Exiv2::IptcData& iptc = image->iptcData();
        Exiv2::ExifData& exif = image->exifData();
        Exiv2::XmpData& xmp = image->xmpData();
        // "Where none" asks the file: a position or a copyright it holds anywhere stays.
        if (edit.gps == GpsAction::AddWhereNone) {
            const bool held = HoldsPosition(exif, xmp);
            edit.gps = held ? GpsAction::Keep : GpsAction::Add;
            if (kept) kept->position = held;
        }
        if (edit.copyright && edit.copyrightWhereNone && HoldsCopyright(iptc, exif, xmp)) {
            edit.copyright.reset();
            if (kept) kept->copyright = true;
        }
        if (edit.Empty()) return Rewrite::kUnchanged;
        const std::vector<std::string> before = EditableState(iptc, xmp, exif);
        const std::map<std::string, long> exifKeys = CountExifKeys(exif);
        const std::vector<std::string> exifBefore = EditableState({}, {}, exif);
        const std::vector<std::string> untargeted = UntargetedExif(exif, edit);
        const KeptMakerNote makerNote = CopyMakerNote(std::string_view(data, size), exif);

        // IPTC text is ISO 646 unless the envelope says otherwise; our texts are UTF-8. A file's
        // older texts become UTF-8 too before UTF-8 is declared, so none reads garbled.
        const bool nonAscii = HasNonAscii(edit.title) || HasNonAscii(edit.keywords) ||
                              HasNonAscii(edit.urgency) || HasNonAscii(edit.city) ||
                              HasNonAscii(edit.state) || HasNonAscii(edit.country) ||
                              HasNonAscii(edit.copyright);
        const auto declaration = iptc.findKey(Exiv2::IptcKey(kCharacterSet));
        const IptcCharacterSet set = ReadIptcCharacterSet(
            declaration == iptc.end() ? std::nullopt
                                      : std::optional<std::string>(declaration->toString()));
        if (nonAscii && set == IptcCharacterSet::kOther) {
            error = "the file declares its IPTC texts in a character set other than UTF-8 or "
                    "Latin-1";
            return Rewrite::kFailed;
        }
        if (nonAscii && set != IptcCharacterSet::kUtf8) {
            ConvertTextsToUtf8(iptc, set);
            EraseIptc(iptc, kCharacterSet);
            AddIptc(iptc, kCharacterSet, kUtf8Escape);
        }

        SetIptc(iptc, kHeadline, edit.title);
        SetXmp(xmp, kXmpHeadline, Exiv2::xmpText, edit.title);
        if (edit.keywords) {
            EraseIptc(iptc, kKeywords);
            // Only real keywords: an empty entry shows as an empty tag elsewhere.
            const std::vector<std::string> keywords = Keywords(*edit.keywords);
            for (const std::string& keyword : keywords) AddIptc(iptc, kKeywords, keyword);
            if (HasXmp(xmp, kXmpSubject)) {
                EraseXmp(xmp, kXmpSubject);
                if (!keywords.empty()) {
                    auto bag = Exiv2::Value::create(Exiv2::xmpBag);
                    for (const std::string& keyword : keywords) bag->read(keyword);
                    xmp.add(Exiv2::XmpKey(kXmpSubject), bag.get());
                }
            }
        }
        SetIptc(iptc, kUrgency, edit.urgency);
        SetXmp(xmp, kXmpUrgency, Exiv2::xmpText, edit.urgency);
        SetIptc(iptc, kCity, edit.city);
        SetXmp(xmp, kXmpCity, Exiv2::xmpText, edit.city);
        SetIptc(iptc, kProvinceState, edit.state);
        SetXmp(xmp, kXmpState, Exiv2::xmpText, edit.state);
        SetIptc(iptc, kCountryName, edit.country);
        SetXmp(xmp, kXmpCountry, Exiv2::xmpText, edit.country);
        SetIptc(iptc, kIptcCopyright, edit.copyright);
        SetXmp(xmp, kXmpRights, Exiv2::langAlt, edit.copyright);
        if (edit.copyright) {
            const auto old = exif.findKey(Exiv2::ExifKey(kExifCopyright));
            if (old != exif.end()) exif.erase(old);
            if (!edit.copyright->empty()) SetExif(exif, {kExifCopyright, "Ascii", *edit.copyright});
        }
        // A replaced position keeps none of the old one's entries (its destination, area
        // name, time), which would read as part of the new one.
        if (edit.gps == GpsAction::Remove || edit.gps == GpsAction::Add)
            EraseExifGroup(exif, "GPSInfo");
        if (edit.gps == GpsAction::Add)
            for (const ExifTag& tag : gps) SetExif(exif, tag);
        // A position removed or replaced leaves none behind in the XMP either.
        if (edit.gps == GpsAction::Remove || edit.gps == GpsAction::Add) EraseXmpGps(xmp);
        const std::vector<std::string> meant = EditableState(iptc, xmp, exif);
        if (meant == before) return Rewrite::kUnchanged;
        const std::vector<std::string> exifAfter = EditableState({}, {}, exif);
        const bool exifWritten = exifAfter != exifBefore;

        // A JPEG's metadata as the file holds it (Exiv2 wrote a stub of its own).
        const std::string_view original = jpeg ? std::string_view(metadata) : std::string_view();
        // Exiv2 re-encodes a whole Exif block it writes, moving what lies in it. A JPEG's Exif
        // edit is appended to its own block instead, every byte of it kept where it was; only
        // a JPEG without an Exif block takes the one Exiv2 writes.
        const std::string_view originalExif = jpeg ? ExifTiffBlock(original) : std::string_view();
        const bool appendExif = exifWritten && !originalExif.empty();
        // A new Exif block holds the first directory's entries a JPEG's must, as other
        // writers give it.
        if (jpeg && exifWritten && originalExif.empty()) AddRequiredEntries(exif);
        std::string appendedExif;
        const std::string copyrightKey = std::string(kExifCopyright) + '\0';
        if (appendExif &&
            !AppendedExifBlock(
                originalExif, exif,
                StatePart(exifBefore, copyrightKey) != StatePart(exifAfter, copyrightKey),
                StatePart(exifBefore, "Exif.GPSInfo.") != StatePart(exifAfter, "Exif.GPSInfo."),
                appendedExif, error))
            return Rewrite::kFailed;
        image->writeMetadata();
        Exiv2::BasicIo& io = image->io();
        const size_t written = io.size();
        const Exiv2::byte* bytes = written == 0 ? nullptr : io.mmap(false);
        if (written != 0 && bytes == nullptr) {
            error = "the written image could not be read back";
            return Rewrite::kFailed;
        }
        struct Unmap {
            Exiv2::BasicIo& io;
            ~Unmap() { io.munmap(); }
        } unmap{io};
        const std::string_view fresh(reinterpret_cast<const char*>(bytes), written);
        // A JPEG keeps byte for byte every segment whose entries the edit does not change:
        // Exiv2 re-serialises XMP its own way (a namespace URI other readers take for wrong,
        // its toolkit's name).
        std::string spliced;
        std::string withExif;
        const TakenSegments take{exifWritten && !appendExif,
                                 StatePart(before, "Xmp.") != StatePart(meant, "Xmp."),
                                 StatePart(before, "Iptc.") != StatePart(meant, "Iptc.")};
        if (jpeg && (!SpliceJpegMetadata(original, fresh, take, spliced) ||
                     (appendExif && !ReplaceJpegExif(spliced, appendedExif, withExif)))) {
            error = "the JPEG's segments cannot be followed";
            return Rewrite::kFailed;
        }
        if (appendExif) spliced = std::move(withExif);
        if (jpeg && take.photoshop && !iptc.empty()) {
            // Exiv2 re-encodes every dataset it read; the file's own bytes stay where the
            // edit did not change a dataset's value.
            std::string block;
            std::string withIptc;
            if (KeptIptcBlock(JpegIptcBlock(original), iptc, block) &&
                ReplaceJpegIptcBlock(spliced, block, withIptc))
                spliced = std::move(withIptc);
        }
        if (jpeg && take.photoshop) {
            // Exiv2 keeps a JPEG's IPTC digest as it was; readers would take the new IPTC
            // for stale beside the XMP.
            size_t digestAt = 0;
            std::array<uint8_t, 16> digest{};
            if (FindStaleIptcDigest(spliced, digestAt, digest))
                std::memcpy(spliced.data() + digestAt, digest.data(), digest.size());
        }
        const std::string_view result = jpeg ? std::string_view(spliced) : fresh;
        if (!jpeg || exifWritten) {
            error = MovedMakerNote(makerNote, result);
            if (!error.empty()) return Rewrite::kFailed;
        }
        // An appended Exif edit leaves every other entry as it was, values included.
        error = ReadBack(result, jpeg, exifRead, exifKeys, meant, edit,
                         appendExif ? &untargeted : nullptr);
        if (!error.empty()) return Rewrite::kFailed;
        if (!jpeg) return store(result, {}) ? Rewrite::kStored : Rewrite::kStoreFailed;
        // The new metadata up to the stub's scan header, then the file's own scan on.
        std::vector<JpegSegment> segments;
        size_t resultScan = 0;
        if (!JpegSegments(result, segments, resultScan)) {
            error = "the JPEG's segments cannot be followed";
            return Rewrite::kFailed;
        }
        return store(result.substr(0, resultScan), file.substr(scan)) ? Rewrite::kStored
                                                                      : Rewrite::kStoreFailed;
    } catch (const Exiv2::AnyError& e) {
        error = std::string("damaged metadata: ") + e.what();
    } catch (const std::exception& e) {
        error = std::string("damaged metadata: ") + e.what();
    }
    return Rewrite::kFailed;
}

}  // namespace lum::tagwriter
