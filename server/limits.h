// Every size cap and timeout of the web server in one place. The defaults are the running
// values; tests shorten the waits through SetServerLimits before the server starts.
#pragma once

#include <cstddef>
#include <cstdint>

namespace lum {

struct ServerLimits {
    size_t maxHeadBytes = 64 * 1024;          // request head, CRs included
    size_t maxRequestLineBytes = 8 * 1024;    // the request line; beyond it the answer is 414
    int maxHeaderLines = 100;                 // header lines; beyond them the answer is 431
    int64_t maxBodyBytes = 16 * 1024 * 1024;  // POST body; beyond it the answer is 413
    int readWaitMs = 10000;                   // longest silence while a head or body arrives
    int headDeadlineMs = 30000;               // the whole head must arrive within this
    int sendWaitMs = 60000;                   // longest wait for a client to take more data:
                                              //   counted from the last byte it took
    int closeStepMs = 25;                     // graceful close: the client's end is awaited
    int closeSteps = 101;                     //   for at most closeSteps * closeStepMs
    int stopStepMs = 100;                     // stop: client threads are awaited for at most
    int stopSteps = 100;                      //   stopSteps * stopStepMs; then CGI programs
                                              //   are killed and client sockets shut down
    int acceptBackOffMs = 100;                // pause after running out of descriptors
    size_t maxListingEntries = 100000;        // entries shown on one directory page
    int idleThreadMs = 60000;                 // an idle client thread beyond the kept ones
    int keptIdleThreads = 4;                  //   ends after this long without work
};

inline constexpr size_t kIoBufferSize = 16416;  // file blocks and output pieces

// The limits in force. Change them only while the server is stopped.
const ServerLimits& GetServerLimits();
void SetServerLimits(const ServerLimits& limits);

}  // namespace lum
