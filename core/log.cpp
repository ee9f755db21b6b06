// Log posting. Delivery is serialised by one mutex, so every line is written whole and in the
// order in which the threads sent them; the fatal notice is shown outside it, and a receiver is
// only replaced once no notice of its is still being shown.
#include "core/log.h"

#include <condition_variable>
#include <cstdio>
#include <mutex>

namespace lum {
namespace {

std::mutex g_delivery;
LogReceiver* g_mainDialog = nullptr;  // guarded by g_delivery
int g_noticesShown = 0;               // notices under way, guarded by g_delivery
std::condition_variable g_noticeEnded;
thread_local int t_noticesHere = 0;   // of those, the ones on this thread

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
    // The old receiver may be destroyed as soon as this returns. A notice shown by this very
    // thread (a receiver that unregisters from its notice) cannot be waited for.
    std::unique_lock<std::mutex> lock(g_delivery);
    g_noticeEnded.wait(lock, [] { return g_noticesShown == t_noticesHere; });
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
        if (kind != LogFatal) return;
        ++g_noticesShown;
        ++t_noticesHere;
    }
    struct NoticeEnd {
        ~NoticeEnd() {
            {
                std::lock_guard<std::mutex> lock(g_delivery);
                --g_noticesShown;
                --t_noticesHere;
            }
            g_noticeEnded.notify_all();
        }
    } noticeEnd;
    receiver->ShowFatalNotice(text);
}

void LogText(int kind, const char* text) { LogString(text ? std::string(text) : std::string(), kind); }

}  // namespace lum
