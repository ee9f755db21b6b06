// Timing helpers the benchmarks share: a clock, a timed shell command and a median.
#pragma once

#include <sys/wait.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

namespace lum::bench {

inline double Now() {
    return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

// Runs a peer's command line (ours, fixed by the benchmark) and returns its wall time; a
// failing command is reported but still timed, so one bad run does not hide the others.
inline double RunSeconds(const std::string& command) {
    const double start = Now();
    const int status = std::system(command.c_str());
    const double seconds = Now() - start;
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0)
        std::fprintf(stderr, "warning: exit status %d from: %s\n", status, command.c_str());
    return seconds;
}

inline double Median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

}  // namespace lum::bench
