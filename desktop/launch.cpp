// posix_spawnp of xdg-open: no shell, descriptors of ours stay closed (all are close-on-exec).
#include "desktop/launch.h"

#include <spawn.h>
#include <sys/wait.h>

extern char** environ;

namespace lum {

int LaunchDefaultBrowser(const std::string& address) {
    std::string program = "xdg-open";
    std::string argument = address;
    char* argv[] = {program.data(), argument.data(), nullptr};
    posix_spawnattr_t attributes;
    if (posix_spawnattr_init(&attributes) != 0) return -1;
    // A group of its own, so a terminal's signals to us do not reach the browser it starts.
    posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETPGROUP);
    posix_spawnattr_setpgroup(&attributes, 0);
    pid_t pid = -1;
    int rc = posix_spawnp(&pid, "xdg-open", nullptr, &attributes, argv, environ);
    posix_spawnattr_destroy(&attributes);
    return rc == 0 ? pid : -1;
}

bool ReapIfEnded(int pid) {
    int status = 0;
    pid_t got = ::waitpid(pid, &status, WNOHANG);
    return got == pid || got < 0;
}

}  // namespace lum
