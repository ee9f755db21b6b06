// The tag-writer runner. The wait follows the child process, not its output: something the
// tag writer started in turn may keep the pipe open after it has ended. Every run hands the
// results it reads to the watches that live meanwhile.
#include "core/tag_writer.h"

#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <mutex>
#include <unordered_set>

#include "core/config.h"
#include "core/log.h"
#include "core/text.h"
#include "platform/spawn.h"

namespace lum {

namespace {

using Clock = std::chrono::steady_clock;

// Without a pidfd to wait on, the child's state is looked at this often.
constexpr std::chrono::milliseconds kExitPoll{100};
// A result line is short; a longer line is no result and is not kept whole.
constexpr std::size_t kResultLineMax = 4096;

// ---- the running tag writers, for the shut-down ----

struct RunningEntry {
    pid_t group = -1;
    bool stopped = false;  // under RunningLock
};

std::mutex& RunningLock() {
    static std::mutex lock;
    return lock;
}

std::unordered_set<RunningEntry*>& Running() {
    static std::unordered_set<RunningEntry*> running;
    return running;
}

bool refuseNew = false;  // under RunningLock: the shut-down lets no tag writer run any more

// Registers a started tag writer for as long as it is not reaped. The reap itself happens
// under the registry's lock, so a stop never signals a group id that is no longer ours.
class RunningGuard {
public:
    explicit RunningGuard(pid_t group) {
        entry_.group = group;
        std::lock_guard<std::mutex> hold(RunningLock());
        if (refuseNew) {
            entry_.stopped = true;
            return;
        }
        try {
            Running().insert(&entry_);
            registered_ = true;
        } catch (...) {
            // Not stoppable then; its own limit still ends it.
        }
    }
    ~RunningGuard() { Release(); }
    RunningGuard(const RunningGuard&) = delete;
    RunningGuard& operator=(const RunningGuard&) = delete;

    // Reaps the child when it has ended; on a reap the entry goes in the same step.
    bool TryReap(ChildProcess& child) {
        std::lock_guard<std::mutex> hold(RunningLock());
        if (!child.TryReap()) return false;
        if (registered_) Running().erase(&entry_);
        registered_ = false;
        return true;
    }
    void Release() {
        std::lock_guard<std::mutex> hold(RunningLock());
        if (registered_) Running().erase(&entry_);
        registered_ = false;
    }
    bool Stopped() {
        std::lock_guard<std::mutex> hold(RunningLock());
        return entry_.stopped;
    }

private:
    RunningEntry entry_;
    bool registered_ = false;
};

// ---- results seen by any run ----

// Results a watch keeps; a watch lives for one write or one folder run.
constexpr std::size_t kWatchedResultsMax = 1 << 16;

std::mutex& WatchesLock() {
    static std::mutex lock;
    return lock;
}

std::unordered_set<TagLineWatch*>& Watches() {
    static std::unordered_set<TagLineWatch*> watches;
    return watches;
}

void ShareResult(long long end, const TagLineResult& result) {
    std::lock_guard<std::mutex> hold(WatchesLock());
    for (TagLineWatch* watch : Watches()) watch->Seen(end, result);
}

// Splits the output into lines and keeps the results asked for.
class ResultReader {
public:
    ResultReader(TagWriterReport& report, const std::vector<long long>& ends)
        : report_(report), ends_(ends.begin(), ends.end()) {}

    void Feed(const char* data, std::size_t size) {
        for (std::size_t i = 0; i < size; ++i) {
            const char c = data[i];
            if (c == '\n') {
                if (!overlong_) Line();
                line_.clear();
                overlong_ = false;
            } else if (line_.size() < kResultLineMax) {
                line_ += c;
            } else {
                overlong_ = true;
            }
        }
    }

private:
    void Line() {
        long long end = 0;
        TagLineResult result;
        if (!ParseTagResultLine(line_, end, result)) return;
        ShareResult(end, result);
        if (ends_.count(end) != 0) {
            report_.printed[end] = std::move(result);
        } else if (result.outcome == TagLineOutcome::kApplied &&
                   report_.appliedElsewhere.size() < kWatchedResultsMax) {
            report_.appliedElsewhere.push_back(end);
        }
    }

    TagWriterReport& report_;
    std::unordered_set<long long> ends_;
    std::string line_;
    bool overlong_ = false;
};

// Reads whatever is in the pipe; closes our end at its end or on an error.
void Drain(ChildProcess& child, ResultReader& reader) {
    char buffer[kPumpChunk];
    while (child.StdoutFd() >= 0) {
        const ssize_t n = ::read(child.StdoutFd(), buffer, sizeof buffer);
        if (n > 0) {
            reader.Feed(buffer, static_cast<std::size_t>(n));
            continue;
        }
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return;
        child.CloseStdout();
    }
}

std::string CleanReason(std::string_view text) {
    std::string out(text.substr(0, kTagResultReasonMax));
    BlankControlBytes(out);
    return out;
}

}  // namespace

TagLineWatch::TagLineWatch() {
    std::lock_guard<std::mutex> hold(WatchesLock());
    Watches().insert(this);
}

TagLineWatch::~TagLineWatch() {
    std::lock_guard<std::mutex> hold(WatchesLock());
    Watches().erase(this);
}

bool TagLineWatch::Result(long long end, TagLineResult& result) const {
    std::lock_guard<std::mutex> hold(lock_);
    const auto found = seen_.find(end);
    if (found == seen_.end()) return false;
    result = found->second;
    return true;
}

void TagLineWatch::Seen(long long end, const TagLineResult& result) {
    std::lock_guard<std::mutex> hold(lock_);
    if (seen_.size() < kWatchedResultsMax || seen_.count(end) != 0) seen_[end] = result;
}

bool ParseTagResultLine(std::string_view line, long long& end, TagLineResult& result) {
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    std::size_t digits = 0;
    long long value = 0;
    while (digits < line.size() && line[digits] >= '0' && line[digits] <= '9') {
        if (value > (1LL << 52)) return false;  // no file offset is that large
        value = value * 10 + (line[digits] - '0');
        ++digits;
    }
    if (digits == 0 || digits == line.size() || line[digits] != ' ') return false;
    std::string_view rest = line.substr(digits + 1);
    const std::size_t blank = rest.find(' ');
    const std::string_view word = rest.substr(0, blank);
    const std::string_view reason =
        blank == std::string_view::npos ? std::string_view() : rest.substr(blank + 1);
    if (word == "applied") {
        result = {TagLineOutcome::kApplied, CleanReason(reason)};
    } else if (word == "failed") {
        result = {TagLineOutcome::kFailed, CleanReason(reason)};
    } else if (word == "pending") {
        result = {TagLineOutcome::kPending, CleanReason(reason)};
    } else {
        return false;
    }
    end = value;
    return true;
}

TagLineResult TagWriterReport::ResultFor(long long end, const TagLineWatch* watch) const {
    switch (run) {
        case TagWriterRun::kNotStarted:
            // Without a tag writer the catalogue alone keeps the edit, as the start-up warns.
            if (!configured) return {};
            return {TagLineOutcome::kFailed,
                    std::string("cannot start the tag writer: ") + std::strerror(startError)};
        default:
            break;
    }
    // What was printed before a timeout or a stop still holds.
    if (const auto found = printed.find(end); found != printed.end()) return found->second;
    if (TagLineResult shared; watch != nullptr && watch->Result(end, shared)) return shared;
    if (run == TagWriterRun::kTimedOut) {
        return {TagLineOutcome::kPending, "timed out after " + std::to_string(limitSeconds) + " s"};
    }
    if (run == TagWriterRun::kStopped) return {TagLineOutcome::kPending, "stopped by the shut-down"};
    if (signal != 0) {
        return {TagLineOutcome::kFailed, "ended by signal " + std::to_string(signal)};
    }
    if (exitCode == 0) return {};  // a silent tag writer, or an earlier run took the line
    const std::string reason = "exit status " + std::to_string(exitCode);
    if (exitCode == kTagWriterTransientExit) return {TagLineOutcome::kPending, reason};
    return {TagLineOutcome::kFailed, reason};
}

std::vector<std::string> TagWriterArguments(std::string_view command) {
    return SplitCommandLine(command);
}

TagWriterReport RunTagWriterCommand(std::string_view command, const std::string& workDir,
                                    std::chrono::milliseconds limit,
                                    const std::vector<long long>& ends) {
    TagWriterReport report;
    SpawnOptions options;
    options.argv = TagWriterArguments(command);
    if (options.argv.empty() || options.argv[0].empty()) return report;
    report.configured = true;
    options.searchPath = true;
    options.workDir = workDir;
    options.pipeStdin = false;
    // Its output carries the results; messages on its errors would break them up.
    options.stderrTo = SpawnStderr::kNull;
    options.closeOtherFds = true;

    ChildProcess child;
    if (const int error = child.Start(options); error != 0) {
        report.startError = error;
        return report;
    }
    RunningGuard guard(child.Pid());
    ResultReader reader(report, ends);
    if (guard.Stopped()) {
        child.KillGroup();
        child.Wait();
        report.run = TagWriterRun::kStopped;
        return report;
    }

    const bool limited = limit.count() > 0;
    const auto deadline = Clock::now() + limit;
    while (!guard.TryReap(child)) {
        int timeout = child.ExitFd() >= 0 ? -1 : static_cast<int>(kExitPoll.count());
        if (limited) {
            const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now());
            if (left.count() <= 0) {
                guard.Release();
                child.KillGroup();
                child.Wait();
                report.run = TagWriterRun::kTimedOut;
                report.limitSeconds = static_cast<int>(
                    std::chrono::ceil<std::chrono::seconds>(limit).count());
                return report;
            }
            const int leftMs = static_cast<int>(std::min<long long>(left.count(), 1 << 30));
            timeout = timeout < 0 ? leftMs : std::min(timeout, leftMs);
        }
        pollfd fds[2];
        nfds_t count = 0;
        if (child.StdoutFd() >= 0) fds[count++] = {child.StdoutFd(), POLLIN, 0};
        if (child.ExitFd() >= 0) fds[count++] = {child.ExitFd(), POLLIN, 0};
        if (::poll(fds, count, timeout) > 0 && child.StdoutFd() >= 0 && fds[0].revents != 0) {
            Drain(child, reader);
        }
    }
    Drain(child, reader);  // what it printed just before its end
    if (guard.Stopped()) {
        report.run = TagWriterRun::kStopped;
        return report;
    }
    report.run = TagWriterRun::kFinished;
    const int status = child.Status();
    if (WIFEXITED(status)) report.exitCode = WEXITSTATUS(status);
    if (WIFSIGNALED(status)) report.signal = WTERMSIG(status);
    return report;
}

TagWriterReport RunTagWriter(const std::vector<long long>& ends) {
    const std::string command = CurrentSettings().perlExifCommand;
    const int seconds = CurrentSettings().tagWriterTimeout;
    TagWriterReport report = RunTagWriterCommand(
        command, std::string(), std::chrono::seconds(std::max(seconds, 0)), ends);
    if (report.run == TagWriterRun::kTimedOut) {
        LogString("Tag writer timed out after " + std::to_string(seconds) + " s: " + command,
                  LogWarning);
    }
    return report;
}

int StopTagWriters(bool refuseLater) {
    std::lock_guard<std::mutex> hold(RunningLock());
    refuseNew = refuseNew || refuseLater;
    for (RunningEntry* entry : Running()) {
        entry->stopped = true;
        ::kill(-entry->group, SIGKILL);
    }
    return static_cast<int>(Running().size());
}

int RunningTagWriters() {
    std::lock_guard<std::mutex> hold(RunningLock());
    return static_cast<int>(Running().size());
}

}  // namespace lum
