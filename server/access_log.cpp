// Access-log lines and the logger thread.
#include "server/access_log.h"

#include <fcntl.h>
#include <unistd.h>

#include <cinttypes>
#include <cstdio>
#include <cstdlib>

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
          [this](const std::string& batch) {
              if (fd_ >= 0) (void)WriteAll(fd_, batch);  // no one to report to
          },
          [](uint64_t dropped) {
              LogString("Access Log Lines Dropped: " + std::to_string(dropped), LogWarning);
          }) {}

AccessLog::~AccessLog() { Stop(); }

bool AccessLog::Open(const std::string& path) {
    fd_ = ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    return fd_ >= 0;
}

void AccessLog::Start() { writer_.Start(); }

void AccessLog::Append(const std::string& line) {
    if (writer_.Append(line) == QueuedWriter::Queued::FirstDropped)
        LogText(LogWarning, "Access Log Falling Behind: Lines Dropped");
}

void AccessLog::Stop() {
    writer_.Stop();
    if (fd_ >= 0) {
        ::close(fd_);
        fd_ = -1;
    }
}

}  // namespace lum
