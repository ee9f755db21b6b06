// The catalogue file: reading its fixed slots into the in-memory catalogue and the folder
// tables, the slot layout for writers, and the locking and atomic-write helpers they share.
#include "core/catalogue.h"

#include <malloc.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <string_view>
#include <system_error>

#include "core/config.h"
#include "core/log.h"
#include "core/text.h"

namespace lum {

CArrayEx<std::string> CatalogueRecords;
CMapEx<std::string, int> FolderCounts;
CArrayEx<std::string> FolderList;
CMapEx<std::string, std::vector<int>> FolderRecords;
std::shared_mutex CatalogueLock;

namespace {

// Folder counts for the records: each record counts in its own folder, and every folder
// between it and the image folder is present, with 0 when it holds no record directly.
void CountFolders(const CArrayEx<std::string>& records, std::string_view imageFolder,
                  CMapEx<std::string, int>& counts) {
    for (const std::string& record : records) {
        const size_t bar = record.find('|');
        const std::string_view path =
            std::string_view(record).substr(0, bar == std::string::npos ? record.size() : bar);
        const std::string folder = UpToLast(path, '/');
        auto [entry, added] = counts.try_emplace(folder, 0);
        ++entry->second;
        if (!added) continue;
        std::string current = folder;
        while (current.size() > imageFolder.size()) {
            current = ParentPath(current);
            counts.try_emplace(current, 0);
        }
    }
}

}  // namespace

void BlankLineBreaks(std::string& text) {
    std::replace_if(
        text.begin(), text.end(), [](char c) { return c == '\n' || c == '\r'; }, ' ');
}

bool ParseCatalogueSlots(std::string_view content, CArrayEx<std::string>& records) {
    records.clear();
    records.reserve(content.size() / kSlotSize + 1);
    VisitCatalogueSlots(content, [&](std::string_view text) {
        std::string record(text);
        BlankLineBreaks(record);
        records.push_back(std::move(record));
    });
    return content.size() % kSlotSize != 0;
}

bool ReadCatalogueSlots(const std::string& path, CArrayEx<std::string>& records,
                        bool& shortLastSlot) {
    records.clear();
    shortLastSlot = false;
    BufferedReader file;
    if (file.Open(path) != 0) return false;
    // Straight into the records, a block of slots at a time: the file is never held whole
    // beside them, so loading costs little more than the records themselves.
    struct stat st {};
    if (::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode))
        records.reserve(static_cast<size_t>(st.st_size) / kSlotSize + 1);
    std::string block(kLoadBlockSlots * kSlotSize, '\0');
    size_t total = 0;
    for (;;) {
        const size_t n = file.Read(block.data(), block.size());
        total += n;
        VisitCatalogueSlots(std::string_view(block.data(), n), [&](std::string_view text) {
            std::string& record = records.emplace_back(text);
            BlankLineBreaks(record);
        });
        if (n < block.size()) break;  // the end, or a read error that ends the input
    }
    if (file.Error() != 0) {
        records.clear();
        return false;
    }
    shortLastSlot = total % kSlotSize != 0;
    return true;
}

CMapEx<std::string, std::vector<int>> IndexFolderRecords(const CArrayEx<std::string>& records) {
    CMapEx<std::string, std::vector<int>> index;
    // Records of one folder mostly follow each other: look the folder up only when it changes.
    std::string_view lastFolder;
    std::vector<int>* last = nullptr;
    for (size_t n = 0; n < records.size(); ++n) {
        const std::string_view record = records[n];
        const std::string_view path = record.substr(0, std::min(record.find('|'), record.size()));
        const size_t slash = path.rfind('/');
        const std::string_view folder =
            slash == std::string_view::npos ? std::string_view() : path.substr(0, slash + 1);
        if (last == nullptr || folder != lastFolder) {
            last = &index[std::string(folder)];
            lastFolder = folder;
        }
        last->push_back(static_cast<int>(n));
    }
    return index;
}

namespace {

void FillFolderTables(CatalogueTables& tables, std::string_view imageFolder) {
    CountFolders(tables.records, imageFolder, tables.folderCounts);
    tables.folderList.reserve(tables.folderCounts.size());
    for (const auto& entry : tables.folderCounts) tables.folderList.push_back(entry.first);
    std::sort(tables.folderList.begin(), tables.folderList.end(),
              [](const std::string& a, const std::string& b) {
                  return CompareNoCaseForSort(a, b) < 0;
              });
    tables.folderRecords = IndexFolderRecords(tables.records);
}

}  // namespace

CatalogueTables ParseCatalogue(std::string_view content, std::string_view imageFolder) {
    CatalogueTables tables;
    tables.shortLastSlot = ParseCatalogueSlots(content, tables.records);
    FillFolderTables(tables, imageFolder);
    return tables;
}

int LoadDatabase() {
    bool shortLastSlot = false;
    bool opened = false;
    {
        // Held across the read, so a slot rewrite cannot fall between reading the file and
        // publishing the records.
        std::unique_lock<std::shared_mutex> lock(CatalogueLock);
        // The old catalogue goes first, so the memory it frees serves the new one instead of
        // both being held at once (and the old one's left behind after).
        CatalogueTables tables;
        CatalogueRecords.swap(tables.records);
        FolderCounts.swap(tables.folderCounts);
        FolderList.swap(tables.folderList);
        FolderRecords.swap(tables.folderRecords);
        tables = CatalogueTables();
        opened = ReadCatalogueSlots(kDatabaseFileName, tables.records, tables.shortLastSlot);
        if (opened) FillFolderTables(tables, ImageFolder);
        shortLastSlot = tables.shortLastSlot;
        CatalogueRecords.swap(tables.records);
        FolderCounts.swap(tables.folderCounts);
        FolderList.swap(tables.folderList);
        FolderRecords.swap(tables.folderRecords);
    }
    // What the old catalogue freed and the new one did not take goes back to the system.
    ::malloc_trim(0);
    // Posted after the lock is released: the log receiver may read the catalogue.
    if (!opened) {
        LogString(std::string("Cannot open database: ") + kDatabaseFileName, LogFatal);
        return 1;
    }
    if (shortLastSlot) {
        LogString(std::string("Catalogue file ends inside a record: ") + kDatabaseFileName,
                  LogWarning);
    }
    return 0;
}

void AppendSlot(std::string& out, const std::string& record) {
    // Never more than one slot, whatever the caller hands in: a longer record would move
    // every later record off its slot.
    const size_t length = std::min(record.size(), kMaxRecordLength);
    out.append(record, 0, length);
    out.append(kMaxRecordLength - length, ' ');
    out.push_back('\n');
}

std::string FileTimeText(const struct stat& st) {
    return std::to_string(static_cast<int32_t>(static_cast<uint32_t>(st.st_mtime)));
}

std::string FileSizeText(const struct stat& st) {
    return std::to_string(static_cast<int32_t>(static_cast<uint32_t>(st.st_size)));
}

CatalogueFileLock::CatalogueFileLock(const std::string& databasePath)
    : lock_(ResolveLinks(databasePath) + ".lock") {}

}  // namespace lum
