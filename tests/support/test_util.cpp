// Shared unit-test helpers: log capture, whole-file reads and scratch folders.
#include "tests/support/test_util.h"

#include <poll.h>
#include <stdlib.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <future>
#include <memory>
#include <thread>
#include <sstream>
#include <system_error>

namespace lum::test {

namespace fs = std::filesystem;

void LogCapture::OnLogMessage(int kind, const std::string& text) {
    messages.emplace_back(kind, text);
}

std::string ReadFileBytes(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
}

ScopedTempDir::ScopedTempDir(const std::string& prefix) {
    std::string pattern = (fs::temp_directory_path() / (prefix + "XXXXXX")).string();
    // mkdtemp replaces the XXXXXX in place, so pattern then holds the new folder's path.
    if (::mkdtemp(pattern.data()) == nullptr) {
        throw fs::filesystem_error("cannot make a temporary folder", pattern,
                                   std::error_code(errno, std::generic_category()));
    }
    path_ = pattern;
}

ScopedTempDir::~ScopedTempDir() {
    // A test may have taken the owner's rights away; give them back so nothing is left behind.
    std::error_code error;
    // Only the top folder gets its owner rights back. Both calls report into error, so the
    // destructor never throws.
    fs::permissions(path_, fs::perms::owner_all, fs::perm_options::add, error);
    fs::remove_all(path_, error);
}

// previous_ is taken before the change. The throwing overload makes construction fail if the
// folder cannot be entered.
ScopedChdir::ScopedChdir(const fs::path& folder) : previous_(fs::current_path()) {
    fs::current_path(folder);
}

ScopedChdir::~ScopedChdir() {
    std::error_code error;
    fs::current_path(previous_, error);
}

void MustEnd(const std::function<void()>& f, const char* what) {
    // The promise is shared with the detached thread, so it lives as long as that thread does. If
    // f throws, the uncaught exception on that thread ends the process.
    auto done = std::make_shared<std::promise<void>>();
    std::future<void> ended = done->get_future();
    std::thread([f, done] {
        f();
        done->set_value();
    }).detach();
    if (ended.wait_for(std::chrono::seconds(60)) == std::future_status::ready) return;
    std::fprintf(stderr, "HANG: %s did not end\n", what);
    std::fflush(stderr);
    // _Exit skips destructors and exit handlers, so nothing waits on the hung thread.
    std::_Exit(1);
}

PipeDrain::PipeDrain(int fd)
    : thread_([this, fd] {
          char buffer[65536];
          for (;;) {
              pollfd p{fd, POLLIN, 0};
              // A poll error, or a minute without data, ends the drain; a read of 0 means the
              // writer closed its end.
              if (::poll(&p, 1, 60000) <= 0) break;
              const ssize_t n = ::read(fd, buffer, sizeof buffer);
              if (n <= 0) break;
              bytes.append(buffer, static_cast<size_t>(n));
          }
      }) {}

}  // namespace lum::test
