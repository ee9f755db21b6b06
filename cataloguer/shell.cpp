// Start-up order matters: the event log's guard keeps a second instance out, so nothing shared
// with a running instance (the status file, the catalogue) is touched before it is held.
#include "cataloguer/shell.h"

#include <malloc.h>
#include <sys/stat.h>

#include <cstdio>

#include "cataloguer/metadata.h"
#include "cataloguer/scan.h"
#include "core/config.h"
#include "core/status_file.h"

namespace lum {

std::atomic<int> UnattendedScan{0};

CLumDlg::CLumDlg(UiHost& host) : host_(host) {}

CLumDlg::~CLumDlg() {
    // The scan thread logs to this dialog and sends its end through the host: it must be gone
    // before either is. With the loop stopped, its last sends run inline on the scan thread.
    WaitForScan();
    if (GetMainDialog() == this) SetMainDialog(nullptr);
}

void CLumDlg::WaitForScan() {
    if (scanThread_.joinable()) scanThread_.join();
}

bool CLumDlg::OnInitDialog(const std::vector<std::string>& args) {
    SetMainDialog(this);
    ::mkdir("logs", 0755);  // an existing folder is fine; a failure shows in the open below
    if (!log_.Open(kLumoraLogPath, kLumoraGuardPath)) {
        LogString(std::string("Error Opening Event Log: ") + kLumoraLogPath +
                      "\nAnother instance of this program is already running?",
                  LogFatal);
        exitCode_ = 1;
        return false;
    }
    WriteStatusOrWarn(StatusIdle);
    LoadConfiguration();

    if (args.size() == 1 && args[0] == "scan") {
        UnattendedScan = 1;
        OnRescan();
        return true;
    }
    std::fputs(
        "Lumora: this build has no desktop window; run \"Lumora scan\" to rescan the "
        "collection unattended.\n",
        stderr);
    exitCode_ = 2;
    return false;
}

void CLumDlg::OnRescan() {
    WriteStatusOrWarn(StatusRebuilding);
    ScanBusy = 1;
    bool started =
        StartScanThread(scanThread_, [this] { host_.Send([this] { OnScanDone(); }); });
    if (!started) {
        // No scan will report its end: leave the busy state and tell the server nothing changed.
        ScanBusy = 0;
        WriteStatusOrWarn(StatusIdle);
        if (UnattendedScan) {
            exitCode_ = 1;
            host_.Quit(exitCode_);
        }
    }
}

void CLumDlg::OnScanDone() {
    ScanBusy = 0;
    if (UnattendedScan) {
        exitCode_ = log_.FatalCount() > 0 ? 1 : 0;
        host_.Quit(exitCode_);
    }
}

void CLumDlg::OnLogMessage(int kind, const std::string& text) { log_.Write(kind, text); }

void CLumDlg::ShowFatalNotice(const std::string& text) {
    // Headless: nobody can answer a message box, so the notice goes to stderr and never blocks.
    std::string line = "Fatal Error: " + text + "\n";
    std::fwrite(line.data(), 1, line.size(), stderr);
    std::fflush(stderr);
}

int RunLumora(const std::vector<std::string>& args) {
    // The metadata readers allocate and free many blocks on several threads; without these the
    // allocator keeps handing memory back to the kernel and taking it again.
    ::mallopt(M_MMAP_THRESHOLD, 64 << 20);
    ::mallopt(M_TRIM_THRESHOLD, 256 << 20);
    ::mallopt(M_TOP_PAD, 64 << 20);
    InitialiseExiv2();  // once, before any thread
    UiHost host;
    CLumDlg dialog(host);
    if (!dialog.OnInitDialog(args)) return dialog.ExitCode();
    return host.Run();
}

}  // namespace lum
