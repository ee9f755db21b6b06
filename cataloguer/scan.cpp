// The catalogue scan. The walk runs on the scan thread; metadata of new and changed images is
// read by a few reader threads at once, and merged back in walk order, so the records, the
// counters and the log come out as if the files had been read one after another.
#include "cataloguer/scan.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <ctime>
#include <deque>
#include <mutex>
#include <system_error>
#include <thread>
#include <unordered_set>
#include <vector>

#include "cataloguer/metadata.h"
#include "core/catalogue.h"
#include "core/config.h"
#include "core/log.h"
#include "core/status_file.h"
#include "core/text.h"
#include "platform/file.h"
#include "platform/thread.h"

namespace lum {

std::atomic<int> ScanBusy{0};
std::atomic<int> FilesTotal{0};
std::atomic<int> RecordCount{0};
std::atomic<int> FilesScanned{0};
std::atomic<int> FilesUpdated{0};
std::atomic<int> ThumbsChecked{0};
std::atomic<int> ThumbsUpdated{0};
std::atomic<bool> ThumbFolderInImageTree{false};
std::atomic<int64_t> ScanStartTime{0};
std::atomic<int> ScanFailed{0};

CArrayEx<std::string> FieldKeys;
CMapEx<std::string, std::string> RecordMap;
CArrayEx<std::string> ScanPaths;
CArrayEx<std::string> UnlistedFolders;
std::vector<unsigned char> ScanPathsReadAgain;
unsigned ScanWalkers = 0;

namespace {

constexpr unsigned kMaxMetadataReaders = 8;
// Threads that list and stat folders at once.
constexpr unsigned kMaxWalkers = 8;
// Reads queued ahead of the merge: enough to keep every reader busy, few enough that the
// results waiting to be merged stay small however large the collection.
constexpr size_t kMaxPendingReads = 256;
// The old catalogue is read in lines of at most this many bytes; a longer line arrives in
// pieces, each taken as a line of its own.
constexpr size_t kOldLinePiece = 2047;
// The new catalogue goes to its temp file in blocks of about this size.
constexpr size_t kWriteBlock = 1 << 20;

// Reads metadata on a few threads. Results are handed back in submission order, so records,
// counters and log lines come out as if the files had been read one after another. When no
// reader thread can be started (a thread limit), each job is read at once on the calling
// thread instead.
class MetadataReaders {
public:
    struct Result {
        std::string path;
        size_t tag = 0;
        CArrayEx<std::string> values;
        std::string warning;
        bool done = false;
    };

    explicit MetadataReaders(const CArrayEx<std::string>& keys) : keys_(keys) {
        unsigned n = std::clamp(UsableProcessors(), 1u, kMaxMetadataReaders);
        for (unsigned i = 0; i < n; ++i) {
            std::thread t;
            if (!TryStartThread(t, [this] { Work(); })) break;
            threads_.push_back(std::move(t));
        }
    }
    ~MetadataReaders() {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            closed_ = true;
        }
        wake_.notify_all();
        for (auto& t : threads_) t.join();
    }

    // Queues the read of path; tag comes back with its result.
    void Submit(std::string path, const struct stat& st, size_t tag) {
        std::lock_guard<std::mutex> lock(mutex_);
        Result& r = results_.emplace_back();
        r.path = std::move(path);
        r.tag = tag;
        if (threads_.empty()) {
            ReadImageMetadata(r.path, st, keys_, r.values, r.warning);
            r.done = true;
            return;
        }
        jobs_.push_back(Job{&r, st});  // deque: element addresses stay valid
        wake_.notify_one();
    }

    size_t Pending() const {
        std::lock_guard<std::mutex> lock(mutex_);
        return results_.size();
    }

    // The oldest result not yet handed back. With wait set, waits for it; without, false when
    // it is not ready. False when nothing is pending.
    bool Next(Result& out, bool wait) {
        std::unique_lock<std::mutex> lock(mutex_);
        if (results_.empty()) return false;
        if (wait) done_.wait(lock, [this] { return results_.front().done; });
        if (!results_.front().done) return false;
        out = std::move(results_.front());
        results_.pop_front();
        return true;
    }

private:
    struct Job {
        Result* result;
        struct stat st;
    };

    void Work() {
        while (true) {
            Job job;
            {
                std::unique_lock<std::mutex> lock(mutex_);
                wake_.wait(lock, [this] { return closed_ || !jobs_.empty(); });
                if (jobs_.empty()) return;
                job = jobs_.front();
                jobs_.pop_front();
            }
            // The result stays put until it is done: only then can Next take it.
            CArrayEx<std::string> values;
            std::string warning;
            ReadImageMetadata(job.result->path, job.st, keys_, values, warning);
            {
                std::lock_guard<std::mutex> lock(mutex_);
                job.result->values = std::move(values);
                job.result->warning = std::move(warning);
                job.result->done = true;
            }
            done_.notify_one();
        }
    }

    const CArrayEx<std::string>& keys_;
    mutable std::mutex mutex_;
    std::condition_variable wake_;
    std::condition_variable done_;
    std::deque<Job> jobs_;
    std::deque<Result> results_;
    bool closed_ = false;
    std::vector<std::thread> threads_;
};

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
        for (;;) {
            errno = 0;
            const dirent* e = ::readdir(dir_);
            if (e == nullptr) {
                error_ = errno;  // 0 at the true end of the listing
                return nullptr;
            }
            if (std::strcmp(e->d_name, ".") != 0 && std::strcmp(e->d_name, "..") != 0) return e;
        }
    }
    // The errno that cut the listing short, 0 when it ended normally.
    int Error() const { return error_; }

private:
    DIR* dir_;
    int error_ = 0;
};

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
    // Of the file's status only what the record takes: a whole struct stat per file of a
    // large tree costs more to hold than to read.
    int64_t mtime;
    int64_t size;

    struct stat Status() const {
        struct stat st {};
        st.st_mtime = static_cast<time_t>(mtime);
        st.st_size = static_cast<off_t>(size);
        return st;
    }
};

// A folder the walk could not list (or not to its end): its records are kept from the old
// catalogue as they were, rather than lost with the images the walk did not see.
void NoteUnlistedFolder(const std::string& folder, int error) {
    UnlistedFolders.push_back(folder);
    LogString("Cannot read folder, its records are kept: " + EscapeControls(folder) + " (" +
                  std::generic_category().message(error) + ")",
              LogWarning);
}

// One listed folder of the walk: its entries in listing order, each an image file, a
// subfolder, or a warning to log. The folders are listed on a few threads at once; the
// results are then laid out depth first, so files, warnings and unlisted folders come out in
// the order of a walk on one thread.
struct ListedFolder {
    struct Item {
        enum Kind : unsigned char { File, Folder, Warning } kind;
        size_t folder = 0;  // Folder: index of the subfolder
        int64_t mtime = 0;
        int64_t size = 0;
        std::string text;  // File: the name; Warning: the line
    };
    std::string path;  // ends in '/' (empty for the current folder)
    std::vector<Item> items;
    int openError = 0;  // the folder could not be opened (a folder gone since is not noted)
    int listError = 0;  // the listing broke off
};

// The thumbnail folder by device and inode, when it exists: a folder below the image folder
// that is it (a bind mount, a second mount of a share) holds thumbnails, not photos, and is not
// walked. The image folder itself is always walked; the thumbnail pass refuses that layout.
struct ThumbFolderIdentity {
    bool known = false;
    dev_t dev = 0;
    ino_t ino = 0;

    static ThumbFolderIdentity Of(const std::string& folder) {
        ThumbFolderIdentity id;
        struct stat st {};
        if (!folder.empty() && ::stat(folder.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) {
            id.known = true;
            id.dev = st.st_dev;
            id.ino = st.st_ino;
        }
        return id;
    }
    bool Is(int dirFd) const {
        struct stat st {};
        return known && ::fstat(dirFd, &st) == 0 && st.st_dev == dev && st.st_ino == ino;
    }
};

class FolderWalk {
public:
    // With countOnly, the walk only counts the accepted files into FilesTotal (no stat).
    FolderWalk(unsigned threads, bool countOnly)
        : threads_(std::max(threads, 1u)),
          countOnly_(countOnly),
          thumbs_(ThumbFolderIdentity::Of(ThumbFolder)) {}

    // Lists folder and everything below it.
    void Run(const std::string& folder) {
        folders_.emplace_back().path = folder;
        queue_.push_back(0);
        busy_ = 0;
        std::vector<std::thread> workers;
        for (unsigned i = 1; i < threads_; ++i) {
            std::thread t;
            if (!TryStartThread(t, [this] { Work(); })) break;
            workers.push_back(std::move(t));
        }
        Work();
        for (auto& t : workers) t.join();
    }

    // Lays the listed folders out depth first: files into files, warnings to the log.
    void Collect(std::vector<WalkedFile>& files) { Collect(0, files); }

private:
    void Collect(size_t index, std::vector<WalkedFile>& files) {
        ListedFolder& folder = folders_[index];
        if (folder.openError != 0) {
            NoteUnlistedFolder(folder.path, folder.openError);
            return;
        }
        for (ListedFolder::Item& item : folder.items) {
            switch (item.kind) {
                case ListedFolder::Item::File:
                    files.push_back(WalkedFile{folder.path + item.text, item.mtime, item.size});
                    break;
                case ListedFolder::Item::Folder:
                    Collect(item.folder, files);
                    break;
                case ListedFolder::Item::Warning:
                    LogString(item.text, LogWarning);
                    break;
            }
        }
        if (folder.listError != 0) NoteUnlistedFolder(folder.path, folder.listError);
        std::vector<ListedFolder::Item>().swap(folder.items);
    }

    void Work() {
        std::unique_lock lock(mutex_);
        for (;;) {
            ready_.wait(lock, [this] { return !queue_.empty() || busy_ == 0; });
            if (queue_.empty()) break;  // nothing queued and nobody listing: the walk is over
            const size_t index = queue_.back();
            queue_.pop_back();
            ++busy_;
            std::string path = folders_[index].path;  // deque: the element stays put
            lock.unlock();
            std::vector<std::string> subfolders;
            ListedFolder listed;
            if (countOnly_)
                Count(path, listed, subfolders, index == 0 ? ThumbFolderIdentity{} : thumbs_);
            else
                List(path, listed, subfolders, index == 0 ? ThumbFolderIdentity{} : thumbs_);
            lock.lock();
            size_t next = 0;
            for (ListedFolder::Item& item : listed.items) {
                if (item.kind != ListedFolder::Item::Folder) continue;
                item.folder = folders_.size();
                folders_.emplace_back().path = std::move(subfolders[next++]);
                queue_.push_back(item.folder);
            }
            folders_[index].items = std::move(listed.items);
            folders_[index].openError = listed.openError;
            folders_[index].listError = listed.listError;
            --busy_;
            ready_.notify_all();
        }
        ready_.notify_all();
    }

    // One folder's count of accepted files (as the walk would find them, less the stat);
    // subfolders gets the paths of the Folder items, in order.
    static void Count(const std::string& folder, ListedFolder& out,
                      std::vector<std::string>& subfolders, const ThumbFolderIdentity& thumbs) {
        FolderListing listing(folder);
        if (!listing.Open() || thumbs.Is(listing.Fd())) return;
        while (const dirent* e = listing.Next()) {
            EntryKind kind = KindOf(listing.Fd(), e, nullptr);
            if (kind == EntryKind::Folder) {
                if (UnsafeName(e->d_name)) continue;
                subfolders.push_back(folder + e->d_name + "/");
                out.items.push_back({ListedFolder::Item::Folder, 0, 0, 0, {}});
            } else if (kind == EntryKind::File && AcceptedExtension(e->d_name) &&
                       !UnsafeName(e->d_name)) {
                ++FilesTotal;
            }
        }
    }

    // One folder's listing; subfolders gets the paths of the Folder items, in order.
    static void List(const std::string& folder, ListedFolder& out,
                     std::vector<std::string>& subfolders, const ThumbFolderIdentity& thumbs) {
        FolderListing listing(folder);
        if (!listing.Open()) {
            // A folder deleted since its parent was listed is gone, with its images.
            if (errno != ENOENT && errno != ENOTDIR) out.openError = errno;
            return;
        }
        if (thumbs.Is(listing.Fd())) {
            // Walking it would catalogue thumbnails, and every scan would add a level.
            ThumbFolderInImageTree = true;
            out.items.push_back({ListedFolder::Item::Warning, 0, 0, 0,
                                 "Skipped the thumbnail folder, met inside the image folder: " +
                                     EscapeControls(folder)});
            return;
        }
        auto warn = [&out](std::string line) {
            out.items.push_back({ListedFolder::Item::Warning, 0, 0, 0, std::move(line)});
        };
        while (const dirent* e = listing.Next()) {
            const char* name = e->d_name;
            bool accepted = AcceptedExtension(name);
            struct stat st;
            EntryKind kind = KindOf(listing.Fd(), e, accepted ? &st : nullptr);
            if (kind == EntryKind::Folder || kind == EntryKind::LinkedFolder) {
                if (UnsafeName(name)) {
                    warn("Skipped folder whose name holds '|' or a line break: " +
                         EscapeControls(folder + name));
                } else if (kind == EntryKind::LinkedFolder) {
                    warn("Skipped linked folder: " + EscapeControls(folder + name));
                } else {
                    subfolders.push_back(folder + name + "/");
                    out.items.push_back({ListedFolder::Item::Folder, 0, 0, 0, {}});
                }
                continue;
            }
            if (!accepted) continue;
            if (UnsafeName(name)) {
                warn("Skipped file whose name holds '|' or a line break: " +
                     EscapeControls(folder + name));
                continue;
            }
            if (kind != EntryKind::File) {
                warn("Skipped, not a regular file: " + EscapeControls(folder + name));
                continue;
            }
            ++FilesScanned;
            out.items.push_back({ListedFolder::Item::File, 0, static_cast<int64_t>(st.st_mtime),
                                 static_cast<int64_t>(st.st_size), name});
        }
        out.listError = listing.Error();
    }

    unsigned threads_;
    bool countOnly_;
    ThumbFolderIdentity thumbs_;
    std::mutex mutex_;
    std::condition_variable ready_;  // a folder was queued, or one was listed
    std::deque<ListedFolder> folders_;
    std::vector<size_t> queue_;
    int busy_ = 0;
};

unsigned WalkerCount() {
    return ScanWalkers != 0 ? ScanWalkers : std::clamp(UsableProcessors(), 1u, kMaxWalkers);
}

// The progress total: the accepted files below folder, counted into FilesTotal.
void CountFiles(const std::string& folder) {
    FolderWalk walk(WalkerCount(), true);
    walk.Run(folder);
}

// The walk: every accepted regular image file, depth first in listing order.
void ScanFolder(const std::string& folder, std::vector<WalkedFile>& files) {
    FolderWalk walk(WalkerCount(), false);
    walk.Run(folder);
    walk.Collect(files);
}

// Fills RecordMap from the old catalogue, line by line: the path, then the stored text behind
// its '|', trailing white space removed; a later duplicate path wins.
void LoadOldRecords(BufferedReader& file) {
    std::string_view line;
    while (file.ReadLine(line, kOldLinePiece)) {
        size_t end = line.size();
        // A slot's padding is mostly blanks: skip them eight at a time.
        while (end >= 8 && std::memcmp(line.data() + end - 8, "        ", 8) == 0) end -= 8;
        while (end > 0 && IsSpaceByte(line[end - 1])) --end;
        line = line.substr(0, end);
        const size_t bar = line.find('|');
        std::string key(line.substr(0, bar));
        std::string rest(bar == std::string_view::npos ? std::string_view() : line.substr(bar + 1));
        BlankLineBreaks(key);
        BlankLineBreaks(rest);
        RecordMap.insert_or_assign(std::move(key), std::move(rest));
        ++RecordCount;
    }
}

// The record line of a walked entry.
void MakeLine(const std::pair<const std::string, std::string>& entry, std::string& line) {
    line.assign(entry.first);
    line += '|';
    line += entry.second;
}

// True when the catalogue file holds exactly these records already, slot for slot.
bool CatalogueHolds(const std::vector<std::pair<const std::string, std::string>*>& walked) {
    struct stat st;
    if (::stat(kDatabaseFileName, &st) != 0 || !S_ISREG(st.st_mode) ||
        static_cast<uint64_t>(st.st_size) != walked.size() * kSlotSize)
        return false;
    BufferedReader old;
    if (old.Open(kDatabaseFileName) != 0) return false;
    static const std::string blanks(kMaxRecordLength, ' ');
    std::string line;
    char stored[kSlotSize];
    for (const auto* entry : walked) {
        // The slot AppendSlot would make: the line, blanks, a line feed.
        MakeLine(*entry, line);
        const size_t length = std::min(line.size(), kMaxRecordLength);
        if (old.Read(stored, kSlotSize) != kSlotSize ||
            std::memcmp(stored, line.data(), length) != 0 ||
            std::memcmp(stored + length, blanks.data(), kMaxRecordLength - length) != 0 ||
            stored[kMaxRecordLength] != '\n')
            return false;
    }
    return true;
}

// Writes the new catalogue block by block through a temp file and rename; 0 or the errno.
int WriteCatalogue(const std::vector<std::pair<const std::string, std::string>*>& walked) {
    CatalogueFileLock lock;
    RemoveStaleTempFiles(kDatabaseFileName);  // left by writers that were killed
    AtomicFileWriter writer;
    int error = writer.Open(kDatabaseFileName);
    std::string block, line;
    block.reserve(kWriteBlock + kSlotSize);
    for (size_t i = 0; i < walked.size() && error == 0; ++i) {
        MakeLine(*walked[i], line);
        AppendSlot(block, line);
        if (block.size() >= kWriteBlock) {
            error = writer.Write(block);
            block.clear();
        }
    }
    if (error == 0) error = writer.Write(block);
    if (error == 0) error = writer.Commit();
    return error;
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

// Sorts the entries by path, case-blind first, in slices on a few threads that are then merged.
// The order is total (paths are unique), so the result is that of one sort.
void SortByPath(std::vector<std::pair<const std::string, std::string>*>& walked) {
    using Entry = std::pair<const std::string, std::string>*;
    const auto less = [](const Entry a, const Entry b) {
        return CompareNoCaseForSort(a->first, b->first) < 0;
    };
    constexpr size_t kMinSlice = 4096;
    const size_t slices =
        std::clamp<size_t>(walked.size() / kMinSlice, 1, std::min(UsableProcessors(), 4u));
    std::vector<size_t> bounds;
    for (size_t i = 0; i <= slices; ++i) bounds.push_back(walked.size() * i / slices);
    std::vector<std::thread> sorters;
    for (size_t i = 1; i < slices; ++i) {
        auto sortSlice = [&walked, &bounds, &less, i] {
            std::sort(walked.begin() + bounds[i], walked.begin() + bounds[i + 1], less);
        };
        std::thread t;
        if (TryStartThread(t, sortSlice))
            sorters.push_back(std::move(t));
        else
            sortSlice();
    }
    std::sort(walked.begin(), walked.begin() + bounds[1], less);
    for (auto& t : sorters) t.join();
    for (size_t i = 2; i <= slices; ++i)
        std::inplace_merge(walked.begin(), walked.begin() + bounds[i - 1],
                           walked.begin() + bounds[i], less);
}

}  // namespace

bool InUnlistedFolder(const std::string& path) {
    for (const std::string& folder : UnlistedFolders)
        if (path.starts_with(folder)) return true;
    return false;
}

bool BuildStoredText(const std::string& path, const CArrayEx<std::string>& values,
                     std::string& stored) {
    CArrayEx<std::string> fields = values;
    for (size_t i = 1; i < fields.size(); ++i) CleanFieldText(fields[i]);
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
                          EscapeControls(ImageFolder.empty() ? std::string(".") : ImageFolder) +
                          " (" + std::generic_category().message(errno) + ")",
                      LogError);
            return false;
        }
    }
    ThumbFolderInImageTree = false;
    CountFiles(ImageFolder);

    RecordMap.clear();
    ScanPaths.clear();
    ScanPathsReadAgain.clear();
    UnlistedFolders.clear();
    RecordCount = 0;
    BufferedReader oldFile;
    if (oldFile.Open(kDatabaseFileName) != 0)
        LogString(std::string("Cannot open database: ") + kDatabaseFileName, LogWarning);
    struct stat oldStat;
    if (::stat(kDatabaseFileName, &oldStat) == 0 && S_ISREG(oldStat.st_mode))
        RecordMap.reserve(static_cast<size_t>(oldStat.st_size) / kSlotSize + 1024);

    // The old catalogue loads while the walk lists and stats the files; both are needed
    // before the unchanged test.
    std::vector<WalkedFile> files;
    files.reserve(static_cast<size_t>(FilesTotal.load()) + 64);
    {
        std::thread loader;
        if (!TryStartThread(loader, [&oldFile] { LoadOldRecords(oldFile); }))
            LoadOldRecords(oldFile);
        ScanFolder(ImageFolder, files);
        if (loader.joinable()) loader.join();
    }
    oldFile.Close();

    // The old records below folders the walk could not list stay as they were.
    std::unordered_set<std::string> kept;
    if (!UnlistedFolders.empty()) {
        for (const auto& entry : RecordMap)
            if (InUnlistedFolder(entry.first)) kept.insert(entry.first);
    }

    // The RecordMap entries of the walked images, in walk order. Entries of an unordered map
    // keep their address when it grows, so the write needs no second lookup. Results are
    // merged as they come, so only the reads under way are held at any time.
    std::vector<std::pair<const std::string, std::string>*> walked;
    walked.reserve(files.size());
    // The entries whose old record is replaced by a new read: the file changed, whatever its
    // time says, so its thumbnail is made again too.
    std::unordered_set<const void*> readAgain;
    {
        MetadataReaders readers(FieldKeys);
        MetadataReaders::Result r;
        auto merge = [&](MetadataReaders::Result& result) {
            if (!result.warning.empty()) LogString(result.warning, LogWarning);
            std::string stored;
            if (!BuildStoredText(result.path, result.values, stored)) {
                LogString(
                    "Skipped, path too long for a catalogue record: " + EscapeControls(result.path),
                    LogWarning);
                walked[result.tag] = nullptr;
                RecordMap.erase(result.path);
                return;
            }
            walked[result.tag]->second = std::move(stored);
        };
        for (WalkedFile& file : files) {
            if (!kept.empty()) kept.erase(file.path);  // seen after all, before the listing broke
            auto entry = RecordMap.try_emplace(std::move(file.path)).first;
            walked.push_back(&*entry);
            const struct stat st = file.Status();
            if (IsUnchanged(entry->second, FileTimeText(st), FileSizeText(st))) continue;
            ++FilesUpdated;
            if (!entry->second.empty()) readAgain.insert(&*entry);  // it had a record
            readers.Submit(entry->first, st, walked.size() - 1);
            while (readers.Next(r, readers.Pending() > kMaxPendingReads)) merge(r);
        }
        std::vector<WalkedFile>().swap(files);
        while (readers.Next(r, true)) merge(r);
    }
    std::erase(walked, nullptr);
    for (const std::string& path : kept) walked.push_back(&*RecordMap.find(path));

    SortByPath(walked);
    ScanPaths.reserve(walked.size());
    ScanPathsReadAgain.reserve(walked.size());
    for (const auto* entry : walked) {
        ScanPaths.push_back(entry->first);
        ScanPathsReadAgain.push_back(readAgain.contains(entry) ? 1 : 0);
    }

    // An unchanged collection gives the same bytes again: then the file is left alone rather
    // than rewritten.
    if (!CatalogueHolds(walked)) {
        if (WriteCatalogue(walked) != 0) {
            // The old file stays and RecordCount keeps the lines read; the scan still goes on.
            ScanFailed = 1;
            LogString(std::string("Cannot open database: ") + kDatabaseFileName, LogFatal);
            return true;
        }
    }
    RecordCount = static_cast<int>(ScanPaths.size());
    return true;
}

void StartScanWrap(const std::function<void()>& scanDone) {
    ScanBusy = 1;
    FilesScanned = 0;
    FilesUpdated = 0;
    FilesTotal = 0;
    ThumbsChecked = 0;
    ThumbsUpdated = 0;
    ScanFailed = 0;
    LogText(LogStatus, "Scan Started.");
    bool catalogued = BuildCatalogue();
    if (!catalogued) ScanFailed = 1;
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
