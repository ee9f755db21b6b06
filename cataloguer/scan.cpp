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
#include <system_error>
#include <thread>
#include <vector>

#include "cataloguer/metadata.h"
#include "core/catalogue.h"
#include "core/config.h"
#include "core/log.h"
#include "core/status_file.h"
#include "core/text.h"
#include "platform/thread.h"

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
// When no reader thread can be started (a thread limit), each job is read at once on the
// calling thread instead.
class MetadataReaders {
public:
    struct Result {
        std::string path;
        CArrayEx<std::string> values;
        std::string warning;
    };

    explicit MetadataReaders(const CArrayEx<std::string>& keys) : keys_(keys) {
        unsigned n = std::clamp(std::thread::hardware_concurrency(), 1u, kMaxMetadataReaders);
        for (unsigned i = 0; i < n; ++i) {
            std::thread t;
            if (!TryStartThread(t, [this] { Work(); })) break;
            threads_.push_back(std::move(t));
        }
    }
    ~MetadataReaders() { Finish(); }

    void Submit(std::string path, const struct stat& st) {
        if (threads_.empty()) {
            Result& r = results_.emplace_back(Result{std::move(path), {}, {}});
            ReadImageMetadata(r.path, st, keys_, r.values, r.warning);
            return;
        }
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

// The stored text begins with the file-time and file-size fields.
bool IsUnchanged(std::string_view stored, const std::string& timeText,
                 const std::string& sizeText) {
    size_t bar = stored.find('|');
    if (stored.empty() || stored.substr(0, bar) != timeText) return false;
    if (bar == std::string_view::npos) return sizeText.empty();
    stored.remove_prefix(bar + 1);
    return stored.substr(0, stored.find('|')) == sizeText;
}

// An accepted image file met by the walk.
struct WalkedFile {
    std::string path;
    struct stat st;
};

// The walk: depth first, every accepted regular image file in listing order.
int ScanFolder(const std::string& folder, std::vector<WalkedFile>& files) {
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
                ScanFolder(path + "/", files);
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
        files.push_back(WalkedFile{std::move(path), st});
    }
    return 1;
}

// Fills RecordMap from the old catalogue: the path, then the stored text behind its '|';
// a later duplicate path wins.
void LoadOldRecords(std::string_view content) {
    VisitCatalogueSlots(content, [](std::string_view record) {
        size_t bar = record.find('|');
        std::string key(record.substr(0, bar));
        std::string rest(bar == std::string_view::npos ? std::string_view() : record.substr(bar + 1));
        BlankLineBreaks(key);
        BlankLineBreaks(rest);
        RecordMap.insert_or_assign(std::move(key), std::move(rest));
        ++RecordCount;
    });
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
                          " (" + std::generic_category().message(errno) + ")",
                      LogError);
            return false;
        }
    }
    CountFiles(ImageFolder);

    RecordMap.clear();
    ScanPaths.clear();
    RecordCount = 0;
    std::string oldContent;
    const bool haveOld = ReadWholeFile(kDatabaseFileName, oldContent) == 0;
    if (!haveOld)
        LogString(std::string("Cannot open database: ") + kDatabaseFileName, LogWarning);
    RecordMap.reserve(oldContent.size() / kSlotSize + 1024);

    // The old catalogue loads while the walk lists and stats the files; both are needed
    // before the unchanged test.
    std::vector<WalkedFile> files;
    files.reserve(static_cast<size_t>(FilesTotal.load()) + 64);
    {
        std::thread loader;
        if (!TryStartThread(loader, [&oldContent] { LoadOldRecords(oldContent); }))
            LoadOldRecords(oldContent);
        ScanFolder(ImageFolder, files);
        if (loader.joinable()) loader.join();
    }

    // The RecordMap entries of the walked images, in walk order. Entries of an unordered map
    // keep their address when it grows, so the write needs no second lookup.
    std::vector<std::pair<const std::string, std::string>*> walked;
    walked.reserve(files.size());
    {
        MetadataReaders readers(FieldKeys);
        for (WalkedFile& file : files) {
            auto entry = RecordMap.try_emplace(file.path).first;
            walked.push_back(&*entry);
            if (IsUnchanged(entry->second, FileTimeText(file.st), FileSizeText(file.st))) continue;
            ++FilesUpdated;
            readers.Submit(std::move(file.path), file.st);
        }
        files.clear();
        for (MetadataReaders::Result& r : readers.Finish()) {
            if (!r.warning.empty()) LogString(r.warning, LogWarning);
            std::string stored;
            if (!BuildStoredText(r.path, r.values, stored)) {
                LogString("Skipped, path too long for a catalogue record: " + Printable(r.path),
                          LogWarning);
                walked.erase(std::find_if(walked.begin(), walked.end(),
                                          [&](const auto* e) { return e->first == r.path; }));
                RecordMap.erase(r.path);
                continue;
            }
            RecordMap[r.path] = std::move(stored);
        }
    }

    std::sort(walked.begin(), walked.end(), [](const auto* a, const auto* b) {
        return CompareNoCaseForSort(a->first, b->first) < 0;
    });
    ScanPaths.reserve(walked.size());
    for (const auto* entry : walked) ScanPaths.push_back(entry->first);

    // An unchanged collection gives the same bytes again: then the file is left alone rather
    // than rewritten. Slots are compared as they are made; from the first difference on the
    // new content is built (the equal prefix is taken from the old file).
    bool same = haveOld && oldContent.size() == ScanPaths.size() * kSlotSize;
    std::string content;
    std::string line;
    std::string slot;
    for (size_t i = 0; i < walked.size(); ++i) {
        line.assign(walked[i]->first);
        line += '|';
        line += walked[i]->second;
        if (same) {
            slot.clear();
            AppendSlot(slot, line);
            if (std::string_view(oldContent).substr(i * kSlotSize, kSlotSize) == slot) continue;
            same = false;
            content.reserve(ScanPaths.size() * kSlotSize);
            content.assign(std::string_view(oldContent).substr(0, i * kSlotSize));
        }
        AppendSlot(content, line);
    }
    if (!same) {
        CatalogueFileLock lock;
        RemoveStaleTempFiles(kDatabaseFileName);  // left by writers that were killed
        std::string error;
        if (!WriteFileAtomically(kDatabaseFileName, content, error)) {
            // The old file stays and RecordCount keeps the lines read; the scan still goes on.
            LogString(std::string("Cannot open database: ") + kDatabaseFileName, LogFatal);
            return true;
        }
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
    WriteStatusOrWarn(StatusRebuilt);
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

bool StartScanThread(std::thread& thread, std::function<void()> scanDone) {
    if (thread.joinable()) thread.join();  // the previous scan has reported its end
    if (TryStartThread(thread, [done = std::move(scanDone)] { StartScanWrap(done); })) return true;
    LogText(LogFatal, "Failed to start StartScanWrap thread");
    return false;
}

}  // namespace lum
