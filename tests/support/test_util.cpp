// Shared unit-test helpers: log capture, whole-file reads and scratch folders.
#include "tests/support/test_util.h"

#include <stdlib.h>

#include <cerrno>
#include <fstream>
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
    if (::mkdtemp(pattern.data()) == nullptr) {
        throw fs::filesystem_error("cannot make a temporary folder", pattern,
                                   std::error_code(errno, std::generic_category()));
    }
    path_ = pattern;
}

ScopedTempDir::~ScopedTempDir() {
    // A test may have taken the owner's rights away; give them back so nothing is left behind.
    std::error_code error;
    fs::permissions(path_, fs::perms::owner_all, fs::perm_options::add, error);
    fs::remove_all(path_, error);
}

ScopedChdir::ScopedChdir(const fs::path& folder) : previous_(fs::current_path()) {
    fs::current_path(folder);
}

ScopedChdir::~ScopedChdir() {
    std::error_code error;
    fs::current_path(previous_, error);
}

}  // namespace lum::test
