// Small helpers the unit tests share: a log receiver that keeps what it is sent, whole-file
// reads, and a scratch folder (optionally the current one) that goes away with the test.
#pragma once

#include <filesystem>
#include <functional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "core/log.h"

namespace lum::test {

// Keeps every logged (kind, text) pair in order. Delivery is already serialised by the log,
// so messages sent from several threads need no lock here.
class LogCapture : public LogReceiver {
public:
    void OnLogMessage(int kind, const std::string& text) override;
    void ShowFatalNotice(const std::string&) override {}

    std::vector<std::pair<int, std::string>> messages;
};

// The bytes of a file; empty when it cannot be read.
std::string ReadFileBytes(const std::filesystem::path& path);

// Reads a pipe's end into `bytes` on a thread of its own until the writer closes it (or a
// minute passes without a byte): what a log writer really wrote. Read `bytes` after Join().
class PipeDrain {
public:
    explicit PipeDrain(int fd);
    ~PipeDrain() { Join(); }
    void Join() {
        if (thread_.joinable()) thread_.join();
    }
    std::string bytes;

private:
    std::thread thread_;
};

// A new, empty folder under the system temp folder, named prefix plus a unique suffix,
// removed with everything in it when this goes out of scope. Throws when it cannot be made.
class ScopedTempDir {
public:
    explicit ScopedTempDir(const std::string& prefix);
    ~ScopedTempDir();
    ScopedTempDir(const ScopedTempDir&) = delete;
    ScopedTempDir& operator=(const ScopedTempDir&) = delete;

    const std::filesystem::path& path() const { return path_; }

private:
    std::filesystem::path path_;
};

// Makes folder the current one until this goes out of scope, then goes back.
class ScopedChdir {
public:
    explicit ScopedChdir(const std::filesystem::path& folder);
    ~ScopedChdir();
    ScopedChdir(const ScopedChdir&) = delete;
    ScopedChdir& operator=(const ScopedChdir&) = delete;

private:
    std::filesystem::path previous_;
};

// Runs f on a thread of its own and waits for it. A call that has not ended within a minute
// is a hang: the test process then ends with a failure instead of stalling the whole run.
void MustEnd(const std::function<void()>& f, const char* what);

}  // namespace lum::test
