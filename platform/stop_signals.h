// The signals that ask a program to end (SIGTERM, SIGINT, SIGHUP), taken off the signal
// machinery and delivered as ordinary calls on a watcher thread, so no work runs in a handler.
#pragma once

#include <functional>
#include <thread>

namespace lum {

// Blocks the stop signals in the calling thread, and with it in every thread started from it
// later. Call in main before any thread starts: a signal blocked in every thread waits for the
// watcher instead of ending the process. Programs this process starts get them unblocked.
void BlockStopSignals();
// Undoes BlockStopSignals in the calling thread, for a program that cannot watch them.
void UnblockStopSignals();

class StopSignalWatcher {
public:
    StopSignalWatcher() = default;
    ~StopSignalWatcher();
    StopSignalWatcher(const StopSignalWatcher&) = delete;
    StopSignalWatcher& operator=(const StopSignalWatcher&) = delete;

    // Watches the stop signals (BlockStopSignals must have run) and calls onSignal with each
    // one's number on the watcher thread. False when the watch cannot be set up.
    bool Start(std::function<void(int)> onSignal);
    // Ends the watch and joins the watcher thread.
    void Stop();

private:
    int signalFd_ = -1;
    int wakeFd_ = -1;
    std::thread watcher_;
};

}  // namespace lum
