// The server shell in process: where the autostart entry goes and what it says, the rebuild
// status poll, and the shut-down that waits for running tag writes.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <thread>

#include "core/catalogue.h"
#include "core/config.h"
#include "core/datafiles.h"
#include "core/server_state.h"
#include "core/status_file.h"
#include "platform/file.h"
#include "server/server_shell.h"
#include "tests/support/test_util.h"

namespace lum {
namespace {

namespace fs = std::filesystem;

// Sets or removes an environment variable for one test.
class ScopedEnv {
public:
    ScopedEnv(const char* name, const char* value) : name_(name) {
        if (const char* old = std::getenv(name)) old_ = old;
        if (value) {
            ::setenv(name, value, 1);
        } else {
            ::unsetenv(name);
        }
    }
    ~ScopedEnv() {
        if (old_) {
            ::setenv(name_, old_->c_str(), 1);
        } else {
            ::unsetenv(name_);
        }
    }

private:
    const char* name_;
    std::optional<std::string> old_;
};

TEST(AutostartEntry, PathFollowsXdgConfigHomeOrFallsBackToHome) {
    struct Case {
        const char* xdg;
        const char* home;
        const char* expected;
    } cases[] = {
        {"/cfg", "/home/me", "/cfg/autostart/LumServer.desktop"},
        {"/cfg/", "/home/me", "/cfg/autostart/LumServer.desktop"},
        {nullptr, "/home/me", "/home/me/.config/autostart/LumServer.desktop"},
        {"", "/home/me", "/home/me/.config/autostart/LumServer.desktop"},
        // A relative value is to be ignored, as the base-directory rules say.
        {"cfg", "/home/me", "/home/me/.config/autostart/LumServer.desktop"},
        {nullptr, nullptr, ""},
        {"relative", "also-relative", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.xdg ? c.xdg : "(unset)") + " / " +
                     (c.home ? c.home : "(unset)"));
        ScopedEnv xdg("XDG_CONFIG_HOME", c.xdg);
        ScopedEnv home("HOME", c.home);
        EXPECT_EQ(AutostartEntryPath(), c.expected);
    }
}

TEST(AutostartEntry, ExecQuotesThePathWhateverItHolds) {
    struct Case {
        const char* path;
        const char* exec;
    } cases[] = {
        {"/opt/lum/LumServer", "Exec=\"/opt/lum/LumServer\"\n"},
        {"/home/me/My Photos/LumServer", "Exec=\"/home/me/My Photos/LumServer\"\n"},
        {"/a$b/100%/LumServer", "Exec=\"/a\\\\$b/100%%/LumServer\"\n"},
        {"/a\"b`c/LumServer", "Exec=\"/a\\\\\"b\\\\`c/LumServer\"\n"},
        {"/a\\b/LumServer", "Exec=\"/a\\\\\\\\b/LumServer\"\n"},
    };
    for (const Case& c : cases) {
        const std::string text = AutostartEntryText(c.path);
        EXPECT_EQ(text.rfind("[Desktop Entry]\nType=Application\n", 0), 0u);
        EXPECT_NE(text.find(c.exec), std::string::npos) << text;
    }
}

TEST(AutostartEntry, WrittenWithItsFoldersThenDeleted) {
    test::ScopedTempDir dir("lumauto");
    ScopedEnv xdg("XDG_CONFIG_HOME", (dir.path() / "deep/config").c_str());
    const fs::path entry = dir.path() / "deep/config/autostart/LumServer.desktop";
    UpdateAutostartEntry(true, "/opt/lum/LumServer");
    EXPECT_EQ(test::ReadFileBytes(entry), AutostartEntryText("/opt/lum/LumServer"));
    // A path with a line break would break the entry: none is written.
    fs::remove(entry);
    UpdateAutostartEntry(true, "/opt/lum\n/LumServer");
    EXPECT_FALSE(fs::exists(entry));
    UpdateAutostartEntry(true, "/opt/lum/LumServer");
    UpdateAutostartEntry(false, "/opt/lum/LumServer");
    EXPECT_FALSE(fs::exists(entry));
    UpdateAutostartEntry(false, "/opt/lum/LumServer");  // nothing to delete is fine
}

class ShellInProcess : public ::testing::Test {
protected:
    void SetUp() override {
        ImageFolder = "/photos/";
        CatalogueBusy = 0;
        PendingTagWrites = 0;
        SetMainDialog(&log_);
    }
    void TearDown() override {
        SetMainDialog(nullptr);
        CatalogueBusy = 0;
        PendingTagWrites = 0;
    }
    void WriteDatabase(int records) {
        std::string content;
        for (int i = 0; i < records; ++i)
            AppendSlot(content, "/photos/" + std::to_string(i) + ".jpg|");
        std::ofstream(kDatabaseFileName, std::ios::binary) << content;
    }

    test::ScopedTempDir scratch_{"lumshell"};
    test::ScopedChdir here_{scratch_.path()};
    test::LogCapture log_;
    UiHost host_;
};

TEST_F(ShellInProcess, StatusPollFollowsTheRebuildStatus) {
    struct Case {
        const char* file;  // nullptr: no status file
        int busyBefore;
        int busyAfter;
        const char* fileAfter;
        bool reloads;
    } cases[] = {
        {nullptr, 1, 1, nullptr, false},  // missing: nothing changes
        {"x\n", 1, 1, "x\n", false},      // unreadable: nothing changes
        {"1\n", 0, 1, "1\n", false},      // rebuilding (the cataloguer runs): requests wait
        {"0\n", 1, 0, "0\n", false},      // idle: they go on
        {"7\n", 1, 1, "7\n", false},      // unknown: left as it is
        {"7\n", 0, 0, "7\n", false},      //
        {"2\n", 1, 0, "0\n", true},       // rebuilt: 0 written, catalogue reloaded
    };
    CServerDlg dialog(host_, (scratch_.path() / "LumServer").string());
    FileLock cataloguer(kCataloguerGuardFileName, FileLock::Wait::DontBlock);
    ASSERT_TRUE(cataloguer.Held());
    for (const Case& c : cases) {
        SCOPED_TRACE(c.file ? c.file : "(none)");
        fs::remove("status.dat");
        if (c.file) std::ofstream("status.dat") << c.file;
        WriteDatabase(3);
        CatalogueRecords.clear();
        CatalogueBusy = c.busyBefore;
        dialog.OnTimer();
        EXPECT_EQ(CatalogueBusy.load(), c.busyAfter);
        if (c.fileAfter)
            EXPECT_EQ(test::ReadFileBytes("status.dat"), c.fileAfter);
        else
            EXPECT_FALSE(fs::exists("status.dat"));
        EXPECT_EQ(CatalogueRecords.size(), c.reloads ? 3u : 0u);
    }
}

// A 1 with no cataloguer holding its guard was left by one that was killed: the rebuild is
// over, so the catalogue is reloaded and served, with one warning, and the status left alone.
TEST_F(ShellInProcess, RebuildingStatusWithoutACataloguerReloadsOnce) {
    CServerDlg dialog(host_, (scratch_.path() / "LumServer").string());
    std::ofstream("status.dat") << "1\n";
    WriteDatabase(3);
    auto tick = [&](int busyBefore) {
        CatalogueRecords.clear();
        CatalogueBusy = busyBefore;
        dialog.OnTimer();
    };
    auto warnings = [&] {
        int n = 0;
        for (const auto& message : log_.messages)
            n += message.first == LogWarning &&
                 message.second.find("no longer running") != std::string::npos;
        return n;
    };
    tick(1);
    EXPECT_EQ(CatalogueBusy.load(), 0);
    EXPECT_EQ(CatalogueRecords.size(), 3u);
    tick(0);  // once only
    EXPECT_EQ(CatalogueBusy.load(), 0);
    EXPECT_EQ(CatalogueRecords.size(), 0u);
    EXPECT_EQ(warnings(), 1);
    EXPECT_EQ(test::ReadFileBytes("status.dat"), "1\n");
    {
        FileLock cataloguer(kCataloguerGuardFileName, FileLock::Wait::DontBlock);
        ASSERT_TRUE(cataloguer.Held());
        tick(0);  // a new cataloguer runs: requests wait
        EXPECT_EQ(CatalogueBusy.load(), 1);
        EXPECT_EQ(CatalogueRecords.size(), 0u);
    }
    tick(1);  // and is killed too
    EXPECT_EQ(CatalogueBusy.load(), 0);
    EXPECT_EQ(CatalogueRecords.size(), 3u);
    EXPECT_EQ(warnings(), 2);
}

TEST_F(ShellInProcess, ShutDownSavesHistoryAndWaitsForRunningTagWrites) {
    ServerShellLimits limits;
    limits.tagWriteStep = std::chrono::milliseconds(5);
    CServerDlg dialog(host_, (scratch_.path() / "LumServer").string(), limits);
    PendingTagWrites = 1;
    std::atomic<bool> ended{false};
    int code = -1;
    std::thread loop([&] {
        code = host_.Run();
        ended = true;
    });
    host_.Post([&] { dialog.OnTrayExit(); });
    // The history is saved at once; the end waits for the tag write.
    while (!fs::exists(kKeywordsFileName))
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    host_.Post([&] { dialog.OnTrayExit(); });  // a second request changes nothing
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_FALSE(ended.load());
    EXPECT_EQ(CatalogueBusy.load(), 1);
    fs::remove(kKeywordsFileName);
    PendingTagWrites = 0;
    loop.join();
    EXPECT_EQ(code, 0);
    EXPECT_TRUE(dialog.ShuttingDown());
    // Saved again after the tag writes, which may have added to the lists.
    EXPECT_TRUE(fs::exists(kKeywordsFileName));
}

}  // namespace
}  // namespace lum
