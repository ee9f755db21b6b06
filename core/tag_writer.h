// The external tag-writer runner: starts the configured command (no shell), gives it an empty
// standard input, reads the result lines it prints and waits for its end, within an optional
// time limit. Running tag writers can be ended all at once by a shut-down that cannot wait.
#pragma once

#include <chrono>
#include <map>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

namespace lum {

enum class TagWriterRun {
    kNotStarted,  // no command, or it could not be started
    kFinished,    // the command ended by itself or by a signal from elsewhere
    kTimedOut,    // the limit passed; its process group was killed
    kStopped,     // the shut-down killed its process group (StopTagWriters)
};

// What became of one tx.log line. The tag writer prints one result line per tx.log line it
// handles: "<end> applied", "<end> failed <reason>" or "<end> pending <reason>", <end> being
// the decimal offset just after that line's line feed.
enum class TagLineOutcome {
    kApplied,  // the file holds the line's values (or no tag writer is configured)
    kFailed,   // the tag writer gave up on the line
    kPending,  // the line stays for a later run (a transient fault, a timeout, a stop)
};

struct TagLineResult {
    TagLineOutcome outcome = TagLineOutcome::kApplied;
    std::string reason;  // without control bytes, at most kTagResultReasonMax bytes
};

inline constexpr std::size_t kTagResultReasonMax = 200;
// The note of an applied line whose "add the position where there is none" found the file's
// own position and kept it: "<end> applied <note>".
inline constexpr const char* kKeptOwnPositionNote = "kept the file's own GPS position";
// The same for "add the default copyright where there is none": "<end> applied <note>".
inline constexpr const char* kKeptOwnCopyrightNote = "kept the file's own copyright";
// The start of the reason of a line a later run may still apply.
inline constexpr const char* kNotSavedYet = "not saved yet: ";
// The tag writer's exit status when a transient fault stopped its run.
inline constexpr int kTagWriterTransientExit = 75;

class TagLineWatch;

struct TagWriterReport {
    TagWriterRun run = TagWriterRun::kNotStarted;
    bool configured = false;  // a command was given
    int startError = 0;       // errno of a failed start
    int exitCode = -1;        // its exit status when it ended by itself
    int signal = 0;           // the signal that ended it, when one did
    int limitSeconds = 0;     // the limit of a run that timed out
    // The results printed for the lines asked for, by their end offsets.
    std::map<long long, TagLineResult> printed;
    // The end offsets of the other lines this run applied: lines of earlier writes that a run
    // left for later, whose records then follow their files.
    std::vector<long long> appliedElsewhere;

    // The result of the line of tx.log that ends at end, asked for when the run was started:
    // what the tag writer printed for it (in this run, or in a run beside it in this process
    // that watch saw), else what its exit status implies. A silent command that exits 0, or a
    // line an earlier run took, counts as applied; any other exit as failed ("exit status N"),
    // 75 as pending.
    TagLineResult ResultFor(long long end, const TagLineWatch* watch = nullptr) const;
};

// Runs go side by side and a tag writer applies whatever lines are waiting, so the result of
// one line may be printed by another run. A watch, made before the lines are appended, keeps
// every result any run of this process prints while it lives.
class TagLineWatch {
public:
    TagLineWatch();
    ~TagLineWatch();
    TagLineWatch(const TagLineWatch&) = delete;
    TagLineWatch& operator=(const TagLineWatch&) = delete;

    // The result printed for the line ending at end since the watch was made.
    bool Result(long long end, TagLineResult& result) const;
    // Called by the runs with every result they read.
    void Seen(long long end, const TagLineResult& result);

private:
    mutable std::mutex lock_;
    std::map<long long, TagLineResult> seen_;
};

// One result line as the tag writer prints it (without its line feed); false when it is not
// one. An applied line's note, if any, is kept as its reason.
bool ParseTagResultLine(std::string_view line, long long& end, TagLineResult& result);

// The words of a command line: blanks separate, double quotes group.
std::vector<std::string> TagWriterArguments(std::string_view command);

// Runs command in workDir (empty: the current folder) and waits for its end. The first word
// names the program, looked up in PATH when it holds no '/'. Its standard input reads end of
// file, its errors go nowhere, it inherits no descriptor but 0 to 2, and it runs in its own
// process group. Its output is read line by line; the results of the lines ending at ends
// are kept, and every result is handed to the watches that live meanwhile. limit zero or less
// waits without a limit.
TagWriterReport RunTagWriterCommand(std::string_view command, const std::string& workDir,
                                    std::chrono::milliseconds limit,
                                    const std::vector<long long>& ends = {});

// The configured tag writer (PerlExifCommand, TagWriterTimeout seconds) in the current folder,
// which both programs hold at their app folder. A timeout is logged as a warning.
TagWriterReport RunTagWriter(const std::vector<long long>& ends = {});

// Kills the process group of every tag writer running now; their runs end as kStopped and
// their lines stay in tx.log for the next run. With refuseLater (the program is ending), every
// tag writer started from then on is killed at once the same way. Returns how many ran.
int StopTagWriters(bool refuseLater = false);
// How many tag writers run now.
int RunningTagWriters();

}  // namespace lum
