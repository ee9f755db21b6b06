// The catalogue scan. The walk runs on the scan thread; metadata of new and changed images is
// read by a few reader threads at once, and merged back in walk order, so the records, the
// counters and the log come out as if the files had been read one after another.
#include "cataloguer/scan.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <condition_variable>
#include <cstring>
#include <ctime>
#include <deque>
#include <mutex>
#include <thread>
#include <vector>

#include "cataloguer/metadata.h"
#include "core/catalogue.h"
#include "core/config.h"
#include "core/log.h"
#include "core/status_file.h"
#include "core/text.h"

namespace lum {

std::atomic<int> ScanBusy{0};
std::atomic<int> FilesTotal{0};
std::atomic<int> RecordCount{0};
std::atomic<int> FilesScanned{0};
std::atomic<int> FilesUpdated{0};
std::atomic<int> ThumbsChecked{0};
std::atomic<int> ThumbsUpdated{0};
std::atomic<int64_t> ScanStartTime{0};

CArrayEx<std::string> FieldKeys;
CMapEx<std::string, std::string> RecordMap;
CArrayEx<std::string> ScanPaths;

namespace {

constexpr unsigned kMaxMetadataReaders = 8;

// Reads metadata on a few threads. Jobs are numbered in walk order; results are kept by number.
class MetadataReaders {
public:
    struct Result {
        std::string path;
        CArrayEx<std::string> values;
        std::string warning;
    };

    explicit MetadataReaders(const CArrayEx<std::string>& keys) : keys_(keys) {
        unsigned n = std::clamp(std::thread::hardware_concurrency(), 1u, kMaxMetadataReaders);
        for (unsigned i = 0; i < n; ++i) threads_.emplace_back([this] { Work(); });
    }
    ~MetadataReaders() { Finish(); }

    void Submit(std::string path, const struct stat& st) {
        std::lock_guard<std::mutex> lock(mutex_);
        results_.push_back(Result{std::move(path), {}, {}});
        jobs_.push_back(Job{results_.size() - 1, st});
        wake_.notify_one();
    }

    // Waits for every job; the results stay in submission order.
    std::deque<Result>& Finish() {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            closed_ = true;
        }
        wake_.notify_all();
        for (auto& t : threads_) t.join();
        threads_.clear();
        return results_;
    }

private:
    struct Job {
        size_t index;
        struct stat st;
    };

    void Work() {
        while (true) {
            Job job;
            Result* result;
            {
                std::unique_lock<std::mutex> lock(mutex_);
                wake_.wait(lock, [this] { return closed_ || !jobs_.empty(); });
                if (jobs_.empty()) return;
                job = jobs_.front();
                jobs_.pop_front();
                result = &results_[job.index];  // deque: element addresses stay valid
            }
            CArrayEx<std::string> values;
            std::string warning;
            ReadImageMetadata(result->path, job.st, keys_, values, warning);
            std::lock_guard<std::mutex> lock(mutex_);
            result->values = std::move(values);
            result->warning = std::move(warning);
        }
    }

    const CArrayEx<std::string>& keys_;
    std::mutex mutex_;
    std::condition_variable wake_;
    std::deque<Job> jobs_;
    std::deque<Result> results_;
    bool closed_ = false;
    std::vector<std::thread> threads_;
};

// A path shown in a log line: control bytes become '?', so a file name cannot forge lines.
std::string Printable(std::string text) {
    for (char& c : text)
        if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) c = '?';
    return text;
}

bool AcceptedExtension(const char* name) {
    const char* dot = std::strrchr(name, '.');
    std::string ext = ToLowerAscii(dot ? dot + 1 : name);
    return ImageExtensions.Contains(ext);
}

bool UnsafeName(const char* name) { return std::strpbrk(name, "|\r\n") != nullptr; }

// What a directory entry is, without following links.
enum class EntryKind { Folder, File, LinkedFolder, Other };

EntryKind KindOf(int dirFd, const dirent* entry, struct stat* st) {
    unsigned char type = entry->d_type;
    if (st != nullptr || type == DT_UNKNOWN) {
        struct stat local;
        struct stat* s = st ? st : &local;
        if (::fstatat(dirFd, entry->d_name, s, AT_SYMLINK_NOFOLLOW) != 0) return EntryKind::Other;
        if (S_ISDIR(s->st_mode)) return EntryKind::Folder;
        if (S_ISREG(s->st_mode)) return EntryKind::File;
        type = S_ISLNK(s->st_mode) ? DT_LNK : DT_UNKNOWN;
    }
    if (type == DT_DIR) return EntryKind::Folder;
    if (type == DT_REG) return EntryKind::File;
    if (type == DT_LNK) {
        struct stat target;
        if (::fstatat(dirFd, entry->d_name, &target, 0) == 0 && S_ISDIR(target.st_mode))
            return EntryKind::LinkedFolder;
    }
    return EntryKind::Other;
}

class FolderListing {
public:
    explicit FolderListing(const std::string& folder)
        : dir_(::opendir(folder.empty() ? "." : folder.c_str())) {}
    ~FolderListing() {
        if (dir_) ::closedir(dir_);
    }
    FolderListing(const FolderListing&) = delete;
    FolderListing& operator=(const FolderListing&) = delete;
    bool Open() const { return dir_ != nullptr; }
    int Fd() const { return ::dirfd(dir_); }
    const dirent* Next() {
        while (const dirent* e = ::readdir(dir_)) {
            if (std::strcmp(e->d_name, ".") != 0 && std::strcmp(e->d_name, "..") != 0) return e;
        }
        return nullptr;
    }

private:
    DIR* dir_;
};

int CountFiles(const std::string& folder) {
    FolderListing listing(folder);
    if (!listing.Open()) return 0;
    while (const dirent* e = listing.Next()) {
        EntryKind kind = KindOf(listing.Fd(), e, nullptr);
        if (kind == EntryKind::Folder) {
            if (!UnsafeName(e->d_name)) CountFiles(folder + e->d_name + "/");
        } else if (kind == EntryKind::File && AcceptedExtension(e->d_name) &&
                   !UnsafeName(e->d_name)) {
            ++FilesTotal;
        }
    }
    return 1;
}

bool IsUnchanged(const std::string& stored, const std::string& timeText,
                 const std::string& sizeText) {
    if (stored.empty()) return false;
    std::string rest = stored;
    if (PopField(rest) != timeText) return false;
    return PopField(rest) == sizeText;
}

int ScanFolder(const std::string& folder, MetadataReaders& readers) {
    FolderListing listing(folder);
    if (!listing.Open()) return 0;
    while (const dirent* e = listing.Next()) {
        const char* name = e->d_name;
        bool accepted = AcceptedExtension(name);
        struct stat st;
        EntryKind kind = KindOf(listing.Fd(), e, accepted ? &st : nullptr);
        std::string path = folder + name;
        if (kind == EntryKind::Folder || kind == EntryKind::LinkedFolder) {
            if (UnsafeName(name)) {
                LogString("Skipped folder whose name holds '|' or a line break: " + Printable(path),
                          LogWarning);
            } else if (kind == EntryKind::LinkedFolder) {
                LogString("Skipped linked folder: " + Printable(path), LogWarning);
            } else {
                ScanFolder(path + "/", readers);
            }
            continue;
        }
        if (!accepted) continue;
        if (UnsafeName(name)) {
            LogString("Skipped file whose name holds '|' or a line break: " + Printable(path),
                      LogWarning);
            continue;
        }
        if (kind != EntryKind::File) {
            LogString("Skipped, not a regular file: " + Printable(path), LogWarning);
            continue;
        }
        ++FilesScanned;
        ScanPaths.push_back(path);
        const std::string& stored = RecordMap[path];
        if (IsUnchanged(stored, FileTimeText(st), FileSizeText(st))) continue;
        ++FilesUpdated;
        readers.Submit(std::move(path), st);
    }
    return 1;
}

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
    for (size_t i = 1; i < fields.size(); ++i) {
        for (char& c : fields[i]) {
            if (c == '|') c = '$';
            else if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) c = ' ';
        }
    }
    ShortenToFit(path.size(), fields);
    stored.clear();
    for (size_t i = 1; i < fields.size(); ++i) {
        stored += fields[i];
        stored += '|';
    }
    return path.size() + 1 + stored.size() <= kMaxRecordLength;
}

bool BuildCatalogue() {
    InitialiseExiv2();  // before the reader threads start
    FieldKeys.clear();
    FillFieldKeys(FieldKeys);
    ScanStartTime = static_cast<int64_t>(std::time(nullptr));

    // Without a listing of the image folder the walk would see an empty collection and the
    // new catalogue would lose every record: stop and keep the old file.
    {
        FolderListing root(ImageFolder);
        if (!root.Open()) {
            LogString("Cannot read image folder: " +
                          Printable(ImageFolder.empty() ? std::string(".") : ImageFolder) +
                          " (" + std::strerror(errno) + ")",
                      LogError);
            return false;
        }
    }
    CountFiles(ImageFolder);

    RecordMap.clear();
    ScanPaths.clear();
    RecordCount = 0;
    CArrayEx<std::string> oldLines;
    bool shortLastSlot = false;
    if (!ReadCatalogueSlots(kDatabaseFileName, oldLines, shortLastSlot)) {
        LogString(std::string("Cannot open database: ") + kDatabaseFileName, LogWarning);
    }
    for (std::string& line : oldLines) {
        std::string key = PopField(line);
        RecordMap[key] = std::move(line);
        ++RecordCount;
    }
    oldLines.clear();

    {
        MetadataReaders readers(FieldKeys);
        ScanFolder(ImageFolder, readers);
        for (MetadataReaders::Result& r : readers.Finish()) {
            if (!r.warning.empty()) LogString(r.warning, LogWarning);
            std::string stored;
            if (!BuildStoredText(r.path, r.values, stored)) {
                LogString("Skipped, path too long for a catalogue record: " + Printable(r.path),
                          LogWarning);
                RecordMap.erase(r.path);
                ScanPaths.erase(std::remove(ScanPaths.begin(), ScanPaths.end(), r.path),
                                ScanPaths.end());
                continue;
            }
            RecordMap[r.path] = std::move(stored);
        }
    }

    std::sort(ScanPaths.begin(), ScanPaths.end(),
              [](const std::string& a, const std::string& b) {
                  return CompareNoCaseForSort(a, b) < 0;
              });

    std::string content;
    content.reserve(ScanPaths.size() * kSlotSize);
    for (const std::string& path : ScanPaths) {
        std::string line = path;
        line += '|';
        line += RecordMap[path];
        AppendSlot(content, line);
    }

    CatalogueFileLock lock;
    std::string error;
    if (!WriteFileAtomically(kDatabaseFileName, content, error)) {
        LogString(std::string("Cannot open database: ") + kDatabaseFileName, LogFatal);
        return true;  // the old file stays; the rest of the scan still runs
    }
    RecordCount = static_cast<int>(ScanPaths.size());
    return true;
}

void MakeThumbnails() {
    // The thumbnail pass comes with the thumbnail maker; until then it checks nothing.
}

void StartScanWrap(const std::function<void()>& scanDone) {
    ScanBusy = 1;
    FilesScanned = 0;
    FilesUpdated = 0;
    FilesTotal = 0;
    ThumbsChecked = 0;
    ThumbsUpdated = 0;
    LogText(LogStatus, "Scan Started.");
    bool catalogued = BuildCatalogue();
    LogString("Scan Completed. " + std::to_string(FilesScanned.load()) + " files scanned. " +
                  std::to_string(FilesUpdated.load()) + " files updated.",
              LogStatus);
    WriteStatus(StatusRebuilt);
    if (catalogued) {
        LogText(LogStatus, "Thumbs Started.");
        MakeThumbnails();
        LogString("Thumbs Completed. " + std::to_string(ThumbsChecked.load()) +
                      " thumbs checked. " + std::to_string(ThumbsUpdated.load()) +
                      " thumbs updated.",
                  LogStatus);
    }
    ScanBusy = 0;
    if (scanDone) scanDone();
}

bool StartScanThread(std::function<void()> scanDone) {
    try {
        std::thread([done = std::move(scanDone)] { StartScanWrap(done); }).detach();
        return true;
    } catch (const std::system_error&) {
        LogText(LogFatal, "Failed to start StartScanWrap thread");
        return false;
    }
}

}  // namespace lum
