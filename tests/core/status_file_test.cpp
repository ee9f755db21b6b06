// The rebuild status file shared by the cataloguer and the server.
#include "core/status_file.h"

#include <gtest/gtest.h>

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

}  // namespace
}  // namespace lum
