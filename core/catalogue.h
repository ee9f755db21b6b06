// The catalogue record and the catalogue file "database.dat": fixed 1,024-byte slots,
// slot n holding record n, so one record can be rewritten in place.
#pragma once

#include <cstdint>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <sys/stat.h>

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

// The in-memory catalogue of the server, guarded by CatalogueLock.
extern CArrayEx<std::string> CatalogueRecords;
extern CMapEx<std::string, int> FolderCounts;
extern CArrayEx<std::string> FolderList;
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

// Reads the slots of a catalogue file: record n is the text of slot n with the padding removed;
// a line feed or carriage return inside a slot reads as a blank, so it cannot shift later
// records. Sets shortLastSlot when the file ends inside a slot (that slot is still read).
// Returns false when the file cannot be opened or read. The file is read, not mapped, so
// another program that truncates it meanwhile only shortens what is read.
bool ReadCatalogueSlots(const std::string& path, CArrayEx<std::string>& records,
                        bool& shortLastSlot);

// What a catalogue file gives: its records, the folder counts (every folder between a record
// and imageFolder present, 0 when it holds no record directly) and the folders sorted without
// regard to case.
struct CatalogueTables {
    CArrayEx<std::string> records;
    CMapEx<std::string, int> folderCounts;
    CArrayEx<std::string> folderList;
    bool shortLastSlot = false;  // the content ends inside a slot
};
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
