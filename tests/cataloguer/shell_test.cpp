// The unattended run in process: it ends on every road (the scan over before the loop starts,
// no scan thread, no reader threads) and the dialog never outlives its scan thread.
#include "cataloguer/shell.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "core/image_metadata.h"
#include "cataloguer/scan.h"
#include "core/catalogue.h"
#include "platform/thread.h"
#include "tests/support/fixtures.h"
#include "tests/support/test_util.h"

namespace lum {
namespace {

namespace fs = std::filesystem;

class ShellTest : public ::testing::Test {
protected:
    void SetUp() override {
        InitialiseExiv2();
        fs::create_directories("photos/a");
        std::ofstream("lumora.cfg") << "imagefolder photos/\nthumbfolder thumbs/\nextensions jpg\n";
        for (const char* name : {"photos/one.jpg", "photos/a/two.jpg", "photos/a/three.jpg"})
            ASSERT_TRUE(fixtures::WriteTinyJpeg(name));
    }
    void TearDown() override { ThreadStartsAllowed = -1; }

    std::string Log() { return test::ReadFileBytes("logs/lumora.log"); }

    test::ScopedTempDir scratch_{"lum-shell-"};
    test::ScopedChdir here_{scratch_.path()};
};

TEST_F(ShellTest, ScanOverBeforeTheLoopStartsStillEndsTheRun) {
    UiHost host;
    CLumDlg dialog(host);
    ASSERT_TRUE(dialog.OnInitDialog({"scan"}));
    dialog.WaitForScan();  // its end was handled inline: the Quit came before Run
    int code = -1;
    test::MustEnd([&] { code = host.Run(); }, "Run after the scan");
    EXPECT_EQ(code, 0);
    EXPECT_EQ(fs::file_size(kDatabaseFileName), 3 * kSlotSize);
}

TEST_F(ShellTest, NoScanThreadEndsTheRunWithAFailure) {
    ThreadStartsAllowed = 0;
    UiHost host;
    CLumDlg dialog(host);
    ASSERT_TRUE(dialog.OnInitDialog({"scan"}));
    int code = -1;
    test::MustEnd([&] { code = host.Run(); }, "Run without a scan thread");
    EXPECT_EQ(code, 1);
    EXPECT_EQ(ScanBusy.load(), 0);
    EXPECT_EQ(test::ReadFileBytes("status.dat"), "0\n");
    EXPECT_NE(Log().find("** FATAL ERROR: Failed to start StartScanWrap thread"),
              std::string::npos);
}

TEST_F(ShellTest, NoReaderThreadsReadsOnTheScanThread) {
    ThreadStartsAllowed = 1;  // the scan thread, nothing more
    UiHost host;
    CLumDlg dialog(host);
    ASSERT_TRUE(dialog.OnInitDialog({"scan"}));
    int code = -1;
    test::MustEnd([&] { code = host.Run(); }, "scan without reader threads");
    EXPECT_EQ(code, 0);
    EXPECT_EQ(fs::file_size(kDatabaseFileName), 3 * kSlotSize);
    EXPECT_NE(Log().find("Scan Completed. 3 files scanned. 3 files updated."), std::string::npos);
    EXPECT_EQ(test::ReadFileBytes("status.dat"), "2\n");
}

TEST_F(ShellTest, ClosingDuringAScanWaitsForTheScanThread) {
    {
        UiHost host;
        CLumDlg dialog(host);
        ASSERT_TRUE(dialog.OnInitDialog({"scan"}));
    }  // closed at once, the loop never ran
    EXPECT_EQ(ScanBusy.load(), 0);
    EXPECT_NE(Log().find("Thumbs Completed."), std::string::npos);
}

// Regression: a window started within the server's poll wrote 0 over a pending 2, and the
// server served the old catalogue until the next rescan. Only a killed run's 1 is cleared.
TEST_F(ShellTest, StartClearsOnlyALeftoverRebuildingStatus) {
    const struct {
        const char* before;  // nullptr: no status file
        const char* after;
    } cases[] = {
        {"2\n", "2\n"}, {"1\n", "0\n"}, {"0\n", "0\n"}, {"7\n", "7\n"}, {nullptr, nullptr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.before ? c.before : "(none)");
        fs::remove("status.dat");
        if (c.before) std::ofstream("status.dat") << c.before;
        UiHost host;
        CLumDlg dialog(host);
        ASSERT_TRUE(dialog.OnInitDialog({}));  // the window's start, no scan
        if (c.after)
            EXPECT_EQ(test::ReadFileBytes("status.dat"), c.after);
        else
            EXPECT_FALSE(fs::exists("status.dat"));
    }
}

}  // namespace
}  // namespace lum
