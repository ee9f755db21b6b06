// Log posting: any thread hands a kind and a text to the program's main dialog, which alone
// writes the event log. Delivery is synchronous, so lines keep the order in which they were sent.
#pragma once

#include <string>

namespace lum {

enum LogKind : int {
    LogStatus = 0,
    LogWarning = 1,
    LogError = 2,
    LogFatal = 3,  // also a "Fatal Error" notice
    LogAudit = 4,  // server only
};

// The receiving end of log messages (the main dialog of each program).
class LogReceiver {
public:
    virtual ~LogReceiver() = default;
    // Writes the line. Called with log delivery serialised: one message at a time, in order.
    virtual void OnLogMessage(int kind, const std::string& text) = 0;
    // Shows the "Fatal Error" notice for a LogFatal message, after its line is written and
    // outside the serialisation, so other threads keep logging. Must not block forever when
    // no one is there to answer it.
    virtual void ShowFatalNotice(const std::string& text) = 0;
};

// MainDialog: the receiver, or null. Messages posted while it is null go to stderr.
void SetMainDialog(LogReceiver* receiver);
LogReceiver* GetMainDialog();

void LogText(int kind, const char* text);
void LogString(const std::string& text, int kind);

}  // namespace lum
