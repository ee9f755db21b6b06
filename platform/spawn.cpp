// Process spawner and input/output pump on posix_spawn, pipe2 and poll. Every descriptor made
// here is close-on-exec, so a child started on another thread never inherits our pipe ends.
#include "platform/spawn.h"

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <string_view>
#include <thread>

extern char** environ;

namespace lum {
namespace {

// The longest single wait of the pump's poll (a day); longer limits are waited out in parts.
constexpr long long kLongestPollMs = 24LL * 60 * 60 * 1000;

void CloseFd(int& fd) {
    if (fd >= 0) ::close(fd);
    fd = -1;
}

// Keeps pipe ends off descriptors 0 to 2, so wiring the child's standard handles can never
// overwrite an end that a later step still needs.
int AboveStandard(int fd) {
    if (fd < 0 || fd > 2) return fd;
    const int moved = ::fcntl(fd, F_DUPFD_CLOEXEC, 3);
    ::close(fd);
    return moved;
}

bool MakePipe(int ends[2]) {
    if (::pipe2(ends, O_CLOEXEC) != 0) return false;
    ends[0] = AboveStandard(ends[0]);
    ends[1] = AboveStandard(ends[1]);
    if (ends[0] < 0 || ends[1] < 0) {
        CloseFd(ends[0]);
        CloseFd(ends[1]);
        return false;
    }
    return true;
}

void SetNonBlocking(int fd) {
    const int flags = ::fcntl(fd, F_GETFL);
    if (flags >= 0) ::fcntl(fd, F_SETFL, flags | O_NONBLOCK);
}

// posix_spawn's attribute and file-action objects, freed on every path.
struct SpawnSetup {
    posix_spawnattr_t attr;
    posix_spawn_file_actions_t actions;
    SpawnSetup() {
        posix_spawnattr_init(&attr);
        posix_spawn_file_actions_init(&actions);
    }
    ~SpawnSetup() {
        posix_spawn_file_actions_destroy(&actions);
        posix_spawnattr_destroy(&attr);
    }
    SpawnSetup(const SpawnSetup&) = delete;
    SpawnSetup& operator=(const SpawnSetup&) = delete;
};

std::vector<char*> PointerList(const std::vector<std::string>& items) {
    std::vector<char*> list;
    list.reserve(items.size() + 1);
    for (const std::string& item : items) list.push_back(const_cast<char*>(item.c_str()));
    list.push_back(nullptr);
    return list;
}

// Keeps SIGPIPE from the calling thread while a pump writes to a child that may have gone, and
// swallows the one that a broken pipe raised, so the process needs no global setting.
class SigpipeGuard {
public:
    SigpipeGuard() {
        sigemptyset(&pipeSet_);
        sigaddset(&pipeSet_, SIGPIPE);
        sigset_t old;
        pthread_sigmask(SIG_BLOCK, &pipeSet_, &old);
        blockedHere_ = sigismember(&old, SIGPIPE) == 0;
        if (blockedHere_) {
            sigset_t pending;
            sigpending(&pending);
            wasPending_ = sigismember(&pending, SIGPIPE) == 1;
        }
    }
    ~SigpipeGuard() {
        if (!blockedHere_) return;
        sigset_t pending;
        sigpending(&pending);
        if (!wasPending_ && sigismember(&pending, SIGPIPE) == 1) {
            const timespec zero{0, 0};
            while (sigtimedwait(&pipeSet_, nullptr, &zero) < 0 && errno == EINTR) {
            }
        }
        pthread_sigmask(SIG_UNBLOCK, &pipeSet_, nullptr);
    }
    SigpipeGuard(const SigpipeGuard&) = delete;
    SigpipeGuard& operator=(const SigpipeGuard&) = delete;

private:
    sigset_t pipeSet_;
    bool blockedHere_ = false;
    bool wasPending_ = false;
};

}  // namespace

ChildProcess::~ChildProcess() { Reset(); }

ChildProcess::ChildProcess(ChildProcess&& other) noexcept { *this = std::move(other); }

ChildProcess& ChildProcess::operator=(ChildProcess&& other) noexcept {
    if (this != &other) {
        Reset();
        pid_ = other.pid_;
        reaped_ = other.reaped_;
        status_ = other.status_;
        stdin_ = other.stdin_;
        stdout_ = other.stdout_;
        exitFd_ = other.exitFd_;
        other.pid_ = -1;
        other.stdin_ = other.stdout_ = other.exitFd_ = -1;
    }
    return *this;
}

void ChildProcess::CloseAll() {
    CloseFd(stdin_);
    CloseFd(stdout_);
    CloseFd(exitFd_);
}

void ChildProcess::Reset() {
    if (Running()) {
        KillGroup();
        Wait();
    }
    CloseAll();
    pid_ = -1;
    reaped_ = false;
    status_ = -1;
}

int ChildProcess::Start(const SpawnOptions& options) {
    Reset();
    if (options.argv.empty() || options.argv[0].empty()) return EINVAL;
    std::vector<std::string> entries;
    if (options.useEnvironment) {
        entries.reserve(options.environment.size());
        for (const auto& [name, value] : options.environment) {
            // A name with '=' or a NUL anywhere would make the child read other entries.
            if (name.empty() || name.find_first_of(std::string_view("=\0", 2)) != std::string::npos ||
                value.find('\0') != std::string::npos) {
                return EINVAL;
            }
            entries.push_back(name + "=" + value);
        }
    }

    int in[2] = {-1, -1};
    int out[2] = {-1, -1};
    if ((options.pipeStdin && !MakePipe(in)) || !MakePipe(out)) {
        const int error = errno != 0 ? errno : EMFILE;
        CloseFd(in[0]);
        CloseFd(in[1]);
        return error;
    }

    SpawnSetup setup;
    // Every step is checked: a file action that was not recorded would leave the child our own
    // standard handles or folder.
    int failed = 0;
    auto check = [&failed](int result) {
        if (failed == 0 && result != 0) failed = result;
    };
    // Its own process group, so a kill reaches whatever the program started in turn; default
    // dispositions for what a server commonly ignores, and nothing blocked.
    short flags = POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF;
    check(posix_spawnattr_setflags(&setup.attr, flags));
    check(posix_spawnattr_setpgroup(&setup.attr, 0));
    sigset_t none;
    sigemptyset(&none);
    check(posix_spawnattr_setsigmask(&setup.attr, &none));
    sigset_t defaults;
    sigemptyset(&defaults);
    for (int signal : {SIGPIPE, SIGCHLD, SIGHUP, SIGINT, SIGQUIT, SIGTERM, SIGUSR1, SIGUSR2}) {
        sigaddset(&defaults, signal);
    }
    check(posix_spawnattr_setsigdefault(&setup.attr, &defaults));

    if (options.pipeStdin) {
        check(posix_spawn_file_actions_adddup2(&setup.actions, in[0], STDIN_FILENO));
    } else {
        check(posix_spawn_file_actions_addopen(&setup.actions, STDIN_FILENO, "/dev/null", O_RDONLY,
                                               0));
    }
    check(posix_spawn_file_actions_adddup2(&setup.actions, out[1], STDOUT_FILENO));
    if (options.stderrTo == SpawnStderr::kStdout) {
        check(posix_spawn_file_actions_adddup2(&setup.actions, out[1], STDERR_FILENO));
    } else if (options.stderrTo == SpawnStderr::kNull) {
        check(posix_spawn_file_actions_addopen(&setup.actions, STDERR_FILENO, "/dev/null", O_WRONLY,
                                               0));
    }
    if (!options.workDir.empty()) {
        check(posix_spawn_file_actions_addchdir_np(&setup.actions, options.workDir.c_str()));
    }
    // Libraries (Exiv2 among them) open files without close-on-exec; none of those may reach
    // the child, whichever thread opened them.
    check(posix_spawn_file_actions_addclosefrom_np(&setup.actions, 3));
    if (failed != 0) {
        CloseFd(in[0]);
        CloseFd(in[1]);
        CloseFd(out[0]);
        CloseFd(out[1]);
        return failed;
    }

    std::vector<char*> argv = PointerList(options.argv);
    std::vector<char*> envp;
    if (options.useEnvironment) envp = PointerList(entries);
    char* const* env = options.useEnvironment ? envp.data() : environ;

    pid_t pid = -1;
    const int result =
        options.searchPath
            ? posix_spawnp(&pid, argv[0], &setup.actions, &setup.attr, argv.data(), env)
            : posix_spawn(&pid, argv[0], &setup.actions, &setup.attr, argv.data(), env);

    CloseFd(in[0]);
    CloseFd(out[1]);
    if (result != 0) {
        CloseFd(in[1]);
        CloseFd(out[0]);
        return result;
    }

    pid_ = pid;
    reaped_ = false;
    stdin_ = in[1];
    stdout_ = out[0];
    if (stdin_ >= 0) SetNonBlocking(stdin_);
    SetNonBlocking(stdout_);
#ifdef SYS_pidfd_open
    // Safe from pid reuse: the child cannot be reaped by anyone but us.
    exitFd_ = static_cast<int>(::syscall(SYS_pidfd_open, pid_, 0));
    if (exitFd_ < 0) exitFd_ = -1;
#endif
    return 0;
}

void ChildProcess::CloseStdin() { CloseFd(stdin_); }
void ChildProcess::CloseStdout() { CloseFd(stdout_); }

void ChildProcess::KillGroup() {
    if (!Running()) return;
    ::kill(-pid_, SIGKILL);
    // The child may have left its group (setsid); the pid itself is still ours until reaped.
    ::kill(pid_, SIGKILL);
}

bool ChildProcess::TryReap() {
    if (pid_ <= 0) return false;
    if (reaped_) return true;
    int status = 0;
    pid_t done;
    do {
        done = ::waitpid(pid_, &status, WNOHANG);
    } while (done < 0 && errno == EINTR);
    if (done == pid_) {
        status_ = status;
        reaped_ = true;
    } else if (done < 0 && errno == ECHILD) {
        reaped_ = true;  // someone reaped it behind our back; nothing is left to wait for
    }
    return reaped_;
}

int ChildProcess::Wait() {
    if (pid_ <= 0) return -1;
    if (reaped_) return status_;
    int status = 0;
    pid_t done;
    do {
        done = ::waitpid(pid_, &status, 0);
    } while (done < 0 && errno == EINTR);
    if (done == pid_) status_ = status;
    reaped_ = true;
    CloseFd(exitFd_);
    return status_;
}

bool ChildProcess::Finish(std::chrono::milliseconds grace) {
    if (pid_ <= 0) return false;
    if (TryReap()) return true;
    const auto deadline = std::chrono::steady_clock::now() + grace;
    for (;;) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) break;
        if (exitFd_ >= 0) {
            pollfd exited{exitFd_, POLLIN, 0};
            ::poll(&exited, 1, static_cast<int>(left.count()));
        } else {
            std::this_thread::sleep_for(std::min(left, std::chrono::milliseconds(5)));
        }
        if (TryReap()) return true;
    }
    KillGroup();
    Wait();
    return false;
}

PumpResult Pump(ChildProcess& child, std::string_view input, const PumpSink& sink,
                const PumpOptions& options) {
    PumpInput whole;
    whole.ready = input;
    return Pump(child, whole, sink, options);
}

PumpResult Pump(ChildProcess& child, const PumpInput& input, const PumpSink& sink,
                const PumpOptions& options) {
    using Clock = std::chrono::steady_clock;
    PumpResult result;
    SigpipeGuard sigpipe;

    // The piece being written: the bytes at hand, then one read of the source at a time.
    std::string_view piece = input.ready;
    std::vector<char> sourceBuffer;
    bool sourceDone = !input.read || input.sourceSize == 0;
    std::int64_t sourceLeft = input.sourceSize;
    auto inputOver = [&] { return piece.empty() && sourceDone; };
    if (inputOver()) child.CloseStdin();

    char buffer[kPumpChunk];
    std::size_t written = 0;
    auto lastProgress = Clock::now();
    auto lastInput = lastProgress;

    auto readOnce = [&](bool& ended) -> bool {
        const ssize_t n = ::read(child.StdoutFd(), buffer, sizeof buffer);
        if (n > 0) {
            result.outputRead += static_cast<std::size_t>(n);
            lastProgress = Clock::now();
            if (!sink(buffer, static_cast<std::size_t>(n))) {
                result.end = PumpEnd::kStopped;
                ended = true;
            }
            return true;
        }
        if (n == 0) {
            result.end = PumpEnd::kEndOfOutput;
            ended = true;
        } else if (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) {
            result.end = PumpEnd::kReadError;
            result.error = errno;
            ended = true;
        }
        return false;
    };
    // Takes the next piece from the source; false when the pump must end.
    auto readSource = [&]() -> bool {
        if (sourceBuffer.empty()) sourceBuffer.resize(kPumpChunk);
        int error = 0;
        const long n = input.read(sourceBuffer.data(), sourceBuffer.size(), error);
        if (n > 0) {
            piece = std::string_view(sourceBuffer.data(), static_cast<std::size_t>(n));
            lastInput = lastProgress = Clock::now();
            if (sourceLeft > 0 && (sourceLeft -= n) <= 0) sourceDone = true;
            return true;
        }
        if (n == 0) {
            sourceDone = true;
            child.CloseStdin();
            return true;
        }
        if (error == EAGAIN || error == EWOULDBLOCK || error == EINTR) return true;
        result.end = PumpEnd::kInputFailed;
        result.error = error;
        return false;
    };

    bool ended = child.StdoutFd() < 0;
    while (!ended) {
        // A child that stopped reading takes no more: the rest of the input is not wanted.
        if (child.StdinFd() < 0) {
            piece = std::string_view();
            sourceDone = true;
        }
        const bool wantSource = piece.empty() && !sourceDone;
        pollfd fds[5];
        nfds_t count = 0;
        fds[count++] = {child.StdoutFd(), POLLIN, 0};
        const int inputIndex =
            child.StdinFd() >= 0 && !piece.empty() ? static_cast<int>(count) : -1;
        if (inputIndex >= 0) fds[count++] = {child.StdinFd(), POLLOUT, 0};
        const int sourceIndex = wantSource && input.fd >= 0 ? static_cast<int>(count) : -1;
        if (sourceIndex >= 0) fds[count++] = {input.fd, POLLIN, 0};
        const int exitIndex =
            options.endAtExit && child.ExitFd() >= 0 ? static_cast<int>(count) : -1;
        if (exitIndex >= 0) fds[count++] = {child.ExitFd(), POLLIN, 0};
        const int hangUpIndex = options.hangUpFd >= 0 ? static_cast<int>(count) : -1;
        if (hangUpIndex >= 0) fds[count++] = {options.hangUpFd, 0, 0};

        long long timeout = -1;
        const auto now = Clock::now();
        // Rounded up, so a wait never wakes just short of a limit and spins.
        if (options.idle.count() > 0) {
            timeout = std::max<long long>(
                0, (options.idle - std::chrono::floor<std::chrono::milliseconds>(now - lastProgress))
                       .count());
        }
        if (wantSource && input.idle.count() > 0) {
            const long long left = std::max<long long>(
                0, (input.idle - std::chrono::floor<std::chrono::milliseconds>(now - lastInput))
                       .count());
            timeout = timeout < 0 ? left : std::min(timeout, left);
        }
        // A source without a descriptor to wait on is asked at once.
        if (wantSource && input.fd < 0) timeout = 0;
        // A limit of weeks is longer than one poll can wait: the wait is taken in parts, never
        // wrapped into a short or endless one.
        const int ready =
            ::poll(fds, count, static_cast<int>(std::min<long long>(timeout, kLongestPollMs)));
        if (ready < 0 && errno != EINTR) {
            result.end = PumpEnd::kReadError;
            result.error = errno;
            break;
        }

        if (ready > 0 && inputIndex >= 0 && fds[inputIndex].revents != 0) {
            const std::size_t size = std::min(kPumpChunk, piece.size());
            const ssize_t n = ::write(child.StdinFd(), piece.data(), size);
            if (n > 0) {
                written += static_cast<std::size_t>(n);
                piece.remove_prefix(static_cast<std::size_t>(n));
                lastProgress = Clock::now();
                if (inputOver()) child.CloseStdin();
            } else if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) {
                child.CloseStdin();  // the child stopped reading; the rest is not wanted
            }
        }
        if (wantSource && ((sourceIndex >= 0 && ready > 0 && fds[sourceIndex].revents != 0) ||
                           input.fd < 0)) {
            if (!readSource()) break;
        }
        if (ready > 0 && fds[0].revents != 0) readOnce(ended);
        if (!ended && ready > 0 && hangUpIndex >= 0 &&
            (fds[hangUpIndex].revents & (POLLHUP | POLLERR | POLLNVAL)) != 0) {
            result.end = PumpEnd::kHangUp;
            ended = true;
        }
        if (!ended && ready > 0 && exitIndex >= 0 && fds[exitIndex].revents != 0) {
            // The child is gone: take what it left in the pipe (bounded, in case something it
            // started keeps writing), then stop.
            for (int reads = 0; reads < 128 && !ended && readOnce(ended); ++reads) {
            }
            if (!ended) {
                result.end = PumpEnd::kChildExited;
                ended = true;
            }
        }
        if (!ended && wantSource && !sourceDone && piece.empty() && input.idle.count() > 0 &&
            Clock::now() - lastInput >= input.idle) {
            result.end = PumpEnd::kInputFailed;
            result.error = ETIMEDOUT;
            ended = true;
        }
        if (!ended && options.idle.count() > 0 && Clock::now() - lastProgress >= options.idle) {
            result.end = PumpEnd::kIdleTimeout;
            child.CloseStdin();
            child.KillGroup();
            if (options.beforeReap) options.beforeReap();
            child.Wait();
            ended = true;
        }
    }
    child.CloseStdin();
    result.inputWritten = written;
    return result;
}

std::vector<std::string> SplitCommandLine(std::string_view commandLine) {
    std::vector<std::string> words;
    std::string word;
    bool inWord = false;
    bool quoted = false;
    for (char c : commandLine) {
        if (c == '"') {
            quoted = !quoted;
            inWord = true;
        } else if (!quoted && (c == ' ' || c == '\t')) {
            if (inWord) words.push_back(word);
            word.clear();
            inWord = false;
        } else {
            word.push_back(c);
            inWord = true;
        }
    }
    if (inWord) words.push_back(word);
    return words;
}

}  // namespace lum
