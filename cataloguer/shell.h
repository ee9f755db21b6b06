// The Lumora program without its window: start-up with the single-instance guard, the rescan
// and its end, the event log, and the unattended "scan" run.
#pragma once

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "core/log.h"
#include "platform/ui_host.h"
#include "core/event_log.h"

namespace lum {

extern std::atomic<int> UnattendedScan;

inline constexpr const char* kLumoraLogPath = "logs/lumora.log";
// The single-instance guard: beside the catalogue, where no log rotation reaches.
inline constexpr const char* kLumoraGuardPath = "lumora.lock";

class CLumDlg : public LogReceiver {
public:
    explicit CLumDlg(UiHost& host);
    ~CLumDlg() override;

    // Start-up; args are the command-line arguments after the program name. False when the
    // program must end at once (ExitCode says how).
    bool OnInitDialog(const std::vector<std::string>& args);
    void OnRescan();
    void OnScanDone();

    void OnLogMessage(int kind, const std::string& text) override;
    void ShowFatalNotice(const std::string& text) override;

    // Waits until the scan thread, when there is one, has ended.
    void WaitForScan();

    int ExitCode() const { return exitCode_; }
    const EventLog& Log() const { return log_; }

private:
    UiHost& host_;
    EventLog log_{EventLog::Program::Cataloguer};
    int exitCode_ = 0;
    std::thread scanThread_;
};

// The program: returns its exit status.
int RunLumora(const std::vector<std::string>& args);

}  // namespace lum
