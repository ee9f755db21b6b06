// The event-log writer shared by both programs: one labelled, time-stamped line per message
// ("server.log" or "lumora.log"), the server's audit log, and the count of reported errors.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <ctime>
#include <functional>
#include <string>

#include "core/queued_writer.h"
#include "platform/file.h"

namespace lum {

// "%H:%M:%S %a, %b %d, %Y " in local time, with English day and month names whatever the
// locale; empty when the time cannot be converted.
std::string FormatLogTimeStamp(std::time_t when);

class EventLog {
public:
    enum class Program { Server, Cataloguer };

    explicit EventLog(Program program);
    ~EventLog();
    EventLog(const EventLog&) = delete;
    EventLog& operator=(const EventLog&) = delete;

    // Takes the single-instance guard, a non-blocking exclusive lock on guardPath, then opens
    // the event log for appending (created when missing). The guard is a file of its own, so
    // renaming the log (rotation) cannot let a second instance in. False when another instance
    // holds the guard or either file cannot be opened; nothing is written then.
    bool Open(const std::string& path, const std::string& guardPath);
    // The server's audit log, opened the same way.
    bool OpenAudit(const std::string& path);

    // Writes one message as a whole line, or not at all: a line the file does not take (a full
    // disk) is counted in a warning line once it takes lines again. A fatal line is in the
    // file's hands before this returns (within kFatalLineWait), as the program may end right
    // after it.
    void Write(int kind, const std::string& text);
    static constexpr std::chrono::seconds kFatalLineWait{2};

    // From now on lines are written by a thread of their own, so no caller waits for the disk
    // (the server's threads must not): at most kQueuedLogBytes wait for each file; lines
    // beyond are dropped and counted in a warning line once the file takes lines again.
    void WriteInBackground();
    // Waits until the lines written so far are in the files' hands.
    void Flush();
    // Ends the writer threads, giving the files QueuedWriter::kStopGrace to take what waits;
    // how many lines were not written is said on stderr. Also done when destroyed.
    void Stop();
    static constexpr size_t kQueuedLogBytes = size_t{1} << 20;

    // The line for a message, or empty with toAudit set for an audit message of the server.
    std::string FormatLine(int kind, const std::string& text, std::time_t when,
                           bool& toAudit) const;

    int ErrorCount() const { return errorCount_.load(); }
    // Messages of kinds 2 and 3, labelled "FATAL ERROR"; an unattended run exits non-zero.
    int FatalCount() const { return fatalCount_.load(); }

    // Tests fix the clock.
    void SetClock(std::function<std::time_t()> clock) { clock_ = std::move(clock); }

private:
    void NoteDropped(const char* logName, uint64_t dropped);

    Program program_;
    FileLock guard_;
    // Atomic: a writer left inside a stalled write still reads its descriptor at the stop.
    std::atomic<int> eventFd_{-1};
    std::atomic<int> auditFd_{-1};
    std::string eventPath_;
    std::string auditPath_;
    // Declared after the descriptors: the writers end (and write what waits) before they close.
    QueuedWriter eventWriter_;
    QueuedWriter auditWriter_;
    std::atomic<int> errorCount_{0};
    std::atomic<int> fatalCount_{0};
    std::function<std::time_t()> clock_;
};

// Posts, as LogFatal, the start-up failure both programs report when one of their logs cannot
// be opened: "Error Opening <logName>: <path>" and the hint that another instance may run.
void ReportLogOpenFailure(const std::string& logName, const std::string& path);

// Says on stderr, when a stop gave up on a log file, how many of its lines were not written.
void ReportUnwritten(const std::string& path, uint64_t lines);

}  // namespace lum
