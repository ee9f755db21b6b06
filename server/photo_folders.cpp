// Where a file or folder lies relative to the guarded folders: by real paths, or by the
// identities (device and inode) of the folders a walk passes.
#include "server/photo_folders.h"

#include <sys/stat.h>

#include <chrono>
#include <memory>
#include <vector>

#include "core/catalogue.h"
#include "core/config.h"
#include "core/datafiles.h"
#include "core/image_files.h"
#include "core/status_file.h"
#include "core/tx_log.h"
#include "server/kept_values.h"

namespace lum {

namespace {

// A folder's identity, device and inode; when it could not be read, known stays false and Is never
// matches, so an unresolved guarded folder matches nothing by identity.
struct FolderId {
    bool known = false;
    uint64_t device = 0;
    uint64_t inode = 0;

    bool Is(uint64_t dev, uint64_t ino) const { return known && device == dev && inode == ino; }
};

// An empty path or a failed stat gives an unknown identity rather than an error. The stat follows
// links, so the identity is that of whatever the path finally names.
FolderId IdOf(const std::string& path) {
    struct stat st {};
    if (path.empty() || ::stat(path.c_str(), &st) != 0) return FolderId{};
    return FolderId{true, static_cast<uint64_t>(st.st_dev), static_cast<uint64_t>(st.st_ino)};
}

// The guarded folders as they stand now: real paths and identities. The program's folder is
// the current one (the server makes its own folder the current one at start).
struct GuardedFolders {
    std::string images, thumbs, program, logs, accessLog;
    FolderId imagesId, thumbsId, programId, logsId, accessLogId;
};

// The key is not read: every path comes from the current settings, and the program folder is
// always ".". Each path is resolved first, then its identity is read from the resolved path.
GuardedFolders ReadGuardedFolders(const std::string&) {
    const Settings& settings = CurrentSettings();
    GuardedFolders out;
    out.images = RealPath(settings.imageFolder);
    out.thumbs = RealPath(settings.thumbFolder);
    out.program = RealPath(".");
    out.logs = RealPath(kTxLogFolder);
    out.accessLog = RealPath(settings.server.logFile);
    out.imagesId = IdOf(out.images);
    out.thumbsId = IdOf(out.thumbs);
    out.programId = IdOf(out.program);
    out.logsId = IdOf(out.logs);
    out.accessLogId = IdOf(out.accessLog);
    return out;
}

// The settings a kept value was read for, and when this thread took it.
struct ReadFor {
    std::string folder, images, thumbs, accessLog;
    std::chrono::steady_clock::time_point at;

    // A kept value counts only while it is younger than kKeepReadValues and was read for the same
    // folder and the very same three setting strings. A changed setting therefore misses at once,
    // even inside that time.
    bool Holds(const std::string& wanted, const Settings& settings,
               std::chrono::steady_clock::time_point now) const {
        return now - at < kKeepReadValues && folder == wanted &&
               images == settings.imageFolder && thumbs == settings.thumbFolder &&
               accessLog == settings.server.logFile;
    }
    static ReadFor Now(const std::string& folder, const Settings& settings,
                       std::chrono::steady_clock::time_point now) {
        return ReadFor{folder, settings.imageFolder, settings.thumbFolder,
                       settings.server.logFile, now};
    }
};

// Each thread keeps what it last took from the shared values, so a request pays neither a
// lock nor an allocation for them; a changed setting counts at once.
const GuardedFolders& Guarded() {
    // Shared by all threads and keyed by the three settings, so a thread that misses usually finds
    // the value another thread already read.
    static KeptValues<std::string, GuardedFolders> kept;
    thread_local ReadFor readFor;
    thread_local std::shared_ptr<const GuardedFolders> folders;
    const Settings& settings = CurrentSettings();
    const auto now = std::chrono::steady_clock::now();
    // Guarded passes an empty folder, as only the settings decide its value.
    if (folders != nullptr && readFor.Holds(std::string(), settings, now)) return *folders;
    // The key joins the settings with newlines, e.g. "/p", "/p/t" and "/l/a.log" give
    // "/p\n/p/t\n/l/a.log".
    folders = kept.Get(settings.imageFolder + '\n' + settings.thumbFolder + '\n' +
                           settings.server.logFile,
                       ReadGuardedFolders);
    readFor = ReadFor::Now(std::string(), settings, now);
    return *folders;
}

// An empty folder is one that could not be resolved: it holds nothing.
bool IsOrBelow(const std::string& folder, const std::string& path) {
    return !folder.empty() && (path == folder || IsBelowFolder(folder, path));
}

// The names of the program's data files in its folder; their lock and temporary files begin
// with the same name.
bool IsProgramFileName(std::string_view name) {
    for (std::string_view own : {std::string_view(kConfigFileName),
                                 std::string_view(kDatabaseFileName),
                                 std::string_view(kKeywordsFileName),
                                 std::string_view(kStatusFileName),
                                 std::string_view(kMimesFileName),
                                 std::string_view(kCataloguerGuardFileName)}) {
        // Matches the name itself or the name followed by a dot: with own "cat", both "cat" and
        // "cat.tmp" match, while "catalog" does not.
        if (name.starts_with(own) && (name.size() == own.size() || name[own.size()] == '.'))
            return true;
    }
    return false;
}

GuardedPlace PlaceIn(const GuardedFolders& guarded, const std::string& real) {
    GuardedPlace place;
    if (real.empty()) return place;
    place.thumbnail = IsOrBelow(guarded.thumbs, real);
    // A thumbnail also counts as a photo, whether or not the thumbnail folder lies inside the
    // image folder.
    place.photo = place.thumbnail || IsOrBelow(guarded.images, real);
    // Only the program folder itself, not anything below it.
    place.inProgramFolder = !guarded.program.empty() && real == guarded.program;
    place.program = IsOrBelow(guarded.logs, real) ||
                    (!guarded.accessLog.empty() && real == guarded.accessLog);
    // A data file name counts only directly inside the program folder. With program "/opt/lum",
    // "/opt/lum/NAME" has its last slash at 8, which is the folder's length, so it matches.
    // "/opt/lum/sub/NAME" has its last slash at 12 and does not match.
    const size_t slash = real.rfind('/');
    if (slash != std::string::npos && !guarded.program.empty() &&
        real.compare(0, slash, guarded.program) == 0 && slash == guarded.program.size() &&
        IsProgramFileName(std::string_view(real).substr(slash + 1)))
        place.program = true;
    return place;
}

// The path decides first, and the folder's own identity is added to it. A folder mounted or linked
// where a guarded one is found is then caught as well.
GuardedPlace ReadBlockPlace(const std::string& folder) {
    GuardedPlace place = PlaceIn(Guarded(), RealPath(folder));
    tagHSFILESTAT st;
    FileStat(folder, st);
    if (st.exists) {
        GuardedPlace byId;
        StepIntoFolder(byId, st);
        place |= byId;
    }
    return place;
}

}  // namespace

// Each flag is ORed, so a place once guarded stays guarded.
GuardedPlace& GuardedPlace::operator|=(const GuardedPlace& other) {
    photo = photo || other.photo;
    thumbnail = thumbnail || other.thumbnail;
    program = program || other.program;
    inProgramFolder = inProgramFolder || other.inProgramFolder;
    return *this;
}

std::string KeptRealPath(const std::string& folder) {
    static KeptValues<std::string, std::string> kept;
    if (folder.empty()) return std::string();
    // An empty folder is answered without being kept.
    return *kept.Get(folder, [](const std::string& path) { return RealPath(path); });
}

bool IsThumbnailFolder(const std::string& folder) {
    const std::string thumbs = KeptRealPath(CurrentSettings().thumbFolder);
    const std::string real = KeptRealPath(folder);
    return !thumbs.empty() && (real == thumbs || IsBelowFolder(thumbs, real));
}

GuardedPlace BlockFolderPlace(const std::string& folder) {
    static KeptValues<std::string, GuardedPlace> kept;
    struct Taken {
        ReadFor readFor;
        GuardedPlace place;
    };
    // A few blocks at most: a short list searched in order.
    thread_local std::vector<Taken> taken;
    const Settings& settings = CurrentSettings();
    const auto now = std::chrono::steady_clock::now();
    for (const Taken& entry : taken)
        if (entry.readFor.Holds(folder, settings, now)) return entry.place;
    // The key holds the folder and the settings, so a changed setting reads the place anew.
    const GuardedPlace place =
        *kept.Get(folder + '\n' + settings.imageFolder + '\n' + settings.thumbFolder + '\n' +
                      settings.server.logFile,
                  [&folder](const std::string&) { return ReadBlockPlace(folder); });
    // At most one entry per folder. At 16 entries the whole list is dropped rather than searched
    // longer.
    std::erase_if(taken, [&](const Taken& entry) { return entry.readFor.folder == folder; });
    if (taken.size() >= 16) taken.clear();
    taken.push_back(Taken{ReadFor::Now(folder, settings, now), place});
    return place;
}

// The photo, thumbnail and program flags stay set once a step sets them. inProgramFolder is
// overwritten at each step, so it holds only while the current folder is the program's own.
void StepIntoFolder(GuardedPlace& place, const tagHSFILESTAT& folder) {
    const GuardedFolders& guarded = Guarded();
    const uint64_t dev = folder.device, ino = folder.inode;
    if (guarded.thumbsId.Is(dev, ino)) place.thumbnail = true;
    if (place.thumbnail || guarded.imagesId.Is(dev, ino)) place.photo = true;
    if (guarded.logsId.Is(dev, ino)) place.program = true;
    place.inProgramFolder = guarded.programId.Is(dev, ino);
}

// A data file name counts only when the step before entered the program folder itself. The access
// log is caught by its identity wherever it is reached.
void StepToFile(GuardedPlace& place, std::string_view name, const tagHSFILESTAT& file) {
    if (place.inProgramFolder && IsProgramFileName(name)) place.program = true;
    place.inProgramFolder = false;
    if (Guarded().accessLogId.Is(file.device, file.inode)) place.program = true;
}

// An empty path gives a place with every flag false.
GuardedPlace PlaceOfRealPath(const std::string& real) { return PlaceIn(Guarded(), real); }

}  // namespace lum
