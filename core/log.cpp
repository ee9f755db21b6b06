// Log posting. Delivery is serialised by one mutex, so every line is written whole and in the
// order in which the threads sent them; the fatal notice is shown outside it.
#include "core/log.h"

#include <cstdio>
#include <mutex>

namespace lum {
namespace {

std::mutex g_delivery;
LogReceiver* g_mainDialog = nullptr;  // guarded by g_delivery

const char* LabelFor(int kind) {
    switch (kind) {
        case LogStatus: return "** Status:      ";
        case LogWarning: return "** Warning:     ";
        case LogError:
        case LogFatal: return "** FATAL ERROR: ";
        default: return "";
    }
}

}  // namespace

void SetMainDialog(LogReceiver* receiver) {
    std::lock_guard<std::mutex> lock(g_delivery);
    g_mainDialog = receiver;
}

LogReceiver* GetMainDialog() {
    std::lock_guard<std::mutex> lock(g_delivery);
    return g_mainDialog;
}

void LogString(const std::string& text, int kind) {
    LogReceiver* receiver = nullptr;
    {
        std::lock_guard<std::mutex> lock(g_delivery);
        receiver = g_mainDialog;
        if (receiver == nullptr) {
            // No writer yet (or any more): the message must not be lost silently.
            std::string line = std::string(LabelFor(kind)) + text + "\n";
            std::fwrite(line.data(), 1, line.size(), stderr);
            std::fflush(stderr);
            return;
        }
        receiver->OnLogMessage(kind, text);
    }
    if (kind == LogFatal) receiver->ShowFatalNotice(text);
}

void LogText(int kind, const char* text) { LogString(text ? std::string(text) : std::string(), kind); }

}  // namespace lum
