// The stop signals through a signalfd read by a watcher thread; an eventfd wakes it to stop.
#include "platform/stop_signals.h"

#include <poll.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <system_error>

namespace lum {
namespace {

// One set serves both the thread mask and the signalfd: a signalfd only receives signals that are
// blocked, so the two must match.
sigset_t StopSignals() {
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGTERM);
    sigaddset(&set, SIGINT);
    sigaddset(&set, SIGHUP);
    return set;
}

}  // namespace

void BlockStopSignals() {
    const sigset_t set = StopSignals();
    pthread_sigmask(SIG_BLOCK, &set, nullptr);
}

void UnblockStopSignals() {
    const sigset_t set = StopSignals();
    pthread_sigmask(SIG_UNBLOCK, &set, nullptr);
}

StopSignalWatcher::~StopSignalWatcher() { Stop(); }

bool StopSignalWatcher::Start(std::function<void(int)> onSignal) {
    // Stopping first joins any earlier watcher and closes its descriptors, so a repeated Start
    // leaks neither.
    Stop();
    const sigset_t set = StopSignals();
    signalFd_ = ::signalfd(-1, &set, SFD_CLOEXEC | SFD_NONBLOCK);
    wakeFd_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    // When only one descriptor opened, Stop closes it; no thread exists yet at this point.
    if (signalFd_ < 0 || wakeFd_ < 0) {
        Stop();
        return false;
    }
    try {
        watcher_ = std::thread([this, onSignal = std::move(onSignal)] {
            for (;;) {
                pollfd fds[2] = {{signalFd_, POLLIN, 0}, {wakeFd_, POLLIN, 0}};
                // The wait has no timeout: the thread leaves through the wake descriptor or a poll
                // error other than EINTR.
                if (::poll(fds, 2, -1) < 0) {
                    if (errno == EINTR) continue;
                    return;
                }
                if (fds[1].revents != 0) return;
                signalfd_siginfo info;
                // The descriptor is non-blocking, so this drains every queued signal and stops at
                // EAGAIN instead of sleeping in read.
                while (::read(signalFd_, &info, sizeof info) == sizeof info) {
                    onSignal(static_cast<int>(info.ssi_signo));
                }
            }
        });
    } catch (const std::system_error&) {
        Stop();
        return false;
    }
    return true;
}

void StopSignalWatcher::Stop() {
    if (watcher_.joinable()) {
        const uint64_t one = 1;
        // The write must come before join, since the watcher sleeps in poll with no timeout.
        [[maybe_unused]] ssize_t n = ::write(wakeFd_, &one, sizeof one);
        watcher_.join();
    }
    if (signalFd_ >= 0) ::close(signalFd_);
    if (wakeFd_ >= 0) ::close(wakeFd_);
    signalFd_ = wakeFd_ = -1;
}

}  // namespace lum
