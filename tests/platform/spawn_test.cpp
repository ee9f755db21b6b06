// The process spawner and pump: no deadlock with big input and big output, no zombie or stray
// process after a kill, no descriptor leaked into children or left behind.
#include "platform/spawn.h"

#include <dlfcn.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <string>
#include <vector>

#include "tests/support/test_util.h"

// Stand-ins for the file-action calls of the C library that fail on demand, as they would when
// out of memory; otherwise they pass the call on.
namespace {
enum class FailingAction { kNone, kDup2, kOpen, kChdir };
FailingAction g_failing = FailingAction::kNone;

template <typename Function>
Function Next(const char* name) {
    return reinterpret_cast<Function>(::dlsym(RTLD_NEXT, name));
}
}  // namespace

extern "C" int posix_spawn_file_actions_adddup2(posix_spawn_file_actions_t* actions, int fd,
                                                int newFd) noexcept {
    if (g_failing == FailingAction::kDup2) return ENOMEM;
    static const auto next =
        Next<int (*)(posix_spawn_file_actions_t*, int, int)>("posix_spawn_file_actions_adddup2");
    return next(actions, fd, newFd);
}

extern "C" int posix_spawn_file_actions_addopen(posix_spawn_file_actions_t* actions, int fd,
                                                const char* path, int flags, mode_t mode) noexcept {
    if (g_failing == FailingAction::kOpen) return ENOMEM;
    static const auto next =
        Next<int (*)(posix_spawn_file_actions_t*, int, const char*, int, mode_t)>(
            "posix_spawn_file_actions_addopen");
    return next(actions, fd, path, flags, mode);
}

extern "C" int posix_spawn_file_actions_addchdir_np(posix_spawn_file_actions_t* actions,
                                                    const char* path) noexcept {
    if (g_failing == FailingAction::kChdir) return ENOMEM;
    static const auto next = Next<int (*)(posix_spawn_file_actions_t*, const char*)>(
        "posix_spawn_file_actions_addchdir_np");
    return next(actions, path);
}

namespace lum {
namespace {

using namespace std::chrono_literals;

SpawnOptions Python(const std::string& code) {
    SpawnOptions options;
    options.argv = {"/usr/bin/python3", "-c", code};
    return options;
}

SpawnOptions Shell(const std::string& script) {
    SpawnOptions options;
    options.argv = {"/bin/sh", "-c", script};
    return options;
}

struct ChildRun {
    int startError = 0;
    PumpResult pump;
    std::string output;
    int status = -1;
};

ChildRun RunToEnd(const SpawnOptions& options, std::string_view input = {}, PumpOptions pump = {}) {
    ChildRun run;
    ChildProcess child;
    run.startError = child.Start(options);
    if (run.startError != 0) return run;
    run.pump = Pump(
        child, input,
        [&](const char* data, std::size_t size) {
            run.output.append(data, size);
            return true;
        },
        pump);
    run.status = child.Wait();
    return run;
}

// True when the pid is no child of ours any more: reaped, not a zombie.
bool Reaped(pid_t pid) {
    int status = 0;
    return ::waitpid(pid, &status, WNOHANG) < 0 && errno == ECHILD;
}

bool GroupGone(pid_t group) { return ::kill(-group, 0) != 0 && errno == ESRCH; }

int OpenDescriptors() {
    int count = 0;
    for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator("/proc/self/fd"))
        ++count;
    return count;
}

std::string Pattern(std::size_t size) {
    std::string text(size, '\0');
    for (std::size_t i = 0; i < size; ++i)
        text[i] = static_cast<char>('a' + (i * 7 + i / 4093) % 26);
    return text;
}

TEST(SpawnTest, LargeInputAndChattyOutputTogetherNeverDeadlock) {
    // cat answers as it reads, so its output fills the pipe long before its input is taken.
    const std::string body = Pattern(8 << 20);
    SpawnOptions cat;
    cat.argv = {"/bin/cat"};
    ChildRun echoed = RunToEnd(cat, body);
    ASSERT_EQ(echoed.startError, 0);
    EXPECT_EQ(echoed.pump.end, PumpEnd::kEndOfOutput);
    EXPECT_EQ(echoed.pump.inputWritten, body.size());
    EXPECT_TRUE(echoed.output == body);

    // A program that writes megabytes before it reads anything.
    ChildRun chatty = RunToEnd(Python("import sys\n"
                                      "sys.stdout.write('x' * (4 << 20)); sys.stdout.flush()\n"
                                      "data = sys.stdin.buffer.read()\n"
                                      "print(len(data))\n"),
                               body);
    ASSERT_EQ(chatty.startError, 0);
    EXPECT_EQ(chatty.output.size(), (4u << 20) + std::to_string(body.size()).size() + 1);
    EXPECT_EQ(chatty.output.substr(4 << 20), std::to_string(body.size()) + "\n");
    EXPECT_TRUE(WIFEXITED(chatty.status) && WEXITSTATUS(chatty.status) == 0);
}

TEST(SpawnTest, ChildThatStopsReadingEarlyDoesNotKillUs) {
    ChildRun run = RunToEnd(Shell("head -c 10 >/dev/null; echo done"), Pattern(4 << 20));
    ASSERT_EQ(run.startError, 0);
    EXPECT_EQ(run.output, "done\n");
    EXPECT_LT(run.pump.inputWritten, 4u << 20);
}

TEST(SpawnTest, IdleProgramIsKilledWithItsGroupAndReaped) {
    ChildProcess child;
    // The shell starts a grandchild in the same group; both must go.
    ASSERT_EQ(child.Start(Shell("echo started; sleep 1000 & wait")), 0);
    const pid_t pid = child.Pid();
    std::string output;
    PumpResult result = Pump(
        child, "",
        [&](const char* data, std::size_t size) {
            output.append(data, size);
            return true;
        },
        PumpOptions{500ms, false});
    EXPECT_EQ(result.end, PumpEnd::kIdleTimeout);
    EXPECT_EQ(output, "started\n");
    EXPECT_FALSE(child.Running());
    EXPECT_TRUE(WIFSIGNALED(child.Status()));
    EXPECT_TRUE(Reaped(pid));
    // The grandchild was reparented and may take a moment to be collected, but it was killed:
    // the group has no member that could still run.
    for (int i = 0; i < 200 && !GroupGone(pid); ++i) std::this_thread::sleep_for(10ms);
    EXPECT_TRUE(GroupGone(pid));
}

TEST(SpawnTest, MissingProgramFailsToStartAndLeavesNothingOpen) {
    const int before = OpenDescriptors();
    ChildProcess child;
    SpawnOptions options;
    options.argv = {"/nonexistent/interpreter", "script.pl"};
    EXPECT_EQ(child.Start(options), ENOENT);
    EXPECT_FALSE(child.Running());
    options.argv = {"no-such-program-anywhere"};
    options.searchPath = true;
    EXPECT_EQ(child.Start(options), ENOENT);
    options = SpawnOptions{};
    EXPECT_EQ(child.Start(options), EINVAL);
    EXPECT_EQ(OpenDescriptors(), before);
}

TEST(SpawnTest, SixtyFourRunsLeaveNoDescriptorBehind) {
    const int before = OpenDescriptors();
    for (int i = 0; i < 64; ++i) {
        ChildRun run = RunToEnd(Shell("read line; echo \"got $line\""), "hello\n");
        ASSERT_EQ(run.output, "got hello\n");
    }
    // Kills and failed starts too.
    for (int i = 0; i < 8; ++i) {
        ChildProcess child;
        ASSERT_EQ(child.Start(Shell("sleep 1000")), 0);
    }
    EXPECT_EQ(OpenDescriptors(), before);
}

TEST(SpawnTest, ChildSeesOnlyItsOwnThreeDescriptors) {
    // A second child running at the same time must not hold the first one's pipe ends, nor a
    // descriptor that some library opened without close-on-exec.
    ChildProcess first;
    ASSERT_EQ(first.Start(Shell("sleep 1000")), 0);
    const int leaky = ::open("/dev/null", O_RDONLY);
    ASSERT_GE(leaky, 3);
    ChildRun run =
        RunToEnd(Python("import os\n"
                        "open_fds = []\n"
                        "for fd in range(3, 1024):\n"
                        "    try:\n"
                        "        os.fstat(fd); open_fds.append(fd)\n"
                        "    except OSError:\n"
                        "        pass\n"
                        "print(' '.join(map(str, open_fds)))\n"));
    ::close(leaky);
    ASSERT_EQ(run.startError, 0);
    EXPECT_EQ(run.output, "\n");
}

TEST(SpawnTest, ArgumentsFolderAndEnvironmentReachTheChildAsGiven) {
    test::ScopedTempDir folder("lum-spawn");
    SpawnOptions options = Python(
        "import os, sys\n"
        "print(sys.argv[1:]); print(os.getcwd()); print(sorted(k for k in os.environ if k != "
        "'LC_CTYPE'))\n"
        "print(os.environ.get('ONE'))\n");
    options.argv.push_back("a b");
    options.argv.push_back("$(touch hacked); `x` \"q\"");
    options.workDir = folder.path().string();
    options.useEnvironment = true;
    options.environment = {{"ONE", "1 2"}, {"TWO", ""}};
    ChildRun run = RunToEnd(options);
    ASSERT_EQ(run.startError, 0);
    EXPECT_EQ(run.output, "['a b', '$(touch hacked); `x` \"q\"']\n" + folder.path().string() +
                              "\n['ONE', 'TWO']\n1 2\n");
    EXPECT_FALSE(std::filesystem::exists(folder.path() / "hacked"));
}

TEST(SpawnTest, StderrFollowsTheChosenWiring) {
    SpawnOptions options = Shell("echo out; echo err >&2");
    EXPECT_EQ(RunToEnd(options).output, "out\nerr\n");
    options.stderrTo = SpawnStderr::kNull;
    EXPECT_EQ(RunToEnd(options).output, "out\n");
    // Without an input pipe the child reads end of file at once.
    options = Shell("cat; echo end");
    options.pipeStdin = false;
    EXPECT_EQ(RunToEnd(options).output, "end\n");
}

TEST(SpawnTest, ChildThatOutlivesItsParentsInterestIsEnded) {
    // The caller stops listening: the sink refuses more output, the child object goes away.
    pid_t pid = -1;
    {
        ChildProcess child;
        ASSERT_EQ(child.Start(Shell("while :; do echo spam; done")), 0);
        pid = child.Pid();
        int pieces = 0;
        PumpResult result = Pump(child, "", [&](const char*, std::size_t) { return ++pieces < 3; });
        EXPECT_EQ(result.end, PumpEnd::kStopped);
        EXPECT_TRUE(child.Running());
    }
    EXPECT_TRUE(Reaped(pid));

    // The child ends but leaves a process behind that holds its output open: a pump that
    // follows the child stops with it, and finishing kills what was left.
    ChildProcess child;
    ASSERT_EQ(child.Start(Shell("sleep 1000 & echo bye")), 0);
    pid = child.Pid();
    std::string output;
    PumpResult result = Pump(
        child, "",
        [&](const char* data, std::size_t size) {
            output.append(data, size);
            return true;
        },
        PumpOptions{0ms, true});
    if (child.ExitFd() >= 0 || result.end == PumpEnd::kChildExited) {
        EXPECT_EQ(result.end, PumpEnd::kChildExited);
    }
    EXPECT_EQ(output, "bye\n");
    EXPECT_TRUE(child.Finish(1000ms));
    EXPECT_TRUE(Reaped(pid));
    child.KillGroup();  // nothing to do once reaped; must not signal a stranger
}

TEST(SpawnTest, HangUpOfTheWatchedDescriptorEndsThePump) {
    int pair[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair), 0);
    ChildProcess child;
    ASSERT_EQ(child.Start(Shell("exec sleep 1000")), 0);
    // A peer that only stops sending is no hang-up.
    ::shutdown(pair[1], SHUT_WR);
    PumpOptions options;
    options.idle = 300ms;
    options.hangUpFd = pair[0];
    EXPECT_EQ(Pump(
                  child, "", [](const char*, std::size_t) { return true; }, options)
                  .end,
              PumpEnd::kIdleTimeout);

    ASSERT_EQ(child.Start(Shell("exec sleep 1000")), 0);
    ::close(pair[1]);
    options.idle = 0ms;
    EXPECT_EQ(Pump(
                  child, "", [](const char*, std::size_t) { return true; }, options)
                  .end,
              PumpEnd::kHangUp);
    EXPECT_TRUE(child.Running());
    child.KillGroup();
    child.Wait();
    ::close(pair[0]);

    // The program is looked up in PATH when asked to.
    SpawnOptions search;
    search.argv = {"sh", "-c", "echo found"};
    search.searchPath = true;
    EXPECT_EQ(RunToEnd(search).output, "found\n");
}

TEST(SpawnTest, FinishKillsAChildThatDoesNotEndInTime) {
    ChildProcess child;
    ASSERT_EQ(child.Start(Shell("exec sleep 1000")), 0);
    const pid_t pid = child.Pid();
    EXPECT_FALSE(child.Finish(50ms));
    EXPECT_TRUE(Reaped(pid));
    EXPECT_TRUE(WIFSIGNALED(child.Status()) && WTERMSIG(child.Status()) == SIGKILL);
}

// A child started without its pipes or its folder would use ours: such a start must fail.
TEST(SpawnTest, AFileActionThatCannotBeRecordedFailsTheStart) {
    const struct {
        const char* what;
        FailingAction failing;
        bool pipeStdin;
        std::string workDir;
    } cases[] = {
        {"wiring a pipe", FailingAction::kDup2, true, ""},
        {"opening /dev/null", FailingAction::kOpen, false, ""},
        {"changing folder", FailingAction::kChdir, true, "/"},
    };
    for (const auto& c : cases) {
        const int fdsBefore = OpenDescriptors();
        SpawnOptions options = Shell("echo ran");
        options.pipeStdin = c.pipeStdin;
        options.workDir = c.workDir;
        ChildProcess child;
        g_failing = c.failing;
        const int error = child.Start(options);
        g_failing = FailingAction::kNone;
        EXPECT_EQ(error, ENOMEM) << c.what;
        EXPECT_FALSE(child.Running()) << c.what;
        EXPECT_EQ(OpenDescriptors(), fdsBefore) << c.what;
    }
    // Nothing failing: the same starts run.
    EXPECT_EQ(RunToEnd(Shell("echo ran")).output, "ran\n");
}

TEST(SpawnTest, SplitCommandLineHonoursOnlyBlanksAndDoubleQuotes) {
    const struct {
        const char* line;
        std::vector<std::string> words;
    } cases[] = {
        {"", {}},
        {"   ", {}},
        {"perl /opt/tag.pl", {"perl", "/opt/tag.pl"}},
        {"  \"/opt/my tools/tag\"\targ  ", {"/opt/my tools/tag", "arg"}},
        {"a\"b c\"d", {"ab cd"}},
        {"\"\"", {""}},
        {"x;rm -rf $HOME|y", {"x;rm", "-rf", "$HOME|y"}},
    };
    for (const auto& c : cases) EXPECT_EQ(SplitCommandLine(c.line), c.words) << c.line;
}

}  // namespace
}  // namespace lum
