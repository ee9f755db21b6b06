// The slot rewrite. The file lock comes first and CatalogueLock second: a reload holds
// CatalogueLock while it reads the file, and nothing in this program holds CatalogueLock while
// it waits for the file lock, so the order cannot deadlock and page requests never wait on
// the scan's write.
#include "core/catalogue_slot.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <mutex>
#include <shared_mutex>

namespace lum {

namespace {

// The slot of path in the open file: hint when its text starts with path and '|', else the
// first such slot; -1 when none.
long FindSlot(int fd, const std::string& path, int hint) {
    char slot[kSlotSize];
    auto holds = [&](long number) {
        const ssize_t n = ::pread(fd, slot, kSlotSize, static_cast<off_t>(number) * kSlotSize);
        return n > static_cast<ssize_t>(path.size()) &&
               std::string_view(slot, path.size()) == path && slot[path.size()] == '|';
    };
    if (hint >= 0 && holds(hint)) return hint;
    for (long number = 0;; ++number) {
        const ssize_t n = ::pread(fd, slot, kSlotSize, static_cast<off_t>(number) * kSlotSize);
        if (n <= 0) return -1;
        if (n > static_cast<ssize_t>(path.size()) &&
            std::string_view(slot, path.size()) == path && slot[path.size()] == '|') {
            return number;
        }
    }
}

}  // namespace

std::string_view RecordPath(std::string_view record) {
    return record.substr(0, record.find('|'));
}

SlotRewrite RewriteCatalogueRecord(const std::string& path, int hint, const std::string& record,
                                   const std::string& databasePath) {
    if (record.size() > kMaxRecordLength) return SlotRewrite::kTooLong;
    std::string slot;
    slot.reserve(kSlotSize);
    AppendSlot(slot, record);

    CatalogueFileLock fileLock(databasePath);
    int fd = -1;
    {
        std::unique_lock<std::shared_mutex> lock(CatalogueLock);
        long n = hint;
        if (n < 0 || static_cast<size_t>(n) >= CatalogueRecords.size() ||
            RecordPath(CatalogueRecords[n]) != path) {
            n = -1;
            for (size_t i = 0; i < CatalogueRecords.size(); ++i) {
                if (RecordPath(CatalogueRecords[i]) == path) {
                    n = static_cast<long>(i);
                    break;
                }
            }
            if (n < 0) return SlotRewrite::kNotFound;
        }
        fd = ::open(databasePath.c_str(), O_RDWR | O_CLOEXEC);
        if (fd < 0) {
            CatalogueRecords[n] = record;
            return SlotRewrite::kOpenFailed;
        }
        // The file may have been rewritten by a scan since the catalogue was loaded.
        const long onDisk = FindSlot(fd, path, static_cast<int>(n));
        if (onDisk < 0) {
            ::close(fd);
            return SlotRewrite::kNotFound;
        }
        const off_t at = static_cast<off_t>(onDisk) * kSlotSize;
        char old[kSlotSize];
        const ssize_t oldSize = ::pread(fd, old, kSlotSize, at);
        ssize_t written;
        do {
            written = ::pwrite(fd, slot.data(), slot.size(), at);
        } while (written < 0 && errno == EINTR);
        if (written != static_cast<ssize_t>(slot.size())) {
            // A short write (a full disk) would leave half a record: put the old one back.
            if (written > 0 && oldSize > 0) (void)::pwrite(fd, old, static_cast<size_t>(oldSize), at);
            ::close(fd);
            return SlotRewrite::kWriteFailed;
        }
        CatalogueRecords[n] = record;
    }
    // Synced outside CatalogueLock, still under the file lock: pages need not wait for the disk.
    const bool synced = ::fdatasync(fd) == 0;
    ::close(fd);
    return synced ? SlotRewrite::kWritten : SlotRewrite::kWriteFailed;
}

}  // namespace lum
