// Access-log lines and the logger thread.
#include "server/access_log.h"

#include <fcntl.h>
#include <unistd.h>

#include <cinttypes>
#include <cstdio>
#include <cstdlib>

#include "core/event_log.h"
#include "core/log.h"
#include "core/text.h"
#include "platform/file.h"

namespace lum {

std::string FormatZone(long offsetSeconds) {
    const char sign = offsetSeconds < 0 ? '-' : '+';
    long minutes = std::labs(offsetSeconds) / 60;
    char text[48];
    std::snprintf(text, sizeof text, "%c%02ld%02ld", sign, minutes / 60, minutes % 60);
    return text;
}

std::string FormatAccessLogLine(const tagHSCONNECTION& c, std::time_t closedAt) {
    std::tm tm{};
    localtime_r(&closedAt, &tm);
    char when[64];
    std::snprintf(when, sizeof when, "%02d/%s/%04d:%02d:%02d:%02d", tm.tm_mday,
                  kMonthNames[tm.tm_mon % 12], tm.tm_year + 1900, tm.tm_hour, tm.tm_min, tm.tm_sec);
    std::string line;
    line.reserve(128 + c.requestLine.size() + c.referer.size() + c.userAgent.size());
    AppendEscapedControls(line, c.remoteHost);
    line += " - ";
    AppendEscapedControls(line, c.user);
    line += " - [";
    line += when;
    line += ' ';
    line += FormatZone(tm.tm_gmtoff);
    line += "] \"";
    AppendEscapedControls(line, c.requestLine);
    line += "\" ";
    line += std::to_string(c.statusCode);
    line += ' ';
    line += std::to_string(c.bytesSent);
    line += " \"";
    AppendEscapedControls(line, c.referer);
    line += "\" \"";
    AppendEscapedControls(line, c.userAgent);
    line += "\"\n";
    return line;
}

AccessLog::AccessLog()
    : writer_(
          kAccessLogBacklogBytes,
          // A line the file did not take (a full disk) is counted, and told in the event log
          // once the file takes lines again.
          [this](const std::string& batch) -> size_t {
              const int fd = fd_.load();
              return fd >= 0 ? AppendWholeLines(fd, batch) : 0;
          },
          [](uint64_t dropped) {
              LogString("Access Log Lines Dropped: " + std::to_string(dropped), LogWarning);
          }) {}

AccessLog::~AccessLog() { Stop(); }

bool AccessLog::Open(const std::string& path) {
    fd_ = ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    path_ = path;
    return fd_ >= 0;
}

void AccessLog::Start() { writer_.Start(); }

void AccessLog::Append(const std::string& line) {
    if (writer_.Append(line) == QueuedWriter::Queued::FirstDropped)
        LogText(LogWarning, "Access Log Falling Behind: Lines Dropped");
}

void AccessLog::Stop() {
    const QueuedWriter::Stopped stopped = writer_.Stop();
    if (!stopped.ended) {
        // The writer is still in its write: the descriptor stays open for it, so no file
        // opened later gets its number and the lines.
        ReportUnwritten(path_, stopped.unwritten);
        fd_ = -1;
    }
    if (fd_ >= 0) {
        ::close(fd_);
        fd_ = -1;
    }
}

}  // namespace lum
