// Lumora, the desktop cataloguer: its window on a graphical session, headless for "scan" without
// one.
#include <string>
#include <vector>

#include "cataloguer/shell.h"
#include "desktop/run_desktop.h"
#include "desktop/toolkit.h"

int main(int argc, char** argv) {
    std::vector<std::string> args(argv + 1, argv + argc);
    if (!lum::HasGraphicalSession()) return lum::RunLumora(args);
    return lum::RunDesktop(argc, argv, args);
}
