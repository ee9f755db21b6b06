// The catalogue record and the catalogue file "database.dat": fixed 1,024-byte slots,
// slot n holding record n, so one record can be rewritten in place.
#pragma once

#include <cstdint>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <sys/stat.h>
#include <vector>

#include "core/collections.h"
#include "core/text.h"
#include "platform/file.h"

namespace lum {

inline constexpr const char* kDatabaseFileName = "database.dat";
inline constexpr size_t kSlotSize = 1024;
inline constexpr size_t kMaxRecordLength = kSlotSize - 1;  // the slot ends with a line feed
inline constexpr int kFieldCount = 48;

// Field numbers of a catalogue record.
enum CatalogueField : int {
    FieldPathname = 0,
    FieldFileTime = 1,
    FieldFileSize = 2,
    FieldImageSize = 3,
    FieldTitle = 4,
    FieldKeywords = 5,
    FieldRanking = 6,
    FieldCity = 7,
    FieldState = 8,
    FieldCountry = 9,
    FieldCopyright = 10,
    FieldOrientation = 35,
    FieldGpsVersion = 38,
    FieldGpsLatitudeRef = 39,
    FieldGpsLatitude = 40,
    FieldGpsLongitudeRef = 41,
    FieldGpsLongitude = 42,
    FieldGpsMapDatum = 47,
};

// The one table of the record's fields: number, search name (fields 0 to 37 are searchable)
// and the metadata key the scan reads the field from ("xxxx." keys come from the file itself).
struct CatalogueFieldInfo {
    int number;
    const char* searchName;
    const char* metadataKey;
};
inline constexpr CatalogueFieldInfo kCatalogueFields[kFieldCount] = {
    {0, "Pathname", "xxxx.Pathname"},
    {1, "DTM", "xxxx.FileDTM"},
    {2, "File Size", "xxxx.FileSize"},
    {3, "Image Size", "xxxx.ImageSize"},
    {4, "Title", "Iptc.Application2.Headline"},
    {5, "Keywords", "Iptc.Application2.Keywords"},
    {6, "Ranking", "Iptc.Application2.Urgency"},
    {7, "City", "Iptc.Application2.City"},
    {8, "State", "Iptc.Application2.ProvinceState"},
    {9, "Country", "Iptc.Application2.CountryName"},
    {10, "Copyright", "Iptc.Application2.Copyright"},
    {11, "Camera Make", "Exiv2::make"},
    {12, "Camera Model", "Exiv2::model"},
    {13, "Camera Serial", "Exiv2::serialNumber"},
    {14, "Lens", "Exiv2::lensName"},
    {15, "Date/Time Original", "Exif.Photo.DateTimeOriginal"},
    {16, "ISO", "Exiv2::isoSpeed"},
    {17, "Shutter Speed", "Exiv2::exposureTime"},
    {18, "Aperture", "Exiv2::fNumber"},
    {19, "Exposure Bias", "Exif.Photo.ExposureBiasValue"},
    {20, "Focal Length", "Exiv2::focalLength"},
    {21, "Subject Distance", "Exiv2::subjectDistance"},
    {22, "Focus Point", "Exiv2::afPoint"},
    {23, "Flash", "Exif.Photo.Flash"},
    {24, "Flash Bias", "Exiv2::flashBias"},
    {25, "Exposure Mode", "Exiv2::exposureMode"},
    {26, "Metering Mode", "Exiv2::meteringMode"},
    {27, "Scene Mode", "Exiv2::sceneMode"},
    {28, "Capture Type", "Exiv2::sceneCaptureType"},
    {29, "Macro Mode", "Exiv2::macroMode"},
    {30, "Image Quality", "Exiv2::imageQuality"},
    {31, "Saturation", "Exiv2::saturation"},
    {32, "Sharpness", "Exiv2::sharpness"},
    {33, "Contrast", "Exiv2::contrast"},
    {34, "White Balance", "Exiv2::whiteBalance"},
    {35, "Orientation", "Exiv2::orientation"},
    {36, "Vibration Reduction", "Exif.NikonSi02xx.VibrationReduction"},
    {37, "Color Balance", "Exif.NikonCb2b.WB_RGGBLevels"},
    {38, "", "Exif.GPSInfo.GPSVersionID"},
    {39, "", "Exif.GPSInfo.GPSLatitudeRef"},
    {40, "", "Exif.GPSInfo.GPSLatitude"},
    {41, "", "Exif.GPSInfo.GPSLongitudeRef"},
    {42, "", "Exif.GPSInfo.GPSLongitude"},
    {43, "", "Exif.GPSInfo.GPSAltitudeRef"},
    {44, "", "Exif.GPSInfo.GPSAltitude"},
    {45, "", "Exif.GPSInfo.GPSImgDirectionRef"},
    {46, "", "Exif.GPSInfo.GPSImgDirection"},
    {47, "", "Exif.GPSInfo.GPSMapDatum"},
};
inline constexpr int kSearchFieldCount = 38;

// The field a metadata key fills, or -1; usable at compile time.
constexpr int FieldOfMetadataKey(std::string_view key) {
    for (const CatalogueFieldInfo& field : kCatalogueFields)
        if (key == field.metadataKey) return field.number;
    return -1;
}

namespace field_checks {
constexpr bool Same(const char* a, const char* b) { return std::string_view(a) == b; }
constexpr bool NumbersInOrder() {
    for (int i = 0; i < kFieldCount; ++i)
        if (kCatalogueFields[i].number != i) return false;
    return true;
}
constexpr bool SearchNamesFirst() {
    for (int i = 0; i < kFieldCount; ++i)
        if ((kCatalogueFields[i].searchName[0] != '\0') != (i < kSearchFieldCount)) return false;
    return true;
}
static_assert(NumbersInOrder());
static_assert(SearchNamesFirst());
// The named fields are the ones the table says they are.
static_assert(Same(kCatalogueFields[FieldPathname].metadataKey, "xxxx.Pathname"));
static_assert(Same(kCatalogueFields[FieldFileTime].metadataKey, "xxxx.FileDTM"));
static_assert(Same(kCatalogueFields[FieldFileSize].metadataKey, "xxxx.FileSize"));
static_assert(Same(kCatalogueFields[FieldImageSize].metadataKey, "xxxx.ImageSize"));
static_assert(Same(kCatalogueFields[FieldTitle].metadataKey, "Iptc.Application2.Headline"));
static_assert(Same(kCatalogueFields[FieldKeywords].metadataKey, "Iptc.Application2.Keywords"));
static_assert(Same(kCatalogueFields[FieldRanking].metadataKey, "Iptc.Application2.Urgency"));
static_assert(Same(kCatalogueFields[FieldCity].metadataKey, "Iptc.Application2.City"));
static_assert(Same(kCatalogueFields[FieldState].metadataKey, "Iptc.Application2.ProvinceState"));
static_assert(Same(kCatalogueFields[FieldCountry].metadataKey, "Iptc.Application2.CountryName"));
static_assert(Same(kCatalogueFields[FieldCopyright].metadataKey, "Iptc.Application2.Copyright"));
static_assert(Same(kCatalogueFields[FieldOrientation].metadataKey, "Exiv2::orientation"));
static_assert(Same(kCatalogueFields[FieldGpsVersion].metadataKey, "Exif.GPSInfo.GPSVersionID"));
static_assert(Same(kCatalogueFields[FieldGpsLatitudeRef].metadataKey, "Exif.GPSInfo.GPSLatitudeRef"));
static_assert(Same(kCatalogueFields[FieldGpsLatitude].metadataKey, "Exif.GPSInfo.GPSLatitude"));
static_assert(Same(kCatalogueFields[FieldGpsLongitudeRef].metadataKey, "Exif.GPSInfo.GPSLongitudeRef"));
static_assert(Same(kCatalogueFields[FieldGpsLongitude].metadataKey, "Exif.GPSInfo.GPSLongitude"));
static_assert(Same(kCatalogueFields[FieldGpsMapDatum].metadataKey, "Exif.GPSInfo.GPSMapDatum"));
static_assert(Same(kCatalogueFields[FieldPathname].searchName, "Pathname"));
static_assert(Same(kCatalogueFields[FieldKeywords].searchName, "Keywords"));
static_assert(Same(kCatalogueFields[FieldOrientation].searchName, "Orientation"));
}  // namespace field_checks

// The in-memory catalogue of the server, guarded by CatalogueLock.
extern CArrayEx<std::string> CatalogueRecords;
extern CMapEx<std::string, int> FolderCounts;
extern CArrayEx<std::string> FolderList;
// The numbers of the records lying directly in each folder (the folder a record's path names
// up to its last '/'), in catalogue order; folders without records are missing.
extern CMapEx<std::string, std::vector<int>> FolderRecords;
extern std::shared_mutex CatalogueLock;

// Calls visit(record) for every slot of catalogue file content, in order: the slot's text
// with its padding (trailing white space) removed. Line breaks inside stay for the caller.
template <class Visit>
void VisitCatalogueSlots(std::string_view content, Visit&& visit) {
    for (size_t at = 0; at < content.size(); at += kSlotSize) {
        std::string_view slot = content.substr(at, kSlotSize);
        size_t end = slot.size();
        if (end > 0 && slot[end - 1] == '\n') --end;
        // The padding is mostly blanks: skip them eight at a time.
        while (end >= 8 && slot.substr(end - 8, 8) == "        ") end -= 8;
        while (end > 0 && IsSpaceByte(slot[end - 1])) --end;
        visit(slot.substr(0, end));
    }
}

// A line feed or carriage return inside a slot reads as a blank: the slot, not the line, is
// the unit, so record n stays slot n.
void BlankLineBreaks(std::string& text);

// Splits catalogue file content into its records as ReadCatalogueSlots does; returns true
// when the content ends inside a slot.
bool ParseCatalogueSlots(std::string_view content, CArrayEx<std::string>& records);

// Slots read at a time when a catalogue file is loaded.
inline constexpr size_t kLoadBlockSlots = 256;

// Reads the slots of a catalogue file: record n is the text of slot n with the padding removed;
// a line feed or carriage return inside a slot reads as a blank, so it cannot shift later
// records. Sets shortLastSlot when the file ends inside a slot (that slot is still read).
// Returns false when the file cannot be opened or read. The file is read in blocks, not whole
// and not mapped: the peak stays near the records' own size, and another program that
// truncates it meanwhile only shortens what is read.
bool ReadCatalogueSlots(const std::string& path, CArrayEx<std::string>& records,
                        bool& shortLastSlot);

// What a catalogue file gives: its records, the folder counts (every folder between a record
// and imageFolder present, 0 when it holds no record directly) and the folders sorted without
// regard to case.
struct CatalogueTables {
    CArrayEx<std::string> records;
    CMapEx<std::string, int> folderCounts;
    CArrayEx<std::string> folderList;
    CMapEx<std::string, std::vector<int>> folderRecords;
    bool shortLastSlot = false;  // the content ends inside a slot
};
// The records of each folder as FolderRecords keeps them.
CMapEx<std::string, std::vector<int>> IndexFolderRecords(const CArrayEx<std::string>& records);
// Pure: safe on any input.
CatalogueTables ParseCatalogue(std::string_view content, std::string_view imageFolder);

// Reads "database.dat" and installs what ParseCatalogue gives. 0 when read, 1 when it could
// not be opened or read, a folder of that name included (records, folder counts and folder
// list are then all empty).
int LoadDatabase();

// The record line padded into its slot: the text, blanks up to 1,023 bytes, a line feed.
// The caller keeps the text within kMaxRecordLength.
void AppendSlot(std::string& out, const std::string& record);

// File-time and file-size texts of a record: "%d" of the low 32 bits of st_mtime and st_size.
std::string FileTimeText(const struct stat& st);
std::string FileSizeText(const struct stat& st);

// Exclusive lock shared by every writer of "database.dat" (the scan's whole-file rewrite and
// the server's slot rewrite). Held on a lock file beside the catalogue (beside its target when
// it is a symbolic link), so the rename of a new catalogue never leaves a writer locking a
// stale file. Blocks until granted.
class CatalogueFileLock {
public:
    explicit CatalogueFileLock(const std::string& databasePath = kDatabaseFileName);
    bool Held() const { return lock_.Held(); }

private:
    FileLock lock_;
};

}  // namespace lum
