// The Lumora program whatever shows its window: start-up with the single-instance guard, the
// rescan and its end, the display refresh, the closing rule, the event log, and the unattended
// "scan" run. A backend puts a view behind the dialog's controls; headless, they live in memory.
#pragma once

#include <atomic>
#include <ctime>
#include <string>
#include <thread>
#include <vector>

#include "cataloguer/main_dialog.h"
#include "core/event_log.h"
#include "core/log.h"
#include "core/status_file.h"
#include "platform/ui_host.h"

namespace lum {

extern std::atomic<int> UnattendedScan;

inline constexpr const char* kLumoraLogPath = "logs/lumora.log";
// The single-instance guard: beside the catalogue, where no log rotation reaches.
inline constexpr const char* kLumoraGuardPath = kCataloguerGuardFileName;

class CLumDlg : public LogReceiver {
public:
    // Without a view the controls are kept in memory. The view must outlive the dialog.
    explicit CLumDlg(UiHost& host, DialogView* view = nullptr);
    ~CLumDlg() override;

    // Start-up; args are the command-line arguments after the program name. False when the
    // program must end at once (ExitCode says how).
    bool OnInitDialog(const std::vector<std::string>& args);
    void OnRescan();
    void OnScanDone();
    void OnTimer();
    // The close button and the Escape key: refused (false) while a scan or a tagging run is
    // busy; otherwise the loop is told to end (true).
    bool OnClose();
    bool OnCancel() { return OnClose(); }
    void OnBrowser();
    // True when the command was the About command and the box was shown.
    bool OnSysCommand(int command);
    // "...": the folder chooser, opened at the image folder; a chosen folder goes into the box.
    void OnBrowseFolder();
    // "Tag Images": counts the folder's images, asks for confirmation and starts the tagging
    // run, which appends one line per image to tx.log, shows "Tagged N images in FOLDER", runs
    // the tag writer, sets the file times of the files it wrote and reports those it did not.
    // A folder whose name holds '|' or a line break is refused with a message. Does nothing in
    // the unattended run or while a run is under way.
    void OnTagImages();

    void OnLogMessage(int kind, const std::string& text) override;
    void ShowFatalNotice(const std::string& text) override;

    // Waits until the scan thread, when there is one, has ended.
    void WaitForScan();
    // Waits until the tagging run, when there is one, has ended.
    void WaitForTagging();

    int ExitCode() const { return exitCode_; }
    const EventLog& Log() const { return log_; }
    DialogView& View() { return *view_; }

    // The tagging run's total and progress, for its bar.
    std::atomic<int> TagTotal{0};
    std::atomic<int> TagDone{0};

private:
    void TagFolderThread();
    // One image's line as written: where it ends in tx.log and the file's time before it.
    struct WrittenLine {
        std::string path;
        long long end = -1;
        bool known = false;  // the file could be looked at
        std::time_t modified = 0;
    };
    // Appends one image's line; false when it could not be written (the run stops there).
    bool WriteTagTransaction(const std::string& path, std::vector<WrittenLine>& written);
    // A control's text read on the dialog thread, for the tagging thread.
    std::string ItemText(int id);

    UiHost& host_;
    MemoryView memoryView_;
    DialogView* view_;
    int timer_ = 0;
    EventLog log_{EventLog::Program::Cataloguer};
    int exitCode_ = 0;
    std::atomic<int> fatalMessages_{0};  // LogFatal messages: each fails an unattended run
    std::thread scanThread_;
    std::thread tagThread_;
    std::string tagFolder_;  // the last folder the chooser gave
    // Taken at the click, for the whole run.
    bool addGps_ = false;
    bool addCopyright_ = false;
};

inline constexpr const char* kNeedsDisplayText =
    "Lumora needs a graphical session, or the argument \"scan\" to rescan the collection "
    "unattended.\n";

// True for the command line of the unattended run: "scan" exactly, alone.
bool IsUnattendedRun(const std::vector<std::string>& args);
// Process-wide set-up, once before any thread: allocator tuning and the metadata library.
void PrepareProcess();
// The program without a display: the unattended run, or the line above and 2 for anything
// else. Returns the exit status.
int RunLumora(const std::vector<std::string>& args);

}  // namespace lum
