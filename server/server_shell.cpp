// Start-up order matters: the event log's guard keeps a second instance out, so nothing that a
// running instance shares (the status file, keywords.dat, the port) is touched before it is held.
#include "server/server_shell.h"

#include <limits.h>
#include <malloc.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <filesystem>

#include "core/catalogue.h"
#include "core/config.h"
#include "core/datafiles.h"
#include "core/server_state.h"
#include "core/status_file.h"
#include "core/tag_writer.h"
#include "core/text.h"
#include "platform/file.h"
#include "platform/stop_signals.h"
#include "server/engine.h"

namespace lum {

namespace {

// A value of a desktop entry's Exec key: the path as one quoted argument. Inside the quotes
// '"', '`', '$' and '\' take a backslash; the value itself then doubles each backslash, and a
// '%' is doubled as the key's field codes require.
std::string QuotedExecArgument(const std::string& path) {
    std::string quoted = "\"";
    for (char c : path) {
        switch (c) {
            case '"':
            case '`':
            case '$':
                quoted += "\\\\";
                quoted += c;
                break;
            case '\\':
                quoted += "\\\\\\\\";
                break;
            case '%':
                quoted += "%%";
                break;
            default:
                quoted += c;
        }
    }
    quoted += '"';
    return quoted;
}

void MakeFolders(const std::string& folder) {
    std::error_code error;
    std::filesystem::create_directories(folder, error);
}

}  // namespace

// ---- the autostart entry ----

std::string AutostartEntryPath() {
    std::string base;
    const char* config = std::getenv("XDG_CONFIG_HOME");
    if (config != nullptr && config[0] == '/') {
        base = config;
    } else {
        const char* home = std::getenv("HOME");
        if (home == nullptr || home[0] != '/') return std::string();
        base = std::string(home) + "/.config";
    }
    NormaliseSlashes(base, kSlashStrip);
    if (base == "/") base.clear();
    return base + "/autostart/" + kAutostartFileName;
}

std::string AutostartEntryText(const std::string& programPath) {
    return "[Desktop Entry]\n"
           "Type=Application\n"
           "Name=LumServer\n"
           "Comment=Lumora catalogue server\n"
           "Exec=" +
           QuotedExecArgument(programPath) +
           "\n"
           "Terminal=false\n"
           "X-GNOME-Autostart-enabled=true\n";
}

void UpdateAutostartEntry(bool on, const std::string& programPath) {
    const std::string path = AutostartEntryPath();
    if (path.empty()) return;
    if (!on) {
        ::unlink(path.c_str());
        return;
    }
    // A line break cannot be written into a desktop entry's value; such a path gets none.
    if (programPath.empty() || programPath.find_first_of("\r\n") != std::string::npos) return;
    MakeFolders(UpToLast(path, '/'));
    std::string error;
    (void)WriteFileAtomically(path, AutostartEntryText(programPath), error);
}

std::string RunningProgramPath() {
    char buffer[PATH_MAX + 1];
    const ssize_t n = ::readlink("/proc/self/exe", buffer, PATH_MAX);
    if (n <= 0) return std::string();
    return std::string(buffer, static_cast<size_t>(n));
}

// ---- the dialog ----

CServerDlg::CServerDlg(UiHost& host, std::string programPath, ServerShellLimits limits)
    : host_(host), programPath_(std::move(programPath)), limits_(limits) {
    const size_t slash = programPath_.rfind('/');
    programFolder_ = slash == std::string::npos ? std::string(".")
                     : slash == 0               ? std::string("/")
                                                : programPath_.substr(0, slash);
}

CServerDlg::~CServerDlg() {
    if (statusTimer_ != 0) host_.KillTimer(statusTimer_);
    if (tagWaitTimer_ != 0) host_.KillTimer(tagWaitTimer_);
    if (serverStarted_) StopWebServer();
    if (GetMainDialog() == this) SetMainDialog(nullptr);
}

bool CServerDlg::OnInitDialog() {
    SetMainDialog(this);
    PendingTagWrites = 0;
    statusTimer_ = host_.SetTimer(limits_.statusPoll, [this] { OnTimer(); });

    // Every relative path of the program is resolved against its own folder from here on.
    if (::chdir(programFolder_.c_str()) != 0) {
        LogString("Cannot enter the program folder: " + programFolder_, LogWarning);
    }
    ::mkdir("logs", 0755);  // an existing folder is fine; a failure shows in the open below
    if (!log_.Open(kServerLogPath, kServerGuardPath)) {
        ReportLogOpenFailure("Event Log", kServerLogPath);
        exitCode_ = 1;
        return false;
    }
    if (!log_.OpenAudit(kServerAuditPath)) {
        ReportLogOpenFailure("Audit Log", kServerAuditPath);
        exitCode_ = 1;
        return false;
    }
    // No thread of the server may wait for a slow or stalled log disk.
    log_.WriteInBackground();

    // Each failure is logged by its loader; the start goes on with defaults or empty data.
    LoadConfiguration();
    LoadMimes();
    LoadKeywords();
    LoadDatabase();
    if (TagWriterArguments(PerlExifCommand).empty()) {
        LogString("No tag writer configured (perlexif): tag edits are kept in the catalogue only "
                  "until the next rescan",
                  LogWarning);
    }

    SetBuiltInDirectories();
    UpdateAutostartEntry(AutoRun != 0, programPath_);

    const int result = StartWebServer();
    serverStarted_ = true;  // stopping a server that did not start is harmless
    if (result != 0) {
        exitCode_ = result;
        return false;
    }
    return true;
}

void CServerDlg::SetBuiltInDirectories() {
    // Only these members are set: users, MIME overrides and index pages that the
    // configuration gave the same key stay.
    tagHSRULESBYDIR& root = RulesByDir["/"];
    root.dir = "/";
    root.execute = 0;
    root.indexOptions = 1;
    root.indexPages.push_back("index.html");
    root.pathName = programFolder_ == "/" ? "/www" : programFolder_ + "/www";

    tagHSRULESBYDIR& thumbs = RulesByDir["/thumbs/"];
    thumbs.dir = "/thumbs/";
    thumbs.execute = 0;
    thumbs.indexOptions = 1;
    thumbs.indexPages.push_back("index.html");
    std::string thumbFolder = ThumbFolder;
    NormaliseSlashes(thumbFolder, kSlashStrip);
    thumbs.pathName = thumbFolder;
}

void CServerDlg::OnTimer() {
    if (shuttingDown_) return;
    int status = 0;
    if (!ReadStatus(status)) return;
    if (status != StatusRebuilt) stuckRebuiltHandled_ = false;
    if (status != StatusRebuilding) endedRebuildHandled_ = false;
    switch (status) {
        case StatusRebuilding:
            if (CataloguerGuardHeld()) {
                endedRebuildHandled_ = false;
                CatalogueBusy = 1;
                break;
            }
            // No cataloguer runs, so none is rebuilding: the one that wrote 1 was killed. Its
            // rebuild is over, and whatever it left is loaded, once.
            if (endedRebuildHandled_) break;
            endedRebuildHandled_ = true;
            LogString("Rebuild status 1 left by a cataloguer that is no longer running; "
                      "reloading the catalogue",
                      LogWarning);
            CatalogueBusy = 1;
            LoadDatabase();
            CatalogueBusy = 0;
            break;
        case StatusRebuilt: {
            // Pages wait from before the status says the catalogue was taken: whoever sees the
            // status back to idle and gets a page gets it from the new catalogue.
            const int busyBefore = CatalogueBusy.exchange(1);
            // Only a 2 that is still there is answered: a rescan that began since the read
            // has written 1, and that must not be lost.
            if (!ExchangeStatus(StatusRebuilt, StatusIdle)) {
                int now = 0;
                if (!ReadStatus(now) || now != StatusRebuilt) {
                    CatalogueBusy = busyBefore;
                    return;
                }
                // It still holds 2, so the write failed: reload once, not every second.
                if (stuckRebuiltHandled_) {
                    CatalogueBusy = busyBefore;
                    return;
                }
                stuckRebuiltHandled_ = true;
                LogString(std::string("Cannot write status file: ") + kStatusFileName, LogWarning);
            }
            LoadDatabase();  // replaces the catalogue under CatalogueLock, held exclusive
            CatalogueBusy = 0;
            break;
        }
        case StatusIdle:
            CatalogueBusy = 0;
            break;
        default:
            break;
    }
}

void CServerDlg::OnTrayExit() {
    if (shuttingDown_) return;
    shuttingDown_ = true;
    // The poll must not clear the busy flag while the program ends.
    if (statusTimer_ != 0) host_.KillTimer(statusTimer_);
    statusTimer_ = 0;
    CatalogueBusy = 1;
    (void)SaveKeywords();  // a failure is logged by it
    if (PendingTagWrites.load() == 0) {
        FinishShutdown();
        return;
    }
    // The loop keeps running while tag writes end, so what they post is still handled.
    tagWritesAwaited_ = true;
    const auto graceEnd = std::chrono::steady_clock::now() + limits_.tagWriteGrace;
    tagWaitTimer_ = host_.SetTimer(limits_.tagWriteStep, [this, graceEnd] {
        if (PendingTagWrites.load() != 0) {
            if (std::chrono::steady_clock::now() < graceEnd) return;
            // A hung tag writer must not hold the stop: its line stays for the next run.
            if (const int stopped = StopTagWriters(true); stopped > 0) {
                LogString("Stopped " + std::to_string(stopped) +
                              " tag writer(s) still running at shut-down; their lines stay "
                              "in tx.log",
                          LogWarning);
            }
            return;
        }
        host_.KillTimer(tagWaitTimer_);
        tagWaitTimer_ = 0;
        FinishShutdown();
    });
}

void CServerDlg::FinishShutdown() {
    // Tag writes that were running may have added to the history lists since they were saved.
    if (tagWritesAwaited_) (void)SaveKeywords();
    if (serverStarted_) StopWebServer();
    serverStarted_ = false;
    exitCode_ = 0;
    host_.Quit(0);
}

void CServerDlg::OnLogMessage(int kind, const std::string& text) { log_.Write(kind, text); }

void CServerDlg::SetFatalNoticeShower(std::function<void(const std::string&)> shower) {
    fatalShower_ = std::move(shower);
}

void CServerDlg::ShowFatalNotice(const std::string& text) {
    if (fatalShower_) {
        fatalShower_(text);
        return;
    }
    // Headless: nobody can answer a message box, so the notice goes to stderr and never blocks.
    std::string line = "Fatal Error: " + text + "\n";
    std::fwrite(line.data(), 1, line.size(), stderr);
    std::fflush(stderr);
}

// ---- the program ----

void SetServerAllocator() {
    // The one place that sets the server's allocator. Every page a client thread makes
    // allocates and frees many small blocks (trees of the page transform, the page's text);
    // with glibc's sliding defaults each thread's heap is handed back to the kernel after a
    // page and taken again for the next one. Image views' pixels (18 MB for a 24-megapixel
    // photo decoded at half size) do not come from the heaps, whose per-thread arenas would
    // keep what a burst took: the image kit keeps its own large blocks, so the next view
    // reuses pages already faulted in, and hands them back once image work has been idle a
    // moment.
    ::mallopt(M_MMAP_THRESHOLD, 64 << 20);
    ::mallopt(M_TRIM_THRESHOLD, 64 << 20);
    ::mallopt(M_TOP_PAD, 16 << 20);
}

int RunLumServer(UiHost& host, const ServerSession& session) {
    SetServerAllocator();
    CServerDlg dialog(host, RunningProgramPath());
    // A stop signal becomes a call on the loop, handled like the tray's Exit; one that comes
    // during start-up waits in the queue until the loop runs.
    StopSignalWatcher signals;
    if (!signals.Start([&host, &dialog](int) { host.Post([&dialog] { dialog.OnTrayExit(); }); })) {
        // Then they end the program the plain way rather than wait unseen.
        std::fputs("LumServer: cannot watch the stop signals\n", stderr);
        UnblockStopSignals();
    }
    if (session.beforeStart) session.beforeStart(dialog);
    if (!dialog.OnInitDialog()) return dialog.ExitCode();
    if (session.afterStart) session.afterStart(dialog);
    const int code = host.Run();
    if (session.afterLoop) session.afterLoop();
    signals.Stop();
    return code;
}

}  // namespace lum
