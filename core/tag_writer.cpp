// The tag-writer runner. The wait follows the child process, not its output: something the
// tag writer started in turn may keep the pipe open after it has ended.
#include "core/tag_writer.h"

#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "core/config.h"
#include "core/log.h"
#include "platform/spawn.h"

namespace lum {

namespace {

using Clock = std::chrono::steady_clock;

// Without a pidfd to wait on, the child's state is looked at this often.
constexpr std::chrono::milliseconds kExitPoll{100};

// Reads whatever is in the pipe and drops it; closes our end at its end or on an error.
void Drain(ChildProcess& child) {
    char buffer[kPumpChunk];
    for (;;) {
        const ssize_t n = ::read(child.StdoutFd(), buffer, sizeof buffer);
        if (n > 0) continue;
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return;
        child.CloseStdout();
        return;
    }
}

}  // namespace

std::vector<std::string> TagWriterArguments(std::string_view command) {
    return SplitCommandLine(command);
}

TagWriterRun RunTagWriterCommand(std::string_view command, const std::string& workDir,
                                 std::chrono::milliseconds limit) {
    SpawnOptions options;
    options.argv = TagWriterArguments(command);
    if (options.argv.empty() || options.argv[0].empty()) return TagWriterRun::kNotStarted;
    options.searchPath = true;
    options.workDir = workDir;
    options.pipeStdin = false;
    options.stderrTo = SpawnStderr::kStdout;
    options.closeOtherFds = true;

    ChildProcess child;
    if (child.Start(options) != 0) return TagWriterRun::kNotStarted;

    const bool limited = limit.count() > 0;
    const auto deadline = Clock::now() + limit;
    while (!child.TryReap()) {
        int timeout = child.ExitFd() >= 0 ? -1 : static_cast<int>(kExitPoll.count());
        if (limited) {
            const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now());
            if (left.count() <= 0) {
                child.KillGroup();
                child.Wait();
                return TagWriterRun::kTimedOut;
            }
            const int leftMs = static_cast<int>(std::min<long long>(left.count(), 1 << 30));
            timeout = timeout < 0 ? leftMs : std::min(timeout, leftMs);
        }
        pollfd fds[2];
        nfds_t count = 0;
        if (child.StdoutFd() >= 0) fds[count++] = {child.StdoutFd(), POLLIN, 0};
        if (child.ExitFd() >= 0) fds[count++] = {child.ExitFd(), POLLIN, 0};
        if (::poll(fds, count, timeout) > 0 && child.StdoutFd() >= 0 && fds[0].revents != 0) {
            Drain(child);
        }
    }
    return TagWriterRun::kFinished;
}

TagWriterRun RunTagWriter() {
    const std::string command = CurrentSettings().perlExifCommand;
    const int seconds = CurrentSettings().tagWriterTimeout;
    const TagWriterRun run = RunTagWriterCommand(
        command, std::string(), std::chrono::seconds(std::max(seconds, 0)));
    if (run == TagWriterRun::kTimedOut) {
        LogString("Tag writer timed out after " + std::to_string(seconds) + " s: " + command,
                  LogWarning);
    }
    return run;
}

}  // namespace lum
