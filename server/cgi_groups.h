// The process groups of the CGI programs that are running, so that a shut-down which cannot
// wait any longer can end them all.
#pragma once

#include <sys/types.h>

namespace lum {

// Registers a started child's process group for as long as this lives. Release (or the
// destructor) must come before the child is reaped: only then is the group id still its own.
class CgiGroupEntry {
public:
    explicit CgiGroupEntry(pid_t group);
    ~CgiGroupEntry() { Release(); }
    CgiGroupEntry(const CgiGroupEntry&) = delete;
    CgiGroupEntry& operator=(const CgiGroupEntry&) = delete;

    void Release();

private:
    pid_t group_;
};

// Sends SIGKILL to every registered group; returns how many there were.
int KillCgiGroups();
// How many groups are registered now.
int RunningCgiGroups();

}  // namespace lum
