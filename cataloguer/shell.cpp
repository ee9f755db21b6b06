// Start-up order matters: the event log's guard keeps a second instance out, so nothing shared
// with a running instance (the status file, the catalogue) is touched before it is held.
#include "cataloguer/shell.h"

#include <malloc.h>
#include <sys/stat.h>

#include <cstdio>
#include <ctime>

#include "cataloguer/folder_tagging.h"
#include "core/image_metadata.h"
#include "cataloguer/scan.h"
#include "core/config.h"
#include "core/image_files.h"
#include "core/keywords.h"
#include "core/status_file.h"
#include "core/tag_writer.h"
#include "core/text.h"
#include "core/tx_log.h"
#include "platform/thread.h"

namespace lum {

std::atomic<int> UnattendedScan{0};

CLumDlg::CLumDlg(UiHost& host, DialogView* view)
    : host_(host), view_(view != nullptr ? view : &memoryView_) {}

CLumDlg::~CLumDlg() {
    if (timer_ != 0) host_.KillTimer(timer_);
    // The scan thread logs to this dialog and sends its end through the host: it must be gone
    // before either is. With the loop stopped, its last sends run inline on the scan thread.
    WaitForScan();
    WaitForTagging();
    if (GetMainDialog() == this) SetMainDialog(nullptr);
}

void CLumDlg::WaitForScan() {
    if (scanThread_.joinable()) scanThread_.join();
}

void CLumDlg::WaitForTagging() {
    if (tagThread_.joinable()) tagThread_.join();
}

bool CLumDlg::OnInitDialog(const std::vector<std::string>& args) {
    SetMainDialog(this);
    ::mkdir("logs", 0755);  // an existing folder is fine; a failure shows in the open below
    if (!log_.Open(kLumoraLogPath, kLumoraGuardPath)) {
        ReportLogOpenFailure("Event Log", kLumoraLogPath);
        exitCode_ = 1;
        return false;
    }
    // Only a 1 left by a cataloguer that was killed is cleared; a 2 is a finished rebuild the
    // server has not answered yet, and overwriting it would lose the new catalogue.
    (void)ExchangeStatus(StatusRebuilding, StatusIdle);
    for (int bar : {IDC_SCAN_PROGRESS, IDC_THUMB_PROGRESS, IDC_TAG_PROGRESS})
        view_->SetProgress(bar, 0);
    timer_ = host_.SetTimer(std::chrono::milliseconds(kTimerPeriodMs), [this] { OnTimer(); });
    SetItemTextIfChanged(*view_, VersionText(), IDC_VERSION);
    LoadConfiguration();

    if (IsUnattendedRun(args)) {
        UnattendedScan = 1;
        OnRescan();
    }
    return true;
}

void CLumDlg::OnTimer() {
    DialogView& v = *view_;
    SetItemTextIfChanged(v, CounterText(FilesScanned), IDC_FILES_SCANNED);
    SetItemTextIfChanged(v, CounterText(FilesUpdated), IDC_FILES_UPDATED);
    SetItemTextIfChanged(v, CounterText(ThumbsChecked), IDC_THUMBS_CHECKED);
    SetItemTextIfChanged(v, CounterText(ThumbsUpdated), IDC_THUMBS_UPDATED);
    if (int errors = log_.ErrorCount(); errors != 0)
        SetItemTextIfChanged(v, ErrorsText(errors), IDC_ERRORS);
    if (ScanBusy != 0)
        SetItemTextIfChanged(v,
                             ScanTimeText(static_cast<int64_t>(std::time(nullptr)) - ScanStartTime),
                             IDC_SCAN_TIME);
    v.SetProgress(IDC_SCAN_PROGRESS, ProgressPosition(FilesScanned, FilesTotal));
    v.SetProgress(IDC_THUMB_PROGRESS, ProgressPosition(ThumbsChecked, RecordCount));
    if (TagDone != 0 && TagTotal != 0)
        v.SetProgress(IDC_TAG_PROGRESS, ProgressPosition(TagDone, TagTotal));
}

bool CLumDlg::OnClose() {
    if (ScanBusy != 0 || TagBusy != 0) return false;
    host_.Quit(exitCode_);
    return true;
}

void CLumDlg::OnBrowser() {
    view_->OpenAddress(
        BrowserAddress(ServerConfig.host, ServerConfig.port, ServerConfig.portText, MachineName()));
}

bool CLumDlg::OnSysCommand(int command) {
    if ((command & ~0xF) != ID_SYS_ABOUT) return false;
    view_->ShowAbout();
    return true;
}

void CLumDlg::OnRescan() {
    view_->EnableItem(IDC_RESCAN, false);
    WriteStatusOrWarn(StatusRebuilding);
    ScanBusy = 1;
    bool started = StartScanThread(scanThread_, [this] { host_.Send([this] { OnScanDone(); }); });
    if (!started) {
        // No scan will report its end: leave the busy state and tell the server nothing changed.
        ScanBusy = 0;
        view_->EnableItem(IDC_RESCAN, true);
        WriteStatusOrWarn(StatusIdle);
        if (UnattendedScan) {
            exitCode_ = 1;
            host_.Quit(exitCode_);
        }
    }
}

void CLumDlg::OnScanDone() {
    ScanBusy = 0;
    view_->EnableItem(IDC_RESCAN, true);
    if (UnattendedScan) {
        // A nightly run reports the run, not its pictures: images that failed are logged and
        // counted, and only a run that failed as a whole ends with 1.
        exitCode_ = ScanFailed != 0 || fatalMessages_ > 0 ? 1 : 0;
        host_.Quit(exitCode_);
    }
}

void CLumDlg::OnLogMessage(int kind, const std::string& text) {
    if (kind == LogFatal) ++fatalMessages_;
    log_.Write(kind, text);
}

void CLumDlg::ShowFatalNotice(const std::string& text) {
    // Any thread may log: the box belongs to the dialog thread, and the sender waits for it.
    host_.Send([this, &text] { view_->ShowFatalBox(text); });
}

void CLumDlg::OnBrowseFolder() {
    tagFolder_ = view_->BrowseForFolder("Folder of Images to Tag", ImageFolder);
    if (!tagFolder_.empty()) SetItemTextIfChanged(*view_, tagFolder_, IDC_TAG_FOLDER);
}

void CLumDlg::OnTagImages() {
    if (UnattendedScan != 0 || TagBusy != 0) return;
    TagBusy = 1;
    addGps_ = view_->IsItemChecked(IDC_ADD_GPS);
    addCopyright_ = view_->IsItemChecked(IDC_ADD_COPYRIGHT);
    const std::string folder = view_->GetItemText(IDC_TAG_FOLDER);
    if (!CanGoIntoALine(folder)) {
        // Cleaned, the name would be another folder's.
        const std::string refused = FolderRefusedText(folder);
        SetItemTextIfChanged(*view_, refused, IDC_TAG_RESULT);
        LogString(refused, LogWarning);
        TagBusy = 0;
        return;
    }
    const int count = static_cast<int>(ListFolderImages(folder, ImageExtensions).names.size());
    const FolderTags typed{view_->GetItemText(IDC_TITLE), view_->GetItemText(IDC_KEYWORDS),
                           view_->GetItemText(IDC_CITY), view_->GetItemText(IDC_STATE),
                           view_->GetItemText(IDC_COUNTRY)};
    if (!view_->ConfirmBox("Confirm Tagging", TaggingConfirmText(count, folder, typed, addGps_))) {
        TagBusy = 0;
        return;
    }
    TagTotal = count;
    view_->EnableItem(IDC_TAG_IMAGES, false);
    WaitForTagging();  // the previous run has ended; only its thread may be left to join
    if (!TryStartThread(tagThread_, [this] { TagFolderThread(); })) {
        LogText(LogFatal, "Failed to start TagFolderThread thread");
        TagBusy = 0;
        view_->EnableItem(IDC_TAG_IMAGES, true);
    }
}

std::string CLumDlg::ItemText(int id) {
    std::string text;
    host_.Send([&] { text = view_->GetItemText(id); });
    return text;
}

bool CLumDlg::WriteTagTransaction(const std::string& path, std::vector<WrittenLine>& written) {
    // The texts as they stand now, so a change during a long run applies to the images after it.
    FolderTags tags{CleanTagText(ItemText(IDC_TITLE)), CleanTagText(ItemText(IDC_KEYWORDS)),
                    CleanTagText(ItemText(IDC_CITY)), CleanTagText(ItemText(IDC_STATE)),
                    CleanTagText(ItemText(IDC_COUNTRY))};
    CleanKeywordList(tags.keywords);
    struct stat st {};
    const bool known = ::stat(path.c_str(), &st) == 0;
    const std::string line =
        FolderTxLine(path, tags, addCopyright_, CleanTagText(DefaultCopyright), addGps_);
    long long end = -1;
    if (AppendTxLog(line, kTxLogPath, kTxLogLockWait, &end) != 0) {
        LogString(TxLogErrorText(), LogFatal);
        return false;
    }
    ++TagDone;
    written.push_back({path, end, known, st.st_mtime});
    return true;
}

void CLumDlg::TagFolderThread() {
    TagDone = 0;
    std::string folder = ItemText(IDC_TAG_FOLDER);
    if (!CanGoIntoALine(folder)) {
        // Changed since the click: nothing of it is listed.
        LogString(FolderRefusedText(folder), LogWarning);
        folder.clear();
    }
    const FolderImages images =
        folder.empty() ? FolderImages{} : ListFolderImages(folder, ImageExtensions);
    for (const std::string& name : images.skipped) {
        LogString("Not tagged, its name holds '|' or a line break: " +
                      EscapeControls(FolderFilePath(folder, name)),
                  LogWarning);
    }
    std::vector<WrittenLine> written;
    const TagLineWatch watch;  // the server's tag writer may apply some of these lines
    for (const std::string& name : images.names)
        if (!WriteTagTransaction(FolderFilePath(folder, name), written)) break;

    const std::string tagged = TaggingResultText(TagDone.load(), folder, 0, std::string());
    host_.Send([&] { SetItemTextIfChanged(*view_, tagged, IDC_TAG_RESULT); });
    LogString(EscapeControls(tagged), LogStatus);
    // Also for no new line: it may have lines of an earlier run to apply.
    std::vector<long long> ends;
    for (const WrittenLine& line : written) ends.push_back(line.end);
    const TagWriterReport report = RunTagWriter(ends);
    // Only a file the tag writer wrote takes the new times.
    int failed = 0;
    std::string firstReason;
    for (const WrittenLine& line : written) {
        const TagLineResult result = report.ResultFor(line.end, &watch);
        if (result.outcome == TagLineOutcome::kApplied) {
            // The file the tag writer wrote: a link's target, when it lies in the image folder.
            if (line.known)
                RestoreTaggedFileTimes(RealPath(line.path), line.modified, TimestampMode);
            continue;
        }
        if (failed++ == 0) firstReason = result.reason;
        LogString("Tag writer failed: " + EscapeControls(line.path) + ": " +
                      EscapeControls(result.reason),
                  LogWarning);
    }
    if (failed > 0) {
        const std::string result = TaggingResultText(TagDone.load(), folder, failed, firstReason);
        host_.Send([&] { SetItemTextIfChanged(*view_, result, IDC_TAG_RESULT); });
        LogString(EscapeControls(result), LogWarning);
    }
    host_.Send([this] {
        view_->EnableItem(IDC_TAG_IMAGES, true);
        TagBusy = 0;
    });
}

void PrepareProcess() {
    // The metadata readers allocate and free many blocks on several threads; without these the
    // allocator keeps handing memory back to the kernel and taking it again.
    ::mallopt(M_MMAP_THRESHOLD, 64 << 20);
    ::mallopt(M_TRIM_THRESHOLD, 256 << 20);
    ::mallopt(M_TOP_PAD, 64 << 20);
    InitialiseExiv2();  // once, before any thread
}

bool IsUnattendedRun(const std::vector<std::string>& args) {
    return args.size() == 1 && args[0] == "scan";
}

int RunLumora(const std::vector<std::string>& args) {
    if (!IsUnattendedRun(args)) {
        std::fputs(kNeedsDisplayText, stderr);
        return 2;
    }
    PrepareProcess();
    UiHost host;
    CLumDlg dialog(host);
    if (!dialog.OnInitDialog(args)) return dialog.ExitCode();
    return host.Run();
}

}  // namespace lum
