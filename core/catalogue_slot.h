// The in-place rewrite of one catalogue record: in memory and in its 1,024-byte slot of
// "database.dat", so a tag edit shows at once without a rescan.
#pragma once

#include <string>

#include "core/catalogue.h"

namespace lum {

enum class SlotRewrite {
    kWritten,     // memory and slot hold the new record
    kNotFound,    // no record (in memory, or in the file on disk) has the path any more
    kTooLong,     // the record does not fit a slot; nothing changed
    kOpenFailed,  // the file could not be opened: the record is replaced in memory only
    kWriteFailed, // the slot could not be written (memory unchanged) or synced
};

// Replaces the record of the image at path, found as record hint when the caller looked, by
// record. Holds CatalogueFileLock (the scan's writer takes it too) and, for the check and the
// write, CatalogueLock. The slot written is the one of the file on disk that holds path: slot
// hint when it still does, else the first slot with that path. One pwrite of the whole slot,
// then fdatasync, so a reader never sees a torn slot and a crash keeps the old or new one.
SlotRewrite RewriteCatalogueRecord(const std::string& path, int hint, const std::string& record,
                                   const std::string& databasePath = kDatabaseFileName);

// The path (field 0) of a record or a slot's text.
std::string_view RecordPath(std::string_view record);

}  // namespace lum
