// The access log: client threads format one line per connection into a shared buffer; a
// logger thread writes the buffer to the file outside the lock.
#pragma once

#include <condition_variable>
#include <ctime>
#include <mutex>
#include <string>
#include <thread>

#include "server/connection.h"

namespace lum {

// "host - user - [dd/Mon/yyyy:HH:MM:SS ±hhmm] "request" status bytes "referer" "agent"\n",
// in local time with its real offset from UTC.
std::string FormatAccessLogLine(const tagHSCONNECTION& c, std::time_t closedAt);
// "+hhmm" or "-hhmm" for an offset from UTC in seconds.
std::string FormatZone(long offsetSeconds);

class AccessLog {
public:
    AccessLog() = default;
    ~AccessLog();
    AccessLog(const AccessLog&) = delete;
    AccessLog& operator=(const AccessLog&) = delete;

    // Opens the file for appending (created when missing); false when it cannot be.
    bool Open(const std::string& path);
    bool IsOpen() const { return fd_ >= 0; }
    // Starts the logger thread.
    void Start();
    // Queues one line; the buffer grows as needed, so no line is ever cut.
    void Append(const std::string& line);
    // Writes what is queued, ends the logger thread and closes the file.
    void Stop();

private:
    void Run();

    int fd_ = -1;
    std::mutex lock_;
    std::condition_variable wake_;
    std::string pending_;
    bool quit_ = false;
    std::thread thread_;
};

}  // namespace lum
