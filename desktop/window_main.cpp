// lumora-window, Lumora with its window: started by Lumora in its place when there is a display.
#include <string>
#include <vector>

#include "desktop/run_desktop.h"

int main(int argc, char** argv) {
    std::vector<std::string> args(argv + 1, argv + argc);
    return lum::RunDesktop(argc, argv, args);
}
