#include "tagwriter/apply.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <cctype>
#include <map>
#include <memory>
#include <optional>

#include "core/config.h"
#include "core/tag_writer.h"
#include "core/text.h"
#include "platform/file.h"
#include "tagwriter/exiv2_tags.h"
#include "tagwriter/gps.h"
#include "tagwriter/image_file.h"
#include "tagwriter/progress.h"
#include "tagwriter/tx_line.h"

namespace lum::tagwriter {

namespace {

// Lines are short (a catalogue record fits in 1,023 bytes); a longer one is damage.
constexpr size_t kMaxLine = 64 * 1024;
constexpr size_t kChunk = 256 * 1024;

// Appends time-stamped lines to "tagwriter.log"; falls back to standard error.
class RunLog {
public:
    explicit RunLog(const std::string& path)
        : fd_(::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644)) {}
    ~RunLog() {
        if (fd_ >= 0) ::close(fd_);
    }
    RunLog(const RunLog&) = delete;
    RunLog& operator=(const RunLog&) = delete;

    void Line(const std::string& text) {
        char stamp[64] = "";
        const std::time_t now = std::time(nullptr);
        struct tm local {};
        if (::localtime_r(&now, &local))
            std::strftime(stamp, sizeof stamp, "%Y-%m-%d %H:%M:%S ", &local);
        // Paths come from the log's lines: keep control bytes from forging log lines.
        std::string line = stamp;
        AppendEscapedControls(line, text, EscapeSet::kControlsOnly);
        line += '\n';
        const int fd = fd_ >= 0 ? fd_ : 2;
        if (::write(fd, line.data(), line.size()) < 0) {
            // Nowhere left to report it.
        }
    }

private:
    int fd_;
};

// The answer for one line of tx.log.
struct LineResult {
    enum Status { kApplied, kFailed, kPending } status = kApplied;
    std::string reason;
};

LineResult Failed(std::string reason) { return {LineResult::kFailed, std::move(reason)}; }

// One answer line on standard output: "<end> applied" (with a note when there is one),
// "<end> failed <reason>" or "<end> pending <reason>", the reason kept to one short line.
void Answer(uint64_t end, const LineResult& result) {
    static constexpr const char* kWords[] = {"applied", "failed", "pending"};
    std::string line = std::to_string(end) + ' ' + kWords[result.status];
    if (result.status != LineResult::kApplied || !result.reason.empty()) {
        std::string reason = result.reason;
        if (reason.size() > 300) {
            // Cut before a character, not inside one.
            size_t cut = 300;
            while (cut > 0 && (static_cast<unsigned char>(reason[cut]) & 0xc0) == 0x80) --cut;
            reason.resize(cut);
        }
        BlankControlBytes(reason);
        line += ' ' + (reason.empty() ? std::string("unknown") : reason);
    }
    line += '\n';
    if (WriteAll(1, line) != 0) {
        // The exit status still tells the caller what happened.
    }
}

GpsDefaultsText GpsText(const Settings& settings) {
    return {settings.gpsLatitudeRef,     settings.gpsLatitude,    settings.gpsLongitudeRef,
            settings.gpsLongitude,       settings.gpsAltitudeRef, settings.gpsAltitude,
            settings.gpsImgDirectionRef, settings.gpsImgDirection};
}

// Why a line waits, in words a person reads in the answer to the write.
std::string PendingReason(const std::string& path, const FileProblem& problem) {
    std::string why = problem.reason;
    if (why == std::strerror(ENOSPC)) {
        why = "no space left on the disk of " + FolderOf(path);
    } else if (why == std::strerror(EDQUOT)) {
        why = "the disk quota is used up on the disk of " + FolderOf(path);
    } else if (!why.empty()) {
        why[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(why[0])));
    }
    return kNotSavedYet + why;
}

class Run {
public:
    Run(const Settings& settings, const std::string& configPath, const std::string& root,
        RunLog& log)
        : settings_(settings), configPath_(configPath), root_(root), log_(log) {}

    // Applies one complete line (without its line feed) found at offset. A line is checked
    // whole first: one that cannot be applied as a whole writes nothing. A line of an image
    // that has a line pending in this run waits behind it, so an image's lines keep their
    // order.
    LineResult ApplyLine(std::string_view line, uint64_t offset) {
        TagEdit edit;
        std::string error;
        if (!ParseTxLine(line, edit, error)) {
            log_.Line("Skipped the line at byte " + std::to_string(offset) +
                      " of tx.log: " + error);
            return Failed(error);
        }
        if (waiting_.count(edit.path) != 0) {
            log_.Line("Held back " + edit.path + ": an earlier line of it is still pending");
            return {LineResult::kPending, waiting_[edit.path]};
        }
        const LineResult result = ApplyEdit(edit);
        if (result.status == LineResult::kPending) waiting_[edit.path] = result.reason;
        return result;
    }

private:
    LineResult ApplyEdit(TagEdit& edit) {
        if (edit.gps == GpsAction::Add || edit.gps == GpsAction::AddWhereNone) {
            if (Gps().tags.empty()) {
                log_.Line("Skipped " + edit.path +
                          ": the configured GPS position cannot be read; nothing written");
                return Failed("the configured GPS position cannot be read");
            }
        }
        if (edit.Empty()) return {};
        ImageFile image;
        FileProblem problem;
        if (!ReadImageFile(edit.path, root_, image, problem)) return NotDone(edit.path, problem);
        std::string error;
        const std::vector<ExifTag> none;
        const StorePieces store = [&](std::string_view head, std::string_view tail) {
            return ReplaceImageFile(image, head, tail, problem);
        };
        const bool addsPosition =
            edit.gps == GpsAction::Add || edit.gps == GpsAction::AddWhereNone;
        KeptValues kept;
        const Rewrite rewrite = RewriteTags(image.bytes.get(), image.size, edit,
                                            addsPosition ? Gps().tags : none, store, error, &kept);
        // The file's own values stay, and the answer says so; the rest of the line applies.
        std::string note;
        if (kept.position) note = kKeptOwnPositionNote;
        if (kept.copyright) note += (note.empty() ? "" : "; ") + std::string(kKeptOwnCopyrightNote);
        switch (rewrite) {
        case Rewrite::kStored:
            log_.Line("Tagged " + edit.path + (note.empty() ? "" : " (" + note + ")"));
            break;
        case Rewrite::kUnchanged:
            log_.Line("Tagged " + edit.path + " (" + (note.empty() ? "it held these values already" : note) + ")");
            break;
        case Rewrite::kStoreFailed:
            return NotDone(edit.path, problem);
        case Rewrite::kFailed:
            log_.Line("Skipped " + edit.path + ": " + error + "; the file is left as it was");
            return Failed(error);
        }
        return {LineResult::kApplied, note};
    }

    LineResult NotDone(const std::string& path, const FileProblem& problem) {
        if (problem.transient) {
            log_.Line("Stopped at " + path + ": " + problem.detail + "; the line stays pending");
            return {LineResult::kPending, PendingReason(path, problem)};
        }
        log_.Line("Skipped " + path + ": " + problem.detail);
        return Failed(problem.reason);
    }

    // The default position is read when the first line asks for it.
    const GpsTags& Gps() {
        if (gps_) return *gps_;
        gps_ = ReadGpsDefaults(GpsText(settings_));
        for (const std::string& problem : gps_->problems)
            log_.Line("GPS default not used: " + problem + " in " + configPath_);
        return *gps_;
    }

    const Settings& settings_;
    std::string configPath_;
    std::string root_;
    RunLog& log_;
    std::optional<GpsTags> gps_;
    // Images with a line pending in this run, and why.
    std::map<std::string, std::string> waiting_;
};

// The configuration's image folder, resolved (the current folder when not set); "" when
// it cannot be resolved to a folder.
std::string ImageRoot(const Settings& settings, std::string& error) {
    const std::string folder = settings.imageFolder.empty() ? "." : settings.imageFolder;
    std::unique_ptr<char, decltype(&std::free)> real(::realpath(folder.c_str(), nullptr),
                                                     &std::free);
    struct stat status {};
    if (!real || ::stat(real.get(), &status) != 0 || !S_ISDIR(status.st_mode)) {
        error = "the image folder " + folder + " is not a folder it can use: " +
                std::strerror(real ? ENOTDIR : errno);
        return std::string();
    }
    return real.get();
}

}  // namespace

std::string ProgressPath(const std::string& txLogPath) { return txLogPath + ".applied"; }

std::string TagWriterLogPath(const std::string& txLogPath) {
    return FolderOf(txLogPath) + "/tagwriter.log";
}

int ApplyTransactionLog(const std::string& txLogPath, const std::string& configPath) {
    RunLog log(TagWriterLogPath(txLogPath));
    struct stat logStatus {};
    if (::stat(txLogPath.c_str(), &logStatus) != 0 && errno == ENOENT) return kApplied;

    // The image folder bounds every write, so a run without it does nothing.
    std::string error;
    std::string configText;
    if (const int readError = ReadWholeFile(configPath, configText); readError != 0) {
        log.Line("Cannot run: cannot read the configuration " + configPath + ": " +
                 std::strerror(readError));
        return kCannotRun;
    }
    const Settings settings = ParseConfiguration(configText);
    const std::string root = ImageRoot(settings, error);
    if (root.empty()) {
        log.Line("Cannot run: " + error);
        return kCannotRun;
    }

    ProgressFile progress;
    if (!progress.OpenAndLock(ProgressPath(txLogPath), error)) {
        log.Line("Cannot run: " + error);
        return kCannotRun;
    }
    // Under the lock: whatever an earlier run applied is in the state file by now.
    const int fd = ::open(txLogPath.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0 || ::fstat(fd, &logStatus) != 0 || !S_ISREG(logStatus.st_mode)) {
        log.Line("Cannot run: cannot read " + txLogPath + ": " + std::strerror(errno));
        if (fd >= 0) ::close(fd);
        return kCannotRun;
    }

    LogPosition position = progress.Read();
    bool sameLog = position.device == static_cast<uint64_t>(logStatus.st_dev) &&
                   position.inode == static_cast<uint64_t>(logStatus.st_ino) &&
                   position.offset <= static_cast<uint64_t>(logStatus.st_size);
    // The last bytes before the offset, for the hash that tells this log from a rewritten one.
    std::string tail;
    if (sameLog && position.offset > 0) {
        const size_t size = static_cast<size_t>(std::min<uint64_t>(position.offset, kTailBytes));
        tail.assign(size, '\0');
        const off_t from = static_cast<off_t>(position.offset - size);
        sameLog = ::pread(fd, tail.data(), size, from) == static_cast<ssize_t>(size) &&
                  HashBytes(tail.data(), size) == position.tailHash;
    }
    if (!sameLog) {
        if (position.offset != 0 || position.inode != 0)
            log.Line("tx.log was replaced or truncated; applying it from its beginning");
        position = LogPosition{};  // held lines of another log go with it
        tail.clear();
        position.device = static_cast<uint64_t>(logStatus.st_dev);
        position.inode = static_cast<uint64_t>(logStatus.st_ino);
    }

    InitialiseExiv2();
    Run run(settings, configPath, root, log);
    bool anyFailed = false;
    bool anyPending = false;
    bool stopped = false;

    // Lines an earlier run left pending come first, in log order.
    std::vector<HeldLine> stillHeld;
    for (const HeldLine& held : position.held) {
        std::string line(static_cast<size_t>(held.end - held.start), '\0');
        ssize_t n;
        while (::flock(fd, LOCK_SH) != 0 && errno == EINTR) {
        }
        do {
            n = ::pread(fd, line.data(), line.size(), static_cast<off_t>(held.start));
        } while (n < 0 && errno == EINTR);
        ::flock(fd, LOCK_UN);
        LineResult result;
        if (n != static_cast<ssize_t>(line.size()) || line.back() != '\n') {
            result = Failed("the line can no longer be read");
        } else {
            line.pop_back();
            result = line.size() > kMaxLine
                         ? Failed("longer than " + std::to_string(kMaxLine) + " bytes")
                         : run.ApplyLine(line, held.start);
        }
        if (result.status == LineResult::kPending) {
            stillHeld.push_back(held);
            anyPending = true;
        }
        anyFailed = anyFailed || result.status == LineResult::kFailed;
        Answer(held.end, result);
    }
    if (stillHeld != position.held) {
        position.held = std::move(stillHeld);
        progress.Write(position);
    }

    // The bytes from position.offset on that are not yet a whole line.
    std::string pending;
    uint64_t readAt = position.offset;
    bool skippingLongLine = false;
    std::string chunk(kChunk, '\0');
    for (;;) {
        // Writers append under an exclusive flock and take back a write that failed half way;
        // reading under a shared one never sees such a piece.
        while (::flock(fd, LOCK_SH) != 0 && errno == EINTR) {
        }
        const ssize_t n = ::pread(fd, chunk.data(), chunk.size(), static_cast<off_t>(readAt));
        const int readError = errno;
        ::flock(fd, LOCK_UN);
        if (n < 0 && readError == EINTR) continue;
        if (n <= 0) break;
        readAt += static_cast<uint64_t>(n);
        pending.append(chunk.data(), static_cast<size_t>(n));
        size_t start = 0;
        for (;;) {
            const size_t end = pending.find('\n', start);
            if (end == std::string::npos) break;
            const std::string_view line(pending.data() + start, end - start);
            const uint64_t lineEnd = position.offset + (end - start + 1);
            LineResult result;
            if (skippingLongLine) {
                skippingLongLine = false;  // logged when it grew too long
                result = Failed("longer than " + std::to_string(kMaxLine) + " bytes");
            } else if (line.size() > kMaxLine) {
                log.Line("Skipped the line at byte " + std::to_string(position.offset) +
                         " of tx.log: longer than " + std::to_string(kMaxLine) + " bytes");
                result = Failed("longer than " + std::to_string(kMaxLine) + " bytes");
            } else {
                result = run.ApplyLine(line, position.offset);
            }
            if (result.status == LineResult::kPending) {
                anyPending = true;
                if (position.held.size() == kMaxHeldLines) {
                    // Too many waiting: not moved past, the next run tries this line again.
                    Answer(lineEnd, result);
                    stopped = true;
                    break;
                }
                // Other images' lines go on; this one waits for a later run.
                position.held.push_back({position.offset, lineEnd});
            }
            tail.append(pending, start, end - start + 1);
            if (tail.size() > kTailBytes) tail.erase(0, tail.size() - kTailBytes);
            position.offset = lineEnd;
            start = end + 1;
            // Kept after every line, so a run that is killed repeats at most one line.
            position.tailHash = HashBytes(tail.data(), tail.size());
            progress.Write(position);
            Answer(lineEnd, result);
            anyFailed = anyFailed || result.status == LineResult::kFailed;
        }
        if (stopped) break;
        pending.erase(0, start);
        if (pending.size() > kMaxLine && !skippingLongLine) {
            // The rest of an over-long line is dropped as it comes; its end is skipped above.
            log.Line("Skipped the line at byte " + std::to_string(position.offset) +
                     " of tx.log: longer than " + std::to_string(kMaxLine) + " bytes");
            skippingLongLine = true;
        }
        if (skippingLongLine) {
            position.offset += pending.size();
            tail.append(pending);
            if (tail.size() > kTailBytes) tail.erase(0, tail.size() - kTailBytes);
            pending.clear();
        }
    }
    ::close(fd);
    progress.Sync();
    if (anyPending) return kPending;
    return anyFailed ? kSomeFailed : kApplied;
}

}  // namespace lum::tagwriter
