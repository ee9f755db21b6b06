// The registry of running CGI process groups. Killing happens under the same lock as release,
// so a group is never signalled after its child has been reaped and its id could be reused.
#include "server/cgi_groups.h"

#include <signal.h>

#include <mutex>
#include <unordered_set>

namespace lum {

namespace {

std::mutex& RegistryLock() {
    static std::mutex lock;
    return lock;
}

std::unordered_set<pid_t>& Groups() {
    static std::unordered_set<pid_t> groups;
    return groups;
}

}  // namespace

CgiGroupEntry::CgiGroupEntry(pid_t group) : group_(group) {
    if (group_ <= 0) return;
    std::lock_guard<std::mutex> hold(RegistryLock());
    try {
        Groups().insert(group_);
    } catch (...) {
        group_ = -1;  // not killable at shut-down then; the run's own limits still end it
    }
}

void CgiGroupEntry::Release() {
    if (group_ <= 0) return;
    std::lock_guard<std::mutex> hold(RegistryLock());
    Groups().erase(group_);
    group_ = -1;
}

int KillCgiGroups() {
    std::lock_guard<std::mutex> hold(RegistryLock());
    for (pid_t group : Groups()) ::kill(-group, SIGKILL);
    return static_cast<int>(Groups().size());
}

int RunningCgiGroups() {
    std::lock_guard<std::mutex> hold(RegistryLock());
    return static_cast<int>(Groups().size());
}

}  // namespace lum
