// Helpers of the CGI and SSI tests: scripts on disk, a program's "NAME=value" output lines, and
// counting what a run may leave behind.
#pragma once

#include <sys/types.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>

namespace lum::test {

inline void WriteText(const std::filesystem::path& path, const std::string& text) {
    std::filesystem::create_directories(path.parent_path());
    std::ofstream out(path, std::ios::binary);
    out << text;
}

// Lines of a program's output "NAME=value" as a map.
inline std::map<std::string, std::string> Variables(const std::string& body) {
    std::map<std::string, std::string> vars;
    std::istringstream lines(body);
    for (std::string line; std::getline(lines, line);) {
        const size_t equals = line.find('=');
        if (equals != std::string::npos) vars[line.substr(0, equals)] = line.substr(equals + 1);
    }
    return vars;
}

inline int OpenDescriptorCount() {
    int count = 0;
    for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator("/proc/self/fd"))
        ++count;
    return count;
}

// Processes whose parent is this process, zombies included.
inline int ChildProcessCount() {
    int count = 0;
    const pid_t self = ::getpid();
    for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
        const std::string name = entry.path().filename().string();
        if (name.find_first_not_of("0123456789") != std::string::npos) continue;
        std::ifstream stat(entry.path() / "stat");
        std::string text;
        std::getline(stat, text);
        const size_t close = text.rfind(')');
        if (close == std::string::npos) continue;
        char state = 0;
        long parent = 0;
        if (std::sscanf(text.c_str() + close + 1, " %c %ld", &state, &parent) == 2 &&
            parent == self) {
            ++count;
        }
    }
    return count;
}

}  // namespace lum::test
