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

#include "core/image_metadata.h"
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
RecordTable RecordMap;
CArrayEx<std::string_view> ScanPaths;
std::vector<RecordTable::Id> ScanIds;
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
        uint32_t textAt = 0;  // File: the name; Warning: the line; in texts
        uint32_t textLength = 0;
        size_t folder = 0;  // Folder: index of the subfolder
        int64_t mtime = 0;
        int64_t size = 0;
    };
    std::string path;  // ends in '/' (empty for the current folder)
    std::string texts;  // the items' texts back to back: one allocation per folder, not per file
    std::vector<Item> items;

    void Add(Item::Kind kind, std::string_view text, int64_t mtime = 0, int64_t size = 0) {
        items.push_back({kind, static_cast<uint32_t>(texts.size()),
                         static_cast<uint32_t>(text.size()), 0, mtime, size});
        texts += text;
    }
    std::string_view Text(const Item& item) const {
        return std::string_view(texts).substr(item.textAt, item.textLength);
    }
    int openError = 0;  // the folder could not be opened (a folder gone since is not noted)
    int listError = 0;  // the listing broke off
};

// An accepted image file met by the walk: its folder and its item there, which the walk keeps
// until the catalogue is built, so no path is made per unchanged file.
struct WalkedFile {
    const ListedFolder* folder;
    const ListedFolder::Item* item;

    std::string_view Folder() const { return folder->path; }
    std::string_view Name() const { return folder->Text(*item); }
    struct stat Status() const {
        struct stat st {};
        st.st_mtime = static_cast<time_t>(item->mtime);
        st.st_size = static_cast<off_t>(item->size);
        return st;
    }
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
                    files.push_back(WalkedFile{&folder, &item});
                    break;
                case ListedFolder::Item::Folder:
                    Collect(item.folder, files);
                    break;
                case ListedFolder::Item::Warning:
                    LogString(std::string(folder.Text(item)), LogWarning);
                    break;
            }
        }
        if (folder.listError != 0) NoteUnlistedFolder(folder.path, folder.listError);
    }

    void Work() {
        // Reused from folder to folder, so a listing grows no vector item by item: each folder
        // then keeps an exact copy.
        std::vector<std::string> subfolders;
        ListedFolder listed;
        std::unique_lock lock(mutex_);
        for (;;) {
            ready_.wait(lock, [this] { return !queue_.empty() || busy_ == 0; });
            if (queue_.empty()) break;  // nothing queued and nobody listing: the walk is over
            const size_t index = queue_.back();
            queue_.pop_back();
            ++busy_;
            std::string path = folders_[index].path;  // deque: the element stays put
            lock.unlock();
            subfolders.clear();
            listed.items.clear();
            listed.texts.clear();
            listed.openError = listed.listError = 0;
            if (countOnly_)
                Count(path, listed, subfolders, index == 0 ? ThumbFolderIdentity{} : thumbs_);
            else
                List(path, listed, subfolders, index == 0 ? ThumbFolderIdentity{} : thumbs_);
            std::vector<ListedFolder::Item> items(listed.items.begin(), listed.items.end());
            std::string texts(listed.texts);
            lock.lock();
            size_t next = 0;
            for (ListedFolder::Item& item : items) {
                if (item.kind != ListedFolder::Item::Folder) continue;
                item.folder = folders_.size();
                folders_.emplace_back().path = std::move(subfolders[next++]);
                queue_.push_back(item.folder);
            }
            folders_[index].items = std::move(items);
            folders_[index].texts = std::move(texts);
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
                out.Add(ListedFolder::Item::Folder, {});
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
            out.Add(ListedFolder::Item::Warning,
                    "Skipped the thumbnail folder, met inside the image folder: " +
                        EscapeControls(folder));
            return;
        }
        auto warn = [&out](const std::string& line) {
            out.Add(ListedFolder::Item::Warning, line);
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
                    out.Add(ListedFolder::Item::Folder, {});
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
            out.Add(ListedFolder::Item::File, name, static_cast<int64_t>(st.st_mtime),
                    static_cast<int64_t>(st.st_size));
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

// The walk: every accepted regular image file, depth first in listing order. The files are
// views into walk, which the caller keeps until it is done with them.
void ScanFolder(const std::string& folder, FolderWalk& walk, std::vector<WalkedFile>& files) {
    walk.Run(folder);
    walk.Collect(files);
}

using Id = RecordTable::Id;

// What the load saw of the old catalogue file.
struct OldCatalogue {
    // The file is exactly the slots the write would make of the records loaded, in order:
    // every slot its record's text padded with blanks, no path twice, no line break inside.
    bool exact = true;
    size_t slots = 0;
    bool statusKnown = false;
    struct stat status {};  // before the load
};

bool SameFile(const struct stat& a, const struct stat& b) {
    return a.st_dev == b.st_dev && a.st_ino == b.st_ino && a.st_size == b.st_size &&
           a.st_mtim.tv_sec == b.st_mtim.tv_sec && a.st_mtim.tv_nsec == b.st_mtim.tv_nsec &&
           a.st_ctim.tv_sec == b.st_ctim.tv_sec && a.st_ctim.tv_nsec == b.st_ctim.tv_nsec;
}

// Fills RecordMap from the old catalogue, line by line: the path, then the stored text behind
// its '|', trailing white space removed; a later duplicate path wins. The texts go straight
// from the read buffer into the table: nothing is allocated per record.
void LoadOldRecords(BufferedReader& file, OldCatalogue& old) {
    std::string_view line;
    std::string path, text;  // only for a line with a carriage return inside
    while (file.ReadLine(line, kOldLinePiece)) {
        const size_t length = line.size();
        size_t end = length;
        // A slot's padding is mostly blanks: skip them eight at a time.
        while (end >= 8 && std::memcmp(line.data() + end - 8, "        ", 8) == 0) end -= 8;
        while (end > 0 && line[end - 1] == ' ') --end;
        const size_t blanksFrom = end;
        while (end > 0 && IsSpaceByte(line[end - 1])) --end;
        line = line.substr(0, end);
        const size_t bar = line.find('|');
        std::string_view key = line.substr(0, bar);
        std::string_view rest =
            bar == std::string_view::npos ? std::string_view() : line.substr(bar + 1);
        bool exact = length == kMaxRecordLength && end == blanksFrom &&
                     bar != std::string_view::npos;
        if (std::memchr(line.data(), '\r', line.size()) != nullptr) {
            path.assign(key);
            text.assign(rest);
            BlankLineBreaks(path);
            BlankLineBreaks(text);
            key = path;
            rest = text;
            exact = false;
        }
        const size_t before = RecordMap.Ids();
        RecordMap.Set(key, rest);
        old.exact = old.exact && exact && RecordMap.Ids() == before + 1;
        ++old.slots;
        ++RecordCount;
    }
}

// Whether the catalogue file is still the one the load found exact, with its records in
// order: then writing walked, when it is ids 0 to slots - 1 with their loaded texts, would
// give the same bytes.
bool OldCatalogueHolds(const OldCatalogue& old, const std::vector<Id>& walked) {
    if (!old.exact || !old.statusKnown || walked.size() != old.slots) return false;
    struct stat now {};
    if (::stat(kDatabaseFileName, &now) != 0 || !SameFile(now, old.status) ||
        static_cast<uint64_t>(now.st_size) != old.slots * kSlotSize)
        return false;
    for (size_t i = 0; i < walked.size(); ++i)
        if (walked[i] != i) return false;
    return true;
}

// The record line of an id.
void MakeLine(Id id, std::string& line) {
    line.assign(RecordMap.Path(id));
    line += '|';
    line += RecordMap.Text(id);
}

// True when the catalogue file holds exactly these records already, slot for slot.
bool CatalogueHolds(const std::vector<Id>& walked) {
    struct stat st;
    if (::stat(kDatabaseFileName, &st) != 0 || !S_ISREG(st.st_mode) ||
        static_cast<uint64_t>(st.st_size) != walked.size() * kSlotSize)
        return false;
    BufferedReader old;
    if (old.Open(kDatabaseFileName) != 0) return false;
    static const std::string blanks(kMaxRecordLength, ' ');
    std::string line;
    char stored[kSlotSize];
    for (const Id id : walked) {
        // The slot AppendSlot would make: the line, blanks, a line feed.
        MakeLine(id, line);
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
int WriteCatalogue(const std::vector<Id>& walked) {
    CatalogueFileLock lock;
    RemoveStaleTempFiles(kDatabaseFileName);  // left by writers that were killed
    AtomicFileWriter writer;
    int error = writer.Open(kDatabaseFileName);
    std::string block, line;
    block.reserve(kWriteBlock + kSlotSize);
    for (size_t i = 0; i < walked.size() && error == 0; ++i) {
        MakeLine(walked[i], line);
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

bool PathLess(Id a, Id b) {
    return CompareNoCaseForSort(RecordMap.Path(a), RecordMap.Path(b)) < 0;
}

// Sorts the ids by path, case-blind first, in slices on a few threads that are then merged.
// The order is total (paths are unique), so the result is that of one sort.
void SortAll(std::vector<Id>& walked) {
    constexpr size_t kMinSlice = 4096;
    const size_t slices =
        std::clamp<size_t>(walked.size() / kMinSlice, 1, std::min(UsableProcessors(), 4u));
    std::vector<size_t> bounds;
    for (size_t i = 0; i <= slices; ++i) bounds.push_back(walked.size() * i / slices);
    std::vector<std::thread> sorters;
    for (size_t i = 1; i < slices; ++i) {
        auto sortSlice = [&walked, &bounds, i] {
            std::sort(walked.begin() + bounds[i], walked.begin() + bounds[i + 1], PathLess);
        };
        std::thread t;
        if (TryStartThread(t, sortSlice))
            sorters.push_back(std::move(t));
        else
            sortSlice();
    }
    std::sort(walked.begin(), walked.begin() + bounds[1], PathLess);
    for (auto& t : sorters) t.join();
    for (size_t i = 2; i <= slices; ++i)
        std::inplace_merge(walked.begin(), walked.begin() + bounds[i - 1],
                           walked.begin() + bounds[i], PathLess);
}

// Sorts the ids by path. The old catalogue was written in this order, so its records (ids
// below oldIds, in the file's order) are laid out by id and the order checked with one
// comparison each; only the new ones are then sorted and merged in. A file that was not in
// order gets the whole sort.
void SortByPath(std::vector<Id>& walked, size_t oldIds) {
    std::vector<unsigned char> present(oldIds, 0);
    std::vector<Id> added;
    for (const Id id : walked) {
        if (id < oldIds)
            present[id] = 1;
        else
            added.push_back(id);
    }
    std::vector<Id> ordered;
    ordered.reserve(walked.size());
    for (size_t id = 0; id < oldIds; ++id)
        if (present[id] != 0) ordered.push_back(static_cast<Id>(id));
    if (!std::is_sorted(ordered.begin(), ordered.end(), PathLess)) {
        SortAll(walked);
        return;
    }
    const size_t old = ordered.size();
    SortAll(added);
    ordered.insert(ordered.end(), added.begin(), added.end());
    std::inplace_merge(ordered.begin(), ordered.begin() + static_cast<ptrdiff_t>(old),
                       ordered.end(), PathLess);
    walked.swap(ordered);
}

}  // namespace

bool InUnlistedFolder(std::string_view path) {
    for (const std::string& folder : UnlistedFolders)
        if (path.starts_with(folder)) return true;
    return false;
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

    ScanPaths.clear();
    ScanIds.clear();
    ScanPathsReadAgain.clear();
    RecordMap.Clear();
    UnlistedFolders.clear();
    RecordCount = 0;
    OldCatalogue old;
    // The status before the open: a file replaced after it then differs from the one read.
    if (::stat(kDatabaseFileName, &old.status) == 0 && S_ISREG(old.status.st_mode)) {
        old.statusKnown = true;
        RecordMap.Reserve(static_cast<size_t>(old.status.st_size) / kSlotSize + 1024);
    }
    BufferedReader oldFile;
    if (oldFile.Open(kDatabaseFileName) != 0)
        LogString(std::string("Cannot open database: ") + kDatabaseFileName, LogWarning);

    // The old catalogue loads while the walk lists and stats the files; both are needed
    // before the unchanged test.
    FolderWalk walk(WalkerCount(), false);
    std::vector<WalkedFile> files;
    files.reserve(static_cast<size_t>(FilesTotal.load()) + 64);
    {
        auto load = [&oldFile, &old] {
            LoadOldRecords(oldFile, old);
            // Changed under the read: then it is not known to be what was read.
            struct stat after {};
            if (!old.statusKnown || ::stat(kDatabaseFileName, &after) != 0 ||
                !SameFile(after, old.status))
                old.exact = false;
        };
        std::thread loader;
        if (!TryStartThread(loader, load)) load();
        ScanFolder(ImageFolder, walk, files);
        if (loader.joinable()) loader.join();
    }
    oldFile.Close();
    const size_t oldIds = RecordMap.Ids();

    // The old records below folders the walk could not list stay as they were.
    std::vector<unsigned char> kept;
    if (!UnlistedFolders.empty()) {
        kept.assign(oldIds, 0);
        for (Id id = 0; id < oldIds; ++id)
            kept[id] = InUnlistedFolder(RecordMap.Path(id)) ? 1 : 0;
    }

    // The ids of the walked images, in walk order. Results are merged as they come, so only
    // the reads under way are held at any time.
    std::vector<Id> walked;
    walked.reserve(files.size() + 64);
    // The ids whose old record is replaced by a new read: the file changed, whatever its time
    // says, so its thumbnail is made again too.
    std::vector<Id> readAgain;
    bool anyRead = false;
    {
        MetadataReaders readers(FieldKeys);
        MetadataReaders::Result r;
        auto merge = [&](MetadataReaders::Result& result) {
            if (!result.warning.empty()) LogString(result.warning, LogWarning);
            std::string stored;
            if (!BuildStoredText(result.path, result.values, stored)) {
                LogString("Skipped, path too long for a catalogue record: " +
                              EscapeControls(result.path),
                          LogWarning);
                walked[result.tag] = RecordTable::kNone;
                RecordMap.Erase(result.path);
                return;
            }
            RecordMap.Set(result.path, stored);
        };
        std::string path;  // reused: an unchanged file costs no allocation
        for (const WalkedFile& file : files) {
            path.assign(file.Folder());
            path += file.Name();
            Id id = RecordMap.Find(path);
            if (id != RecordTable::kNone && id < kept.size()) kept[id] = 0;  // seen after all
            const struct stat st = file.Status();
            if (id != RecordTable::kNone &&
                IsUnchanged(RecordMap.Text(id), FileTimeText(st), FileSizeText(st))) {
                walked.push_back(id);
                continue;
            }
            ++FilesUpdated;
            anyRead = true;
            if (id == RecordTable::kNone)
                id = RecordMap.Set(path, {});
            else if (!RecordMap.Text(id).empty())
                readAgain.push_back(id);  // it had a record
            walked.push_back(id);
            readers.Submit(path, st, walked.size() - 1);
            while (readers.Next(r, readers.Pending() > kMaxPendingReads)) merge(r);
        }
        std::vector<WalkedFile>().swap(files);
        while (readers.Next(r, true)) merge(r);
    }
    std::erase(walked, RecordTable::kNone);
    for (Id id = 0; id < kept.size(); ++id)
        if (kept[id] != 0) walked.push_back(id);

    SortByPath(walked, oldIds);
    std::vector<unsigned char> again(RecordMap.Ids(), 0);
    for (const Id id : readAgain) again[id] = 1;
    ScanPaths.reserve(walked.size());
    ScanPathsReadAgain.reserve(walked.size());
    ScanIds = walked;
    for (const Id id : walked) {
        ScanPaths.push_back(RecordMap.Path(id));
        ScanPathsReadAgain.push_back(again[id]);
    }

    // An unchanged collection gives the same bytes again: then the file is left alone rather
    // than rewritten. The load tells most such cases without a second read of the file.
    if (!(!anyRead && OldCatalogueHolds(old, walked)) && !CatalogueHolds(walked)) {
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
