// The main dialog driven on the headless host: timer texts and bars, the error line, the close
// rule, the Browser address, Rescan and its button, and the layout table.
#include "cataloguer/main_dialog.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <set>
#include <string>
#include <vector>

#include "cataloguer/scan.h"
#include "cataloguer/shell.h"
#include "core/config.h"
#include "core/status_file.h"
#include "platform/thread.h"
#include "tests/support/test_util.h"

namespace lum {
namespace {

namespace fs = std::filesystem;

// ProgressPosition gives a whole percentage: 3 of 8 is 37.5 and comes out as 37, so the value is
// cut down, not rounded. A total of 0 gives 0 rather than a division by zero.
TEST(MainDialogTextTest, CountersScanTimeAndBars) {
    EXPECT_EQ(CounterText(0), "       0 ");
    EXPECT_EQ(CounterText(123456789), "123456789 ");
    EXPECT_EQ(ScanTimeText(0), "00:00:00 ");
    EXPECT_EQ(ScanTimeText(3600 + 2 * 60 + 5), "01:02:05 ");
    EXPECT_EQ(ScanTimeText(25 * 3600 + 59), "01:00:59 ");  // whole days are not shown
    EXPECT_EQ(ScanTimeText(-5), "00:00:00 ");              // a clock set back
    EXPECT_EQ(ProgressPosition(3, 8), 37);
    EXPECT_EQ(ProgressPosition(5, 0), 0);
    EXPECT_EQ(ProgressPosition(0, 0), 0);
    EXPECT_EQ(ProgressPosition(8, 8), 100);
    // 50000000 times 100 is 5e9, which is past a 32-bit int, yet the result must still be exactly
    // 100.
    EXPECT_EQ(ProgressPosition(50000000, 50000000), 100);  // no overflow on large counts
}

// The second argument is the port number and the third its text; port 80 leaves the ":port" out.
// An empty host falls back to the fourth argument.
TEST(MainDialogTextTest, BrowserAddress) {
    EXPECT_EQ(BrowserAddress("photos.lan", 80, "80", "box"), "http://photos.lan/lum");
    EXPECT_EQ(BrowserAddress("photos.lan", 8080, "8080", "box"), "http://photos.lan:8080/lum");
    EXPECT_EQ(BrowserAddress("", 80, "80", "box"), "http://box/lum");
    EXPECT_EQ(BrowserAddress("", 8080, "8080", "box"), "http://box:8080/lum");
}

TEST(MainDialogLayoutTest, TabOrderAndPlaces) {
    const DialogLayout& layout = MainDialogLayout();
    EXPECT_STREQ(layout.caption, "Lum");
    EXPECT_EQ(layout.width, 468);
    EXPECT_EQ(layout.height, 375);
    std::vector<int> numbered;
    std::set<int> seen;
    for (const ControlLayout& c : layout.controls) {
        if (c.id != 0) numbered.push_back(c.id);
        // Id 0 may appear on many controls, such as labels; every other id must appear once. Every
        // control must also lie inside the dialog's width and height.
        EXPECT_TRUE(seen.insert(c.id).second || c.id == 0) << c.id;
        EXPECT_LE(c.x + c.w, layout.width) << c.text;
        EXPECT_LE(c.y + c.h, layout.height) << c.text;
    }
    // The check stops here if the count is wrong, so the index checks below never read past the
    // end. The numbered ids are in tab order.
    ASSERT_EQ(numbered.size(), 23u);
    EXPECT_EQ(numbered.front(), IDC_TAG_FOLDER);
    EXPECT_EQ(numbered[8], IDC_TAG_IMAGES);
    EXPECT_EQ(numbered[10], IDC_RESCAN);
    EXPECT_EQ(numbered.back(), IDC_ADD_COPYRIGHT);
}

// MemoryView counts each text set in textSets, so a second call with the same text must leave the
// count at 1. A bar position of 250 is held at 100.
TEST(MainDialogViewTest, SetItemTextIfChangedSetsOnlyChanges) {
    MemoryView view;
    EXPECT_EQ(view.GetItemText(IDC_FILES_SCANNED), "Static");
    SetItemTextIfChanged(view, "x", IDC_ERRORS);
    SetItemTextIfChanged(view, "x", IDC_ERRORS);
    EXPECT_EQ(view.textSets, 1);
    view.SetProgress(IDC_SCAN_PROGRESS, 250);
    EXPECT_EQ(view.Progress(IDC_SCAN_PROGRESS), 100);
}

class MainDialogTest : public ::testing::Test {
protected:
    // The config gives an empty serverhost and port 8080; the Browser test depends on both.
    void SetUp() override {
        fs::create_directories("photos");
        std::ofstream("lumora.cfg") << "imagefolder photos/\nserverhost \nserverport 8080\n";
        ASSERT_TRUE(dialog_.OnInitDialog({}));
    }
    // The scan thread is waited for before the shared globals are reset, so a running scan cannot
    // write them after the reset. The reset means the next test starts from the same state.
    void TearDown() override {
        dialog_.WaitForScan();
        ScanBusy = 0;
        TagBusy = 0;
        FilesScanned = FilesTotal = ThumbsChecked = RecordCount = 0;
        ThreadStartsAllowed = -1;
    }

    MemoryView& View() { return static_cast<MemoryView&>(dialog_.View()); }

    // Members are built in this order: the temp folder, then the change into it, then the host,
    // then the dialog. The dialog is therefore created inside the folder and destroyed before the
    // folder is left.
    test::ScopedTempDir scratch_{"lum-dialog-"};
    test::ScopedChdir here_{scratch_.path()};
    UiHost host_;
    CLumDlg dialog_{host_};
};

// The About box and the version line show the one version the build is made with.
TEST(MainDialogVersion, AboutBoxAndVersionLineShowTheSameVersion) {
    // Only controls with text are collected, and one of them must carry the version label.
    std::vector<std::string> labels;
    for (const ControlLayout& control : AboutDialogLayout().controls)
        if (control.text != nullptr) labels.push_back(control.text);
    EXPECT_NE(std::find(labels.begin(), labels.end(), std::string("Lum, Version 0.9")),
              labels.end());
    EXPECT_EQ(VersionText().rfind(" Lumora  Version: 0.9\n", 0), 0u);
}

TEST_F(MainDialogTest, TimerShowsCountersBarsAndTheErrorLineOnceCounted) {
    EXPECT_EQ(View().GetItemText(IDC_VERSION).rfind(" Lumora  Version: 0.9\n", 0), 0u);
    FilesScanned = 3;
    FilesTotal = 8;
    ThumbsChecked = 4;
    RecordCount = 0;
    dialog_.OnTimer();
    EXPECT_EQ(View().GetItemText(IDC_FILES_SCANNED), "       3 ");
    EXPECT_EQ(View().Progress(IDC_SCAN_PROGRESS), 37);
    EXPECT_EQ(View().Progress(IDC_THUMB_PROGRESS), 0);
    EXPECT_EQ(View().Progress(IDC_TAG_PROGRESS), 0);
    EXPECT_EQ(View().GetItemText(IDC_ERRORS), "");
    EXPECT_EQ(View().GetItemText(IDC_SCAN_TIME), "");  // not while idle

    ScanBusy = 1;
    // 26 h 2 min 5 s ago shows as 02:02:05 once the whole day is dropped. A second that ticks
    // between this line and the timer gives 02:02:06 instead.
    ScanStartTime = static_cast<int64_t>(std::time(nullptr)) - (26 * 3600 + 2 * 60 + 5);
    LogString("something odd", LogWarning);
    dialog_.OnTimer();
    EXPECT_EQ(View().GetItemText(IDC_ERRORS), "1 Errors Reported. See event log for details.");
    std::string shown = View().GetItemText(IDC_SCAN_TIME);
    EXPECT_TRUE(shown == "02:02:05 " || shown == "02:02:06 ") << shown;
    ScanBusy = 0;
    ScanStartTime = 0;
    dialog_.OnTimer();
    EXPECT_EQ(View().GetItemText(IDC_SCAN_TIME), shown);  // the last value stays

    int sets = View().textSets;
    dialog_.OnTimer();
    EXPECT_EQ(View().textSets, sets);  // nothing changed, nothing set
}

// A busy scan or tag refuses both close and cancel. Once both are idle, cancel ends the host loop
// with code 0. MustEnd fails the test if the loop never returns.
TEST_F(MainDialogTest, CloseIsRefusedWhileBusy) {
    ScanBusy = 1;
    EXPECT_FALSE(dialog_.OnClose());
    EXPECT_FALSE(dialog_.OnCancel());
    ScanBusy = 0;
    TagBusy = 1;
    EXPECT_FALSE(dialog_.OnClose());
    TagBusy = 0;
    EXPECT_TRUE(dialog_.OnCancel());
    int code = -1;
    test::MustEnd([&] { code = host_.Run(); }, "the loop after a close");
    EXPECT_EQ(code, 0);
}

// SetUp's empty serverhost makes the address use MachineName and port 8080.
TEST_F(MainDialogTest, BrowserUsesTheMachineNameForAnEmptyHost) {
    dialog_.OnBrowser();
    ASSERT_EQ(View().addresses.size(), 1u);
    EXPECT_EQ(View().addresses[0], "http://" + MachineName() + ":8080/lum");
}

TEST_F(MainDialogTest, AboutCommandIgnoresTheLowBits) {
    // 0x10, 0x13 and 0x1F differ only in the low four bits and each opens the About box; 0x20 is
    // refused, so aboutShown ends at 3.
    for (int command : {0x10, 0x13, 0x1F}) EXPECT_TRUE(dialog_.OnSysCommand(command)) << command;
    EXPECT_FALSE(dialog_.OnSysCommand(0x20));
    EXPECT_EQ(View().aboutShown, 3);
}

TEST_F(MainDialogTest, RescanDisablesTheButtonUntilTheScanEnds) {
    // OnRescan runs inside the loop. The status may already read rebuilt if the empty scan ends at
    // once, and a close is refused while the scan runs.
    host_.Post([this] {
        dialog_.OnRescan();
        EXPECT_FALSE(View().IsItemEnabled(IDC_RESCAN));
        int status = -1;
        EXPECT_TRUE(ReadStatus(status));
        EXPECT_TRUE(status == StatusRebuilding || status == StatusRebuilt) << status;
        EXPECT_FALSE(dialog_.OnClose());
    });
    // The end of the scan arrives through the loop; then the close is accepted.
    host_.SetTimer(std::chrono::milliseconds(5), [this] {
        // Every 5 ms the timer checks whether the scan has ended and the button is enabled again,
        // and only then closes.
        if (ScanBusy == 0 && View().IsItemEnabled(IDC_RESCAN)) dialog_.OnClose();
    });
    test::MustEnd([&] { host_.Run(); }, "a rescan from the button");
    EXPECT_TRUE(View().IsItemEnabled(IDC_RESCAN));
    EXPECT_NE(test::ReadFileBytes("logs/lumora.log").find("Scan Completed. 0 files scanned."),
              std::string::npos);
}

TEST_F(MainDialogTest, AFailedScanStartLeavesTheButtonEnabled) {
    // With thread starts refused, OnRescan must leave ScanBusy at 0 and the button enabled, so a
    // close is accepted.
    ThreadStartsAllowed = 0;
    dialog_.OnRescan();
    EXPECT_EQ(ScanBusy.load(), 0);
    EXPECT_TRUE(View().IsItemEnabled(IDC_RESCAN));
    EXPECT_TRUE(dialog_.OnClose());
}

}  // namespace
}  // namespace lum
