// The catalogue file: reading its fixed slots into the in-memory catalogue and the folder
// tables, the slot layout for writers, and the locking and atomic-write helpers they share.
#include "core/catalogue.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <memory>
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
std::shared_mutex CatalogueLock;

namespace {

std::string ErrorText(int error) {
    return std::error_code(error, std::generic_category()).message();
}

// Folder counts for the records: each record counts in its own folder, and every folder
// between it and the image folder is present, with 0 when it holds no record directly.
void CountFolders(const CArrayEx<std::string>& records, CMapEx<std::string, int>& counts) {
    for (const std::string& record : records) {
        const size_t bar = record.find('|');
        const std::string_view path =
            std::string_view(record).substr(0, bar == std::string::npos ? record.size() : bar);
        const std::string folder = UpToLast(path, '/');
        auto [entry, added] = counts.try_emplace(folder, 0);
        ++entry->second;
        if (!added) continue;
        std::string current = folder;
        while (current.size() > ImageFolder.size()) {
            current = ParentPath(current);
            counts.try_emplace(current, 0);
        }
    }
}

}  // namespace

MappedFile::~MappedFile() { Close(); }

void MappedFile::Close() {
    if (data_ != nullptr) ::munmap(data_, size_);
    data_ = nullptr;
    size_ = 0;
}

bool MappedFile::Open(const std::string& path) {
    Close();
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return false;
    struct stat st;
    bool ok = ::fstat(fd, &st) == 0;
    if (ok && st.st_size > 0) {
        void* map = ::mmap(nullptr, static_cast<size_t>(st.st_size), PROT_READ,
                           MAP_PRIVATE | MAP_POPULATE, fd, 0);
        if (map == MAP_FAILED) {
            ok = false;
        } else {
            data_ = static_cast<char*>(map);
            size_ = static_cast<size_t>(st.st_size);
        }
    }
    ::close(fd);
    return ok;
}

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
    MappedFile file;
    if (!file.Open(path)) return false;
    shortLastSlot = ParseCatalogueSlots(file.View(), records);
    return true;
}

int LoadDatabase() {
    bool shortLastSlot = false;
    bool opened = false;
    {
        // Held across the read, so a slot rewrite cannot fall between reading the file and
        // publishing the records.
        std::unique_lock<std::shared_mutex> lock(CatalogueLock);
        opened = ReadCatalogueSlots(kDatabaseFileName, CatalogueRecords, shortLastSlot);
        FolderCounts.clear();
        FolderList.clear();
        if (opened) {
            CountFolders(CatalogueRecords, FolderCounts);
            FolderList.reserve(FolderCounts.size());
            for (const auto& entry : FolderCounts) FolderList.push_back(entry.first);
            std::sort(FolderList.begin(), FolderList.end(),
                      [](const std::string& a, const std::string& b) {
                          return CompareNoCaseForSort(a, b) < 0;
                      });
        }
    }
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

CatalogueFileLock::CatalogueFileLock(const std::string& databasePath) {
    fd_ = ::open((databasePath + ".lock").c_str(), O_RDONLY | O_CREAT | O_CLOEXEC, 0644);
    if (fd_ < 0) return;
    while (::flock(fd_, LOCK_EX) != 0) {
        if (errno == EINTR) continue;
        ::close(fd_);
        fd_ = -1;
        return;
    }
}

CatalogueFileLock::~CatalogueFileLock() {
    if (fd_ >= 0) ::close(fd_);  // closing releases the lock
}

bool WriteFileAtomically(const std::string& path, const std::string& content,
                         std::string& errorText) {
    // The pid and a counter keep concurrent writers, in this process or another, apart;
    // O_EXCL never reuses a leftover from a crashed run.
    static std::atomic<unsigned> counter{0};
    std::string temp;
    int fd = -1;
    for (int attempt = 0; attempt < 100 && fd < 0; ++attempt) {
        temp = path + ".tmp." + std::to_string(::getpid()) + "." + std::to_string(counter++);
        fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
        if (fd < 0 && errno != EEXIST) break;
    }
    if (fd < 0) {
        errorText = ErrorText(errno);
        return false;
    }

    int error = 0;
    const char* data = content.data();
    size_t left = content.size();
    while (left > 0) {
        const ssize_t written = ::write(fd, data, left);
        if (written < 0) {
            if (errno == EINTR) continue;
            error = errno;
            break;
        }
        if (written == 0) {
            error = EIO;
            break;
        }
        data += written;
        left -= static_cast<size_t>(written);
    }
    if (error == 0 && ::fsync(fd) != 0) error = errno;
    if (::close(fd) != 0 && error == 0) error = errno;
    if (error == 0 && ::rename(temp.c_str(), path.c_str()) != 0) error = errno;
    if (error != 0) {
        ::unlink(temp.c_str());
        errorText = ErrorText(error);
        return false;
    }
    return true;
}

}  // namespace lum
