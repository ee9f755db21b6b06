// The rebuild status file shared by the cataloguer and the server.
#include "core/status_file.h"

#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "tests/support/test_util.h"

namespace lum {
namespace {

class StatusFileTest : public ::testing::Test {
protected:
    test::ScopedTempDir dir_{"lum-status-"};
    const std::string path_ = (dir_.path() / "status.dat").string();
};

TEST_F(StatusFileTest, MissingOrGarbledReadsAsNothing) {
    int value = 42;
    EXPECT_FALSE(ReadStatus(value, path_));
    std::ofstream(path_) << "x1\n";
    EXPECT_FALSE(ReadStatus(value, path_));
    EXPECT_EQ(value, 42);
}

TEST_F(StatusFileTest, WriteReadAndExchange) {
    int value = -1;
    ASSERT_TRUE(WriteStatus(StatusRebuilding, path_));
    ASSERT_TRUE(ReadStatus(value, path_));
    EXPECT_EQ(value, StatusRebuilding);
    EXPECT_FALSE(ExchangeStatus(StatusRebuilt, StatusIdle, path_));  // not rebuilt yet
    ASSERT_TRUE(WriteStatus(StatusRebuilt, path_));
    EXPECT_TRUE(ExchangeStatus(StatusRebuilt, StatusIdle, path_));
    ASSERT_TRUE(ReadStatus(value, path_));
    EXPECT_EQ(value, StatusIdle);
    // No temp files left behind.
    int files = 0;
    for (const auto& e : std::filesystem::directory_iterator(dir_.path()))
        if (e.path().filename().string().rfind("status.dat", 0) == 0) ++files;
    EXPECT_EQ(files, 2);  // the value and its lock file
}

// A status file that is a symbolic link (to a shared data folder, say) stays a link: the value
// goes to the target, and the lock sits beside the target so every path to it shares one lock.
TEST_F(StatusFileTest, LinkedStatusFileKeepsTheLink) {
    namespace fs = std::filesystem;
    fs::create_directory(dir_.path() / "shared");
    std::ofstream(dir_.path() / "shared" / "status.dat") << "0\n";
    fs::create_symlink("shared/status.dat", path_);
    ASSERT_TRUE(WriteStatus(StatusRebuilt, path_));
    EXPECT_TRUE(fs::is_symlink(path_));
    EXPECT_EQ(test::ReadFileBytes(dir_.path() / "shared" / "status.dat"), "2\n");
    EXPECT_TRUE(fs::exists(dir_.path() / "shared" / "status.dat.lock"));
    EXPECT_FALSE(fs::exists(path_ + ".lock"));
}

// Two processes raising the value by exchange: the lock makes every raise count once.
TEST_F(StatusFileTest, ExchangeBetweenTwoProcessesLosesNoUpdate) {
    ASSERT_TRUE(WriteStatus(0, path_));
    constexpr int kRaises = 200;
    auto raise = [this] {
        int done = 0;
        while (done < kRaises) {
            int value = 0;
            if (ReadStatus(value, path_) && ExchangeStatus(value, value + 1, path_)) ++done;
        }
    };
    pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        raise();
        ::_exit(0);
    }
    raise();
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    int value = 0;
    ASSERT_TRUE(ReadStatus(value, path_));
    EXPECT_EQ(value, 2 * kRaises);
}

}  // namespace
}  // namespace lum
