// Starting the desktop's default browser without a shell.
#pragma once

#include <string>

namespace lum {

// Starts "xdg-open address" with the program's environment; the address is one argument and
// never reaches a shell. Returns the child's pid, or -1 when it could not be started.
int LaunchDefaultBrowser(const std::string& address);
// Reaps the child when it has ended; true when it has.
bool ReapIfEnded(int pid);

}  // namespace lum
