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

AccessLog::~AccessLog() { Stop(); }

bool AccessLog::Open(const std::string& path) {
    fd_ = ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    return fd_ >= 0;
}

void AccessLog::Start() {
    quit_ = false;
    thread_ = std::thread([this] { Run(); });
}

void AccessLog::Append(const std::string& line) {
    bool wasEmpty = false;
    bool firstDrop = false;
    {
        std::lock_guard<std::mutex> hold(lock_);
        if (pending_.size() + line.size() > kAccessLogBacklogBytes) {
            ++dropped_;
            firstDrop = !dropWarned_;
            dropWarned_ = true;
        } else {
            wasEmpty = pending_.empty();
            pending_ += line;
        }
    }
    if (firstDrop) LogText(LogWarning, "Access Log Falling Behind: Lines Dropped");
    // The logger takes everything pending at once, so it needs waking only for the first line.
    if (wasEmpty) wake_.notify_one();
}

void AccessLog::ReportDropped(std::unique_lock<std::mutex>& hold) {
    if (dropped_ == 0) return;
    const uint64_t dropped = dropped_;
    dropped_ = 0;
    dropWarned_ = false;
    hold.unlock();
    LogString("Access Log Lines Dropped: " + std::to_string(dropped), LogWarning);
    hold.lock();
}

void AccessLog::Run() {
    std::string batch;
    std::unique_lock<std::mutex> hold(lock_);
    for (;;) {
        wake_.wait(hold, [this] { return quit_ || !pending_.empty(); });
        batch.clear();
        batch.swap(pending_);
        const bool quit = quit_;
        hold.unlock();
        if (fd_ >= 0 && !batch.empty()) (void)WriteAll(fd_, batch);  // no one to report to
        hold.lock();
        // The file took lines again: what was dropped meanwhile is counted in the event log.
        ReportDropped(hold);
        if (quit && pending_.empty()) return;
    }
}

void AccessLog::Stop() {
    if (thread_.joinable()) {
        {
            std::lock_guard<std::mutex> hold(lock_);
            quit_ = true;
        }
        wake_.notify_one();
        thread_.join();
    }
    if (fd_ >= 0) {
        ::close(fd_);
        fd_ = -1;
    }
    pending_.clear();
    dropped_ = 0;
    dropWarned_ = false;
}

}  // namespace lum
