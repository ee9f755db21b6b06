// The access log: client threads format one line per connection into a shared, bounded buffer;
// a logger thread writes the buffer to the file outside the lock.
#pragma once

#include <atomic>
#include <cstddef>
#include <ctime>
#include <string>

#include "core/queued_writer.h"
#include "server/connection.h"

namespace lum {

// "host - user - [dd/Mon/yyyy:HH:MM:SS ±hhmm] "request" status bytes "referer" "agent"\n",
// in local time with its real offset from UTC.
std::string FormatAccessLogLine(const tagHSCONNECTION& c, std::time_t closedAt);
// "+hhmm" or "-hhmm" for an offset from UTC in seconds.
std::string FormatZone(long offsetSeconds);

// The most bytes of lines that wait for the file; while the file takes nothing (a stalled disk)
// further lines are dropped and counted, so a stall cannot fill the server's memory.
inline constexpr size_t kAccessLogBacklogBytes = size_t{1} << 20;

class AccessLog {
public:
    AccessLog();
    ~AccessLog();
    AccessLog(const AccessLog&) = delete;
    AccessLog& operator=(const AccessLog&) = delete;

    // Opens the file for appending (created when missing); false when it cannot be.
    bool Open(const std::string& path);
    bool IsOpen() const { return fd_ >= 0; }
    // Starts the logger thread.
    void Start();
    // Queues one line whole, or drops it whole when kAccessLogBacklogBytes are waiting (the
    // first drop is logged as a warning, the count once the file takes lines again).
    void Append(const std::string& line);
    // Waits until the lines queued so far have been handed to the file.
    void Flush() { (void)writer_.Flush(); }
    // Writes what is queued, ends the logger thread and closes the file. A file that takes
    // nothing for QueuedWriter::kStopGrace is given up: the lines not written are counted on
    // stderr.
    void Stop();

private:
    // Atomic: a writer left inside a stalled write still reads it at the stop.
    std::atomic<int> fd_{-1};
    std::string path_;
    QueuedWriter writer_;
};

}  // namespace lum
