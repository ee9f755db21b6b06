// Event-log line format and writing. Each line goes out with a single write on an O_APPEND
// descriptor, so lines never interleave.
#include "core/event_log.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <thread>

#include "core/log.h"
#include "core/text.h"

namespace lum {
namespace {

int OpenLocked(const std::string& path) {
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    if (fd < 0) return -1;
    if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

}  // namespace

void ReportUnwritten(const std::string& path, uint64_t lines) {
    const std::string text = path + ": " + std::to_string(lines) +
                             " line(s) not written: the file did not take them within " +
                             std::to_string(QueuedWriter::kStopGrace.count()) +
                             " seconds of the stop\n";
    std::fwrite(text.data(), 1, text.size(), stderr);
    std::fflush(stderr);
}

std::string FormatLogTimeStamp(std::time_t when) {
    std::tm local{};
    if (::localtime_r(&when, &local) == nullptr) return std::string();
    if (local.tm_wday < 0 || local.tm_wday > 6 || local.tm_mon < 0 || local.tm_mon > 11)
        return std::string();
    char buffer[128];
    int n = std::snprintf(buffer, sizeof buffer, "%02d:%02d:%02d %s, %s %02d, %d ", local.tm_hour,
                          local.tm_min, local.tm_sec, kDayNames[local.tm_wday],
                          kMonthNames[local.tm_mon], local.tm_mday, local.tm_year + 1900);
    if (n <= 0 || static_cast<size_t>(n) >= sizeof buffer) return std::string();
    return std::string(buffer, static_cast<size_t>(n));
}

EventLog::EventLog(Program program)
    : program_(program),
      eventWriter_(
          kQueuedLogBytes,
          // A line the file did not take is counted, and told once it takes lines again.
          [this](const std::string& lines) -> size_t {
              const int fd = eventFd_.load();
              return fd >= 0 ? AppendWholeLines(fd, lines) : 0;
          },
          [this](uint64_t dropped) { NoteDropped("Event Log", dropped); }),
      auditWriter_(
          kQueuedLogBytes,
          [this](const std::string& lines) -> size_t {
              const int fd = auditFd_.load();
              return fd >= 0 ? AppendWholeLines(fd, lines) : 0;
          },
          [this](uint64_t dropped) { NoteDropped("Audit Log", dropped); }) {}

EventLog::~EventLog() { Stop(); }

void EventLog::Stop() {
    // One grace for both files: the audit writer starts finishing while the event log's
    // writer is waited for.
    const auto deadline = QueuedWriter::Clock::now() + QueuedWriter::kStopGrace;
    const QueuedWriter::Stopped event = eventWriter_.Stop(deadline);
    const QueuedWriter::Stopped audit = auditWriter_.Stop(deadline);
    // A writer left inside a write still uses its descriptor: it stays open (the program is
    // ending), so that no file opened later can get its number and the lines.
    if (!event.ended) ReportUnwritten(eventPath_, event.unwritten);
    if (!audit.ended) ReportUnwritten(auditPath_, audit.unwritten);
    if (eventFd_ >= 0 && event.ended) ::close(eventFd_);
    if (auditFd_ >= 0 && audit.ended) ::close(auditFd_);
    eventFd_ = -1;
    auditFd_ = -1;
}

void EventLog::WriteInBackground() {
    eventWriter_.Start();
    auditWriter_.Start();
}

void EventLog::Flush() {
    auditWriter_.Flush();
    eventWriter_.Flush();
}

// Runs on a writer's thread once its file took lines again.
void EventLog::NoteDropped(const char* logName, uint64_t dropped) {
    ++errorCount_;
    bool toAudit = false;
    const std::string line =
        FormatLine(LogWarning, std::string(logName) + " Lines Dropped: " + std::to_string(dropped),
                   clock_ ? clock_() : std::time(nullptr), toAudit);
    (void)eventWriter_.Append(line, true);
}

bool EventLog::Open(const std::string& path, const std::string& guardPath) {
    if (eventFd_ >= 0) ::close(eventFd_);
    eventFd_ = -1;
    // The server tests the cataloguer's guard for an instant now and then (a killed rebuild
    // from a running one); a start that meets such a test tries again a little later.
    constexpr int kGuardAttempts = 5;
    for (int attempt = 1;; ++attempt) {
        guard_ = FileLock(guardPath, FileLock::Wait::DontBlock);
        if (guard_.Held() || guard_.Error() != EWOULDBLOCK || attempt == kGuardAttempts) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    if (!guard_.Held()) return false;
    eventFd_ = ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    if (eventFd_ < 0) guard_.Release();
    eventPath_ = path;
    return eventFd_ >= 0;
}

bool EventLog::OpenAudit(const std::string& path) {
    if (auditFd_ >= 0) ::close(auditFd_);
    auditFd_ = OpenLocked(path);
    auditPath_ = path;
    return auditFd_ >= 0;
}

std::string EventLog::FormatLine(int kind, const std::string& text, std::time_t when,
                                 bool& toAudit) const {
    toAudit = false;
    std::string line = FormatLogTimeStamp(when);
    switch (kind) {
        case LogStatus:
            line += "** Status:      ";
            break;
        case LogWarning:
            line += "** Warning:     ";
            break;
        case LogError:
        case LogFatal:
            line += "** FATAL ERROR: ";
            break;
        case LogAudit:
            // The cataloguer has no audit log: its kind 4 is an unlabelled event-log line.
            toAudit = program_ == Program::Server;
            break;
        default:
            break;
    }
    line += text;
    line += "\r\n";
    return line;
}

void EventLog::Write(int kind, const std::string& text) {
    if (kind >= LogWarning && kind <= LogFatal) ++errorCount_;
    if (kind == LogError || kind == LogFatal) ++fatalCount_;
    std::time_t now = clock_ ? clock_() : std::time(nullptr);
    bool toAudit = false;
    std::string line = FormatLine(kind, text, now, toAudit);
    // A dropped line is counted by the writer and reported once the file takes lines again.
    QueuedWriter& writer = toAudit ? auditWriter_ : eventWriter_;
    (void)writer.Append(line);
    // What follows a fatal line may be the program's end, which would take the queue with it.
    if (kind == LogFatal) (void)writer.Flush(QueuedWriter::Clock::now() + kFatalLineWait);
}

void ReportLogOpenFailure(const std::string& logName, const std::string& path) {
    LogString("Error Opening " + logName + ": " + path +
                  "\nAnother instance of this program is already running?",
              LogFatal);
}

}  // namespace lum
