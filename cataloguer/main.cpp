// Lumora, the desktop cataloguer.
#include <string>
#include <vector>

#include "cataloguer/shell.h"

int main(int argc, char** argv) {
    // The program name is dropped; RunLumora gets only the arguments after it.
    std::vector<std::string> args(argv + 1, argv + argc);
    return lum::RunLumora(args);
}
