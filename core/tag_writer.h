// The external tag-writer runner: starts the configured command (no shell), gives it an empty
// standard input, drains its output and waits for its end, within an optional time limit.
#pragma once

#include <chrono>
#include <string>
#include <string_view>
#include <vector>

namespace lum {

enum class TagWriterRun {
    kNotStarted,  // no command, or it could not be started: callers go on as after a run
    kFinished,    // the command ended (its exit status is not looked at)
    kTimedOut,    // the limit passed; its process group was killed
};

// The words of a command line: blanks separate, double quotes group.
std::vector<std::string> TagWriterArguments(std::string_view command);

// Runs command in workDir (empty: the current folder) and waits for its end. The first word
// names the program, looked up in PATH when it holds no '/'. Its standard input reads end of
// file, its output and errors are read and dropped, it inherits no descriptor but 0 to 2, and
// it runs in its own process group. limit zero or less waits without a limit.
TagWriterRun RunTagWriterCommand(std::string_view command, const std::string& workDir,
                                 std::chrono::milliseconds limit);

// The configured tag writer (PerlExifCommand, TagWriterTimeout seconds) in the current folder,
// which both programs hold at their app folder. A timeout is logged as a warning.
TagWriterRun RunTagWriter();

}  // namespace lum
