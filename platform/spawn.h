// The one way this system starts another program: posix_spawn with an argument vector (no
// shell), piped standard handles, its own process group, and a pump that feeds its input while
// reading its output so neither side can block the other.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace lum {

// Where the child's standard error goes.
enum class SpawnStderr {
    kStdout,   // the same pipe as its standard output
    kNull,     // /dev/null
    kInherit,  // our own standard error
};

// Environment variables as name and value; the entries a program gets are made from these only
// at the start, so no value can ever be read as another entry.
using SpawnEnvironment = std::vector<std::pair<std::string, std::string>>;

struct SpawnOptions {
    std::vector<std::string> argv;         // argv[0] is the program; it must not be empty
    bool searchPath = false;               // look argv[0] up in PATH when it holds no '/'
    std::string workDir;                   // the child's current folder; empty keeps ours
    bool useEnvironment = false;           // when false the child gets our own environment
    SpawnEnvironment environment;          // used when useEnvironment
    bool pipeStdin = true;                 // false: the child reads /dev/null
    SpawnStderr stderrTo = SpawnStderr::kStdout;
    // Close every descriptor above 2 in the child, also ones this process was handed without
    // close-on-exec by whoever started it.
    bool closeOtherFds = false;
};

// Limits of one run, named here so callers and tests can inject their own.
inline constexpr std::chrono::milliseconds kSpawnExitGrace{1000};
inline constexpr std::size_t kPumpChunk = 16384;

// A started child. It owns our ends of its pipes and its pid; whoever holds it is the only one
// who reaps it (by its pid). Destroying a child that was not reaped kills its process group
// first, so no child outlives the interest of the code that started it and none stays a zombie.
class ChildProcess {
public:
    ChildProcess() = default;
    ~ChildProcess();
    ChildProcess(ChildProcess&& other) noexcept;
    ChildProcess& operator=(ChildProcess&& other) noexcept;
    ChildProcess(const ChildProcess&) = delete;
    ChildProcess& operator=(const ChildProcess&) = delete;

    // Starts the program. Returns 0, or the errno of the failure (ENOENT for a missing program;
    // EINVAL for an environment name that is empty or holds '=' or NUL, or a value holding
    // NUL); on failure nothing is left open and nothing runs. The child gets descriptors 0 to 2
    // only: every other one is closed in it, close-on-exec or not.
    int Start(const SpawnOptions& options);

    bool Running() const { return pid_ > 0 && !reaped_; }
    pid_t Pid() const { return pid_; }
    int StdinFd() const { return stdin_; }    // ours, non-blocking; -1 when closed
    int StdoutFd() const { return stdout_; }  // ours, non-blocking; -1 when closed
    void CloseStdin();
    void CloseStdout();

    // Sends SIGKILL to the child's whole process group (only while the child is not yet
    // reaped, so the group id cannot belong to anyone else).
    void KillGroup();
    // Reaps the child if it has ended; true when it is reaped (now or before).
    bool TryReap();
    // Waits for the child's end (no limit) and reaps it. Returns its wait status.
    int Wait();
    // Waits up to grace for the child to end; when it has not, kills its group. Always reaps.
    // Returns true when the child ended by itself.
    bool Finish(std::chrono::milliseconds grace = kSpawnExitGrace);
    // The wait status once reaped (see <sys/wait.h>), else -1.
    int Status() const { return status_; }
    // A descriptor that polls readable when the child has ended (a pidfd); -1 when the
    // kernel offers none.
    int ExitFd() const { return exitFd_; }

private:
    void Reset();
    void CloseAll();

    pid_t pid_ = -1;
    bool reaped_ = false;
    int status_ = -1;
    int stdin_ = -1;
    int stdout_ = -1;
    int exitFd_ = -1;
};

// How one pump ended.
enum class PumpEnd {
    kEndOfOutput,  // the child closed its output (usually by ending)
    kChildExited,  // the child ended (only with PumpOptions::endAtExit)
    kIdleTimeout,  // nothing moved for the idle time; the group was killed and the child reaped
    kStopped,      // the sink refused more output
    kReadError,    // reading the output failed with something other than its end
    kHangUp,       // the watched descriptor hung up (the client went away)
    kInputFailed,  // the input source failed or ended before all its bytes came
};

// Input that arrives while the child runs, such as a request body from a socket: the bytes at
// hand first, then what read gives when fd polls readable. read returns the bytes placed, 0
// when the input is complete, or -1 with error set (EAGAIN or EWOULDBLOCK: nothing yet; any
// other error ends the pump with kInputFailed). Only one piece of kPumpChunk bytes is held
// at a time: the source is read again only when the child has taken the last piece.
struct PumpInput {
    std::string_view ready;
    int fd = -1;
    std::function<long(char* data, std::size_t size, int& error)> read;
    // Longest wait for the source to give more; zero or less is no limit.
    std::chrono::milliseconds idle{0};
    // How many bytes the source gives in all, when that is known (a body of announced length):
    // once they came, the child's input is closed without waiting for the source to end, so
    // a child that reads to the end of its input is not left waiting. Negative: unknown.
    std::int64_t sourceSize = -1;
};

struct PumpOptions {
    // Longest time without any progress (input taken or output read); zero or less is no limit.
    std::chrono::milliseconds idle{0};
    // End as soon as the child has ended, even when a process it left behind still holds its
    // output open (what is already in the pipe is read first).
    bool endAtExit = false;
    // A descriptor whose hang-up or error ends the pump, such as the client's connection;
    // -1 for none. Only a full hang-up counts, not a peer that merely stopped sending.
    int hangUpFd = -1;
    // Called when the idle time has passed, after the group was killed and just before the
    // child is reaped: the last moment at which its group id is surely still its own.
    std::function<void()> beforeReap;
};

struct PumpResult {
    PumpEnd end = PumpEnd::kEndOfOutput;
    int error = 0;                 // errno of a read error
    std::size_t inputWritten = 0;  // bytes of input the child took
    std::size_t outputRead = 0;    // bytes of output handed to the sink
};

// Receives output as it arrives; returns false to stop the pump.
using PumpSink = std::function<bool(const char* data, std::size_t size)>;

// Writes input to the child's standard input (closing it afterwards, also when the child stops
// reading) while reading its standard output into sink, until the output ends. A child that
// closes its input early is not an error: the rest of the input is dropped. SIGPIPE is kept
// from the calling thread while writing.
PumpResult Pump(ChildProcess& child, std::string_view input, const PumpSink& sink,
                const PumpOptions& options = {});
// The same with input that keeps arriving from a source.
PumpResult Pump(ChildProcess& child, const PumpInput& input, const PumpSink& sink,
                const PumpOptions& options = {});

// Splits a command line into words: blanks separate, double quotes group (the quotes
// themselves are dropped). No other shell syntax has a meaning.
std::vector<std::string> SplitCommandLine(std::string_view commandLine);

}  // namespace lum
