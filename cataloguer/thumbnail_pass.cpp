// The thumbnail pass: the stale test per image, a fixed pool of workers fed from a queue, and
// the sweep of the thumbnail tree once every worker has ended.
#include "cataloguer/thumbnail_pass.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cerrno>
#include <deque>
#include <exception>
#include <mutex>
#include <thread>
#include <vector>

#include "cataloguer/scan.h"
#include "cataloguer/thumbnail.h"
#include "core/catalogue.h"
#include "core/config.h"
#include "core/log.h"
#include "core/text.h"
#include "platform/thread.h"

namespace lum {

namespace {

// Jobs queued per worker: enough to keep every worker busy while the pass stats the next paths.
constexpr size_t kQueuedJobsPerWorker = 4;
// Threads that test thumbnails for staleness at once.
constexpr unsigned kMaxStaleTesters = 8;

// The worker's whole body: one bad image must never end the pass or the program.
void ThumbThreadWrap(const tagHSTHUMBJOB& job) {
    try {
        MakeThumb(job);
    } catch (const std::exception& e) {
        LogString("Failed to make thumb of " + EscapeControls(job.imagePath) + ": " +
                      EscapeControls(e.what()),
                  LogWarning);
    } catch (...) {
        LogString("Failed to make thumb of " + EscapeControls(job.imagePath), LogWarning);
    }
}

// At most `limit` workers, started as jobs arrive and joined by Finish (or the destructor).
class ThumbPool {
public:
    explicit ThumbPool(int limit) : limit_(static_cast<size_t>(limit)) {}
    ~ThumbPool() { Finish(); }
    ThumbPool(const ThumbPool&) = delete;
    ThumbPool& operator=(const ThumbPool&) = delete;

    void Submit(tagHSTHUMBJOB job) {
        if (workers_.size() < limit_) StartWorker();
        if (workers_.empty()) {
            // Out of threads: the pass makes the thumbnail itself, one at a time.
            ThumbThreadWrap(job);
            return;
        }
        std::unique_lock lock(mutex_);
        roomy_.wait(lock, [&] { return queue_.size() < kQueuedJobsPerWorker * workers_.size(); });
        queue_.push_back(std::move(job));
        lock.unlock();
        ready_.notify_one();
    }

    void Finish() {
        {
            std::lock_guard lock(mutex_);
            closing_ = true;
        }
        ready_.notify_all();
        for (auto& worker : workers_)
            if (worker.joinable()) worker.join();
        workers_.clear();
    }

private:
    void StartWorker() {
        std::thread worker;
        if (TryStartThread(worker, [this] { Work(); })) {
            workers_.push_back(std::move(worker));
            return;
        }
        // Carry on with the workers there are; with none, each later job tries again.
        if (!workers_.empty()) limit_ = workers_.size();
    }

    void Work() {
        for (;;) {
            std::unique_lock lock(mutex_);
            ready_.wait(lock, [&] { return closing_ || !queue_.empty(); });
            if (queue_.empty()) return;
            tagHSTHUMBJOB job = std::move(queue_.front());
            queue_.pop_front();
            lock.unlock();
            roomy_.notify_one();
            ThumbThreadWrap(job);
        }
    }

    size_t limit_;
    std::vector<std::thread> workers_;
    std::mutex mutex_;
    std::condition_variable ready_;  // a job was queued, or the pass is closing
    std::condition_variable roomy_;  // a job was taken
    std::deque<tagHSTHUMBJOB> queue_;
    bool closing_ = false;
};

// Leftover temp files of thumbnail writers that were killed: ".lumthumb." and six characters.
bool IsThumbTempName(std::string_view name) {
    return name.size() == std::string_view(kThumbTempPrefix).size() + 6 &&
           name.starts_with(kThumbTempPrefix);
}

// The file-time texts of thumbnails, each looked up relative to its folder, which stays open
// while the paths that follow lie in it too: a folder path is resolved once, not once for
// every thumbnail in it, and no path string is built per thumbnail.
class ThumbFolderCache {
public:
    ThumbFolderCache() = default;
    ~ThumbFolderCache() { Close(); }
    ThumbFolderCache(const ThumbFolderCache&) = delete;
    ThumbFolderCache& operator=(const ThumbFolderCache&) = delete;

    // Whether the thumbnail of imagePath (ThumbPathFor's) can be read and has the file time
    // fileTime ("%d").
    bool ThumbTimeIs(std::string_view imagePath, std::string_view fileTime) {
        const size_t slash = imagePath.rfind('/');
        const size_t nameAt = slash == std::string_view::npos ? 0 : slash + 1;
        const size_t at = FindNoCase(imagePath, ImageFolder);
        // The image folder's text lies in the folder part of the path: the thumbnail's folder
        // is that of every image in the same folder.
        if (at != std::string::npos && at + ImageFolder.size() <= nameAt) {
            const std::string_view imageFolder(imagePath.data(), nameAt);
            if (!byImageFolder_ || imageFolder != imageFolder_ || at != at_ || fd_ < 0) {
                byImageFolder_ = true;
                imageFolder_.assign(imageFolder);
                at_ = at;
                std::string folder(imageFolder.substr(0, at));
                folder += ThumbFolder;
                folder += imageFolder.substr(at + ImageFolder.size());
                Open(folder);
            }
            if (folder_.empty() || folder_.back() == '/') {
                name_.assign(imagePath.substr(nameAt));
                name_ += ".jpg";
                return TimeIs(name_.c_str(), fileTime);
            }
        }
        // Any other shape of path: the thumbnail path as ThumbPathFor makes it.
        const std::string thumbPath = ThumbPathFor(imagePath);
        const size_t thumbSlash = thumbPath.rfind('/');
        const size_t thumbNameAt = thumbSlash == std::string::npos ? 0 : thumbSlash + 1;
        byImageFolder_ = false;
        Open(thumbPath.substr(0, thumbNameAt));
        return TimeIs(thumbPath.c_str() + thumbNameAt, fileTime);
    }

private:
    void Open(const std::string& folder) {
        if (fd_ >= 0 && folder == folder_) return;
        Close();
        folder_ = folder;
        fd_ = ::open(folder_.empty() ? "." : folder_.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
    }
    // An empty or unreadable thumbnail is no thumbnail, whatever its time says.
    bool TimeIs(const char* name, std::string_view fileTime) const {
        struct stat st {};
        if (fd_ < 0 || ::fstatat(fd_, name, &st, 0) != 0) return false;
        return S_ISREG(st.st_mode) && st.st_size > 0 && ReadableByMode(st) &&
               FileTimeText(st) == fileTime;
    }
    static bool ReadableByMode(const struct stat& st) {
        static const uid_t user = ::geteuid();
        static const gid_t group = ::getegid();
        if (user == 0) return true;
        if (st.st_uid == user) return (st.st_mode & S_IRUSR) != 0;
        if (st.st_gid == group) return (st.st_mode & S_IRGRP) != 0;
        return (st.st_mode & S_IROTH) != 0;
    }
    void Close() {
        if (fd_ >= 0) ::close(fd_);
        fd_ = -1;
    }
    bool byImageFolder_ = false;  // the open folder stands for imageFolder_
    std::string imageFolder_;
    size_t at_ = 0;
    std::string folder_;
    std::string name_;
    int fd_ = -1;
};

// The image path that the file name in folder of the thumbnail tree stands for, into path.
void ImagePathFor(const std::string& folder, std::string_view name, std::string& path) {
    path.assign(folder);
    path += name;
    path.resize(path.size() >= 4 ? path.size() - 4 : 0);
    const size_t at = FindNoCase(path, ThumbFolder);
    if (at != std::string::npos) path.replace(at, ThumbFolder.size(), ImageFolder);
}

// The thumbnail folders of image folders the scan could not list: their images were not seen,
// so nothing below them is judged an orphan.
std::vector<std::string> ProtectedThumbFolders() {
    std::vector<std::string> folders;
    for (std::string folder : UnlistedFolders) {
        ReplaceFirst(folder, ImageFolder, ThumbFolder);
        folders.push_back(std::move(folder));
    }
    return folders;
}

bool PruneFolder(int fd, const std::string& path, const std::vector<std::string>& spared,
                 bool parallel = false);

// Sweeps the subfolders names of the open folder fd (path) on a few threads, each subtree on
// one; removes those left empty. Returns how many were removed.
int PruneSubfolders(int fd, const std::string& path, const std::vector<std::string>& names,
                    const std::vector<std::string>& spared) {
    std::vector<unsigned char> empty(names.size(), 0);
    std::atomic<size_t> next{0};
    auto work = [&] {
        for (size_t i = next++; i < names.size(); i = next++) {
            const std::string childPath = path + names[i] + "/";
            if (std::find(spared.begin(), spared.end(), childPath) != spared.end()) continue;
            const int child =
                ::openat(fd, names[i].c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
            if (child >= 0 && PruneFolder(child, childPath, spared)) empty[i] = 1;
        }
    };
    std::vector<std::thread> threads;
    const size_t count = std::min<size_t>(std::min(UsableProcessors(), kMaxStaleTesters),
                                          names.size());
    for (size_t i = 1; i < count; ++i) {
        std::thread t;
        if (!TryStartThread(t, work)) break;
        threads.push_back(std::move(t));
    }
    work();
    for (auto& t : threads) t.join();
    int removed = 0;
    for (size_t i = 0; i < names.size(); ++i) {
        // A folder that could not be removed is still there, and keeps its parent.
        if (empty[i] != 0 && ::unlinkat(fd, names[i].c_str(), AT_REMOVEDIR) == 0) ++removed;
    }
    return removed;
}

// Sweeps the open folder fd (path ends in '/'); closes fd. True when nothing is left in it.
// With parallel set, its subfolders are swept on a few threads at once.
bool PruneFolder(int fd, const std::string& path, const std::vector<std::string>& spared,
                 bool parallel) {
    DIR* dir = ::fdopendir(fd);
    if (dir == nullptr) {
        ::close(fd);
        return false;
    }
    int left = 0;
    std::string imagePath;  // reused: no string is made per thumbnail
    std::vector<std::string> subfolders;
    while (const dirent* entry = ::readdir(dir)) {
        const std::string_view name = entry->d_name;
        if (name == "." || name == "..") continue;
        ++left;
        // The listing's own type spares a stat per thumbnail; only a file system that does
        // not tell needs one.
        unsigned char type = entry->d_type;
        if (type == DT_UNKNOWN) {
            struct stat st {};
            if (::fstatat(fd, entry->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
            type = S_ISDIR(st.st_mode) ? DT_DIR : S_ISREG(st.st_mode) ? DT_REG : DT_UNKNOWN;
        }
        if (type == DT_DIR && parallel) {
            subfolders.emplace_back(name);  // swept once the listing is done
        } else if (type == DT_DIR) {
            const std::string childPath = path + std::string(name) + "/";
            if (std::find(spared.begin(), spared.end(), childPath) != spared.end()) continue;
            const int child =
                ::openat(fd, entry->d_name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
            if (child >= 0 && PruneFolder(child, childPath, spared) &&
                ::unlinkat(fd, entry->d_name, AT_REMOVEDIR) == 0) {
                --left;
            }
        } else if (type == DT_REG) {
            // Only a thumbnail's name is ever deleted: whatever else lies here is not ours.
            bool orphan = IsThumbTempName(name);
            if (!orphan && IsThumbnailName(name)) {
                ImagePathFor(path, name, imagePath);
                const RecordTable::Id record = RecordMap.Find(imagePath);
                orphan = record == RecordTable::kNone || RecordMap.Text(record).empty();
            }
            if (orphan && ::unlinkat(fd, entry->d_name, 0) == 0) --left;
        }
        // Links, other files and other kinds of file stay, and keep their folder.
    }
    if (!subfolders.empty()) left -= PruneSubfolders(fd, path, subfolders, spared);
    ::closedir(dir);
    return left == 0;
}

// Whether folder a is b or lies inside it; both end in '/'. Case is ignored, as the tree rule
// ignores it.
bool Within(const std::string& a, const std::string& b) {
    return a.size() >= b.size() && CompareNoCase(std::string_view(a).substr(0, b.size()), b) == 0;
}

std::string WithSlash(std::string folder) {
    NormaliseSlashes(folder, kSlashAppend);
    return folder;
}

struct FolderId {
    dev_t dev;
    ino_t ino;
    bool operator==(const FolderId&) const = default;
};

// The folder and every folder above it, nearest first, found by walking ".." from the folder
// itself: the kernel's own road, so bind mounts, links and ".." in the text lead where they
// really lead. A folder that does not exist yet is stood in for by its nearest existing
// parent (exists is then false). False when not even a parent can be opened.
bool FolderChain(std::string folder, std::vector<FolderId>& chain, bool& exists) {
    chain.clear();
    exists = true;
    NormaliseSlashes(folder, kSlashStrip);
    int fd = -1;
    while ((fd = ::open(folder.empty() ? "." : folder.c_str(),
                        O_PATH | O_DIRECTORY | O_CLOEXEC)) < 0) {
        if (errno != ENOENT || folder.empty() || folder == "/") return false;
        exists = false;
        const size_t slash = folder.rfind('/');
        folder = slash == std::string::npos ? std::string()
                 : slash == 0               ? std::string("/")
                                            : folder.substr(0, slash);
    }
    // Deep enough for any real tree, and an end should ".." ever lead in a circle.
    constexpr int kMaxDepth = 4096;
    for (int depth = 0; depth < kMaxDepth; ++depth) {
        struct stat st {};
        if (::fstat(fd, &st) != 0) break;
        const FolderId id{st.st_dev, st.st_ino};
        if (!chain.empty() && chain.back() == id) break;  // ".." of the root is the root
        chain.push_back(id);
        const int parent = ::openat(fd, "..", O_PATH | O_DIRECTORY | O_CLOEXEC);
        ::close(fd);
        fd = parent;
        if (fd < 0) break;
    }
    if (fd >= 0) ::close(fd);
    return !chain.empty();
}

bool Holds(const std::vector<FolderId>& chain, const FolderId& id) {
    return std::find(chain.begin(), chain.end(), id) != chain.end();
}

// Whether the thumbnail of ScanPaths[i] must be made: missing, its time not the record's, or
// the record read again in this scan (it may describe another picture under the same time: a
// copy that kept the time, a turn written into the Exif). A kept record whose folder could not
// be listed is left alone: its image cannot be read now.
bool ThumbnailStale(size_t i, ThumbFolderCache& folders) {
    const std::string_view path = ScanPaths[i];
    if (!UnlistedFolders.empty() && InUnlistedFolder(path)) return false;
    if (ScanPathsReadAgain.size() == ScanPaths.size() && ScanPathsReadAgain[i] != 0) return true;
    // The scan's id of the path, when it is the record the path views; else a lookup.
    RecordTable::Id record = i < ScanIds.size() ? ScanIds[i] : RecordTable::kNone;
    if (record >= RecordMap.Ids() || RecordMap.Erased(record) ||
        RecordMap.Path(record).data() != path.data())
        record = RecordMap.Find(path);
    std::string_view fileTime;
    if (record != RecordTable::kNone) {
        fileTime = RecordMap.Text(record);
        fileTime = fileTime.substr(0, fileTime.find('|'));
    }
    return !folders.ThumbTimeIs(path, fileTime);
}

// The stale test of every path, in slices on a few threads: each test is a lookup and a stat,
// and the records and settings are only read meanwhile.
std::vector<unsigned char> StaleThumbnails() {
    constexpr size_t kMinSlice = 512;
    const size_t count = ScanPaths.size();
    std::vector<unsigned char> stale(count, 0);
    const size_t slices =
        std::clamp<size_t>(count / kMinSlice, 1, std::min(UsableProcessors(), kMaxStaleTesters));
    const size_t per = (count + slices - 1) / slices;
    auto test = [&stale](size_t begin, size_t end) {
        ThumbFolderCache folders;
        for (size_t i = begin; i < end; ++i) stale[i] = ThumbnailStale(i, folders) ? 1 : 0;
    };
    std::vector<std::thread> testers;
    for (size_t begin = per; begin < count; begin += per) {
        std::thread t;
        const size_t end = std::min(count, begin + per);
        if (TryStartThread(t, [&test, begin, end] { test(begin, end); }))
            testers.push_back(std::move(t));
        else
            test(begin, end);  // out of threads: this one does it
    }
    test(0, std::min(count, per));
    for (auto& t : testers) t.join();
    return stale;
}

}  // namespace

bool IsThumbnailName(std::string_view name) {
    if (!name.ends_with(".jpg") || name.size() <= 4) return false;
    name.remove_suffix(4);
    const size_t dot = name.rfind('.');
    const std::string_view extension = dot == std::string_view::npos ? name : name.substr(dot + 1);
    return ImageExtensions.Contains(ToLowerAscii(extension));
}

int ThumbWorkerCount(int threads) { return std::clamp(threads, 1, kMaxThumbWorkers); }

bool ReplaceFirst(std::string& text, std::string_view find, std::string_view replacement) {
    const size_t at = FindNoCase(text, find);
    if (at == std::string::npos) return false;
    text.replace(at, find.size(), replacement);
    return true;
}

std::string ThumbPathFor(std::string_view imagePath) {
    std::string path(imagePath);
    ReplaceFirst(path, ImageFolder, ThumbFolder);
    return path + ".jpg";
}

std::string ThumbFolderProblem() {
    if (ThumbFolder.empty() || ThumbFolder == "/")
        return "the thumbnail folder is empty or \"/\": " + ThumbFolder;
    const std::string images = WithSlash(ImageFolder);
    const std::string thumbs = WithSlash(ThumbFolder);
    const std::string clash =
        "the image folder and the thumbnail folder are the same or one lies inside the other: " +
        ImageFolder + " " + ThumbFolder;
    // The texts first: the tree rule maps one to the other without regard to case.
    if (Within(images, thumbs) || Within(thumbs, images)) return clash;
    // Then the folders themselves, by device and inode: the same folder may be reached through
    // a second mount (a bind mount, a share mounted twice) or a link.
    std::vector<FolderId> imageChain, thumbChain;
    bool imagesExist = false, thumbsExist = false;
    if (!FolderChain(images, imageChain, imagesExist) || !imagesExist)
        return "the image folder cannot be opened: " + ImageFolder;
    if (!FolderChain(thumbs, thumbChain, thumbsExist))
        return "the thumbnail folder cannot be opened: " + ThumbFolder;
    // A thumbnail folder yet to be made lies inside its nearest existing parent.
    if (Holds(thumbChain, imageChain.front())) return clash;
    if (thumbsExist && Holds(imageChain, thumbChain.front())) return clash;
    // A second mount of a folder below the image folder: only the walk meets it.
    if (ThumbFolderInImageTree) return clash;
    return {};
}

int PruneThumbs(std::string folder) {
    const std::vector<std::string> spared = ProtectedThumbFolders();
    if (std::find(spared.begin(), spared.end(), folder) != spared.end()) return 0;
    const int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return 0;
    if (!PruneFolder(fd, folder, spared, true)) return 0;
    ::rmdir(folder.c_str());
    return 1;
}

void MakeThumbnails() {
    if (const std::string problem = ThumbFolderProblem(); !problem.empty()) {
        LogString("Thumbs not made: " + EscapeControls(problem), LogError);
        ScanFailed = 1;
        return;
    }
    {
        const std::vector<unsigned char> stale = StaleThumbnails();
        ThumbPool pool(ThumbWorkerCount(ThumbThreads));
        for (size_t i = 0; i < ScanPaths.size(); ++i) {
            ++ThumbsChecked;
            if (stale[i] == 0) continue;
            const std::string_view path = ScanPaths[i];
            std::string thumbPath = ThumbPathFor(path);
            const size_t dot = path.rfind('.');
            std::string extension =
                ToLowerAscii(dot == std::string_view::npos ? path : path.substr(dot + 1));
            ++ThumbsUpdated;
            pool.Submit({std::string(path), std::move(extension), std::move(thumbPath)});
        }
        pool.Finish();  // the sweep must not meet a worker still writing
    }
    PruneThumbs(ThumbFolder);
}

}  // namespace lum
