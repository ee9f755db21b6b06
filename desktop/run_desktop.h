// Lumora with its window.
#pragma once

#include <string>
#include <vector>

namespace lum {

// The program with its window. Falls back to the headless run when the toolkit cannot open the
// display. Returns the exit status.
int RunDesktop(int argc, char** argv, const std::vector<std::string>& args);

}  // namespace lum
