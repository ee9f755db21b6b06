// Lumora, the desktop cataloguer: headless for "scan" without a display; with one, it becomes
// lumora-window, its window, which lies beside it. The window is a program of its own so the
// unattended run never loads the toolkit's many libraries (their start-up alone took a third of
// the time an unchanged rescan of a large collection needs).
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "cataloguer/shell.h"
#include "desktop/toolkit.h"

int main(int argc, char** argv) {
    std::vector<std::string> args(argv + 1, argv + argc);
    if (!lum::HasGraphicalSession()) return lum::RunLumora(args);
    char self[PATH_MAX + 1];
    const ssize_t n = ::readlink("/proc/self/exe", self, PATH_MAX);
    std::string window = n > 0 ? std::string(self, static_cast<size_t>(n)) : std::string();
    window = window.substr(0, window.rfind('/') + 1) + "lumora-window";
    ::execv(window.c_str(), argv);  // argv[0] stays, so the window keeps the program's name
    std::fprintf(stderr, "Cannot start %s: %s\n", window.c_str(), std::strerror(errno));
    return 1;
}
