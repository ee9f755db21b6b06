// The LumServer program around the web server: start-up with the single-instance guard, the
// once-a-second poll of the rebuild status, the autostart entry, and the roads that end it.
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <string>

#include "core/event_log.h"
#include "core/log.h"
#include "platform/ui_host.h"

namespace lum {

inline constexpr const char* kServerLogPath = "logs/server.log";
inline constexpr const char* kServerAuditPath = "logs/server.aud";
// The single-instance guard: beside the data files, where no log rotation reaches.
inline constexpr const char* kServerGuardPath = "server.lock";
inline constexpr const char* kAutostartFileName = "LumServer.desktop";

// The shell's waits, named here so tests can shorten them.
struct ServerShellLimits {
    std::chrono::milliseconds statusPoll{1000};   // how often the rebuild status is read
    std::chrono::milliseconds tagWriteStep{100};  // shut-down looks for running tag writes
    // How long the shut-down waits for running tag writes before it kills the tag writers'
    // process groups; with the server's own stop grace after it, within 15 s of the signal.
    std::chrono::milliseconds tagWriteGrace{3000};
};

class CServerDlg : public LogReceiver {
public:
    // programPath is the running executable; its folder is the app folder.
    CServerDlg(UiHost& host, std::string programPath, ServerShellLimits limits = {});
    ~CServerDlg() override;
    CServerDlg(const CServerDlg&) = delete;
    CServerDlg& operator=(const CServerDlg&) = delete;

    // The start-up, on the loop thread before the loop runs. False when the program must end
    // at once with ExitCode().
    bool OnInitDialog();
    // The rebuild-status poll: 1 holds catalogue requests on the Wait page while a cataloguer
    // runs (without one, the rebuild is over: a warning and a reload, once), 2 is answered by
    // 0 and a reload of the catalogue, 0 lets them through again.
    void OnTimer();
    // Every road that ends the program (tray Exit, a stop signal, the end of the session):
    // catalogue requests wait, the history lists are saved, running tag writes are awaited
    // (the loop keeps running meanwhile; after tagWriteGrace the tag writers still running
    // are killed, their lines staying in tx.log for the next run), the server stops and the
    // loop quits with 0. Later calls while it is under way change nothing.
    void OnTrayExit();
    bool ShuttingDown() const { return shuttingDown_.load(); }

    void OnLogMessage(int kind, const std::string& text) override;
    void ShowFatalNotice(const std::string& text) override;
    // A graphical session shows the "Fatal Error" box through this; without one the notice
    // goes to standard error (the line is in the event log already, when it is open).
    void SetFatalNoticeShower(std::function<void(const std::string&)> shower);

    int ExitCode() const { return exitCode_; }
    const EventLog& Log() const { return log_; }
    const std::string& ProgramFolder() const { return programFolder_; }

private:
    void SetBuiltInDirectories();
    void FinishShutdown();

    UiHost& host_;
    std::string programPath_;
    std::string programFolder_;
    ServerShellLimits limits_;
    EventLog log_{EventLog::Program::Server};
    std::function<void(const std::string&)> fatalShower_;
    int exitCode_ = 0;
    int statusTimer_ = 0;
    int tagWaitTimer_ = 0;
    bool serverStarted_ = false;
    std::atomic<bool> shuttingDown_{false};  // also read by threads that log
    bool tagWritesAwaited_ = false;
    // The status file held 2 and could not be set back to 0: the catalogue was reloaded once
    // and is not reloaded again every second until the status changes.
    bool stuckRebuiltHandled_ = false;
    // The status file held 1 with no cataloguer running (it was killed during a rebuild): the
    // catalogue was reloaded once, and is not again until the status or the cataloguer changes.
    bool endedRebuildHandled_ = false;
};

// The autostart entry: "$XDG_CONFIG_HOME/autostart/LumServer.desktop", XDG_CONFIG_HOME being
// "~/.config" when unset, empty or relative. Empty when no folder can be named.
std::string AutostartEntryPath();
// The desktop entry that starts the program at programPath.
std::string AutostartEntryText(const std::string& programPath);
// Writes the entry (creating its folders) when on, else deletes it. Failures are not reported.
void UpdateAutostartEntry(bool on, const std::string& programPath);

// The running executable's full path (empty when it cannot be read).
std::string RunningProgramPath();

// What a graphical session adds around the start-up: beforeStart runs before it (the
// "Fatal Error" box), afterStart once the server runs and before the loop (the tray icon),
// afterLoop when the loop has ended (the tray icon goes).
struct ServerSession {
    std::function<void(CServerDlg&)> beforeStart;
    std::function<void(CServerDlg&)> afterStart;
    std::function<void()> afterLoop;
};

// The allocator settings of the server process, once at start (RunLumServer does it).
void SetServerAllocator();

// The program on the given loop: start-up, the loop, the exit status. The stop signals must
// be blocked (BlockStopSignals) before any thread starts; they are watched from here on.
int RunLumServer(UiHost& host, const ServerSession& session = {});

}  // namespace lum
