// The integration-test harness: real programs in temporary app folders.
#include "tests/support/program_harness.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>

#include "core/status_file.h"
#include "tests/support/http_client.h"

// Read by Start to copy the test's own environment.
extern char** environ;

namespace lum::test {

namespace fs = std::filesystem;

// Each path comes from a build-time macro. A name whose macro is undefined gives an empty path,
// and TempAppFolder then places no program.
fs::path BuiltProgram(const std::string& name) {
#ifdef LUM_SERVER_PROGRAM
    if (name == "LumServer") return LUM_SERVER_PROGRAM;
#endif
#ifdef LUM_CATALOGUER_PROGRAM
    if (name == "Lumora") return LUM_CATALOGUER_PROGRAM;
#endif
#ifdef LUM_TAGWRITER_PROGRAM
    if (name == "lumora-tagwriter") return LUM_TAGWRITER_PROGRAM;
#endif
    (void)name;
    return {};
}

fs::path SourceTree() { return LUM_HARNESS_SOURCE_DIR; }

// ---- RunningProgram ----

std::string SanitizerReport(const std::string& output) {
    // The markers are tried in this list's order, so the first listed marker found wins, not the
    // earliest one in the output. The whole line holding it is returned. When no newline follows,
    // find gives npos and substr runs to the end of the output.
    for (const char* marker :
         {"ERROR: AddressSanitizer", "ERROR: LeakSanitizer", "WARNING: ThreadSanitizer",
          "ERROR: ThreadSanitizer", "runtime error: "}) {
        const size_t at = output.find(marker);
        if (at == std::string::npos) continue;
        const size_t lineStart = output.rfind('\n', at);
        const size_t from = lineStart == std::string::npos ? 0 : lineStart + 1;
        return output.substr(from, output.find('\n', at) - from);
    }
    return {};
}

// Judging comes first, while the reader can still collect output. Then leftovers in the group are
// killed, and only then is the reader stopped.
RunningProgram::~RunningProgram() {
    JudgeRun();
    KillGroup();
    StopReader();
}

void RunningProgram::JudgeRun() {
    if (child_.Pid() <= 0) return;
    // The run counts as judged when the test read its status or killed it on purpose. Otherwise
    // its exit status is checked below.
    const bool judged = statusRead_ || endedOnPurpose_;
    if (!judged && Running()) {
        Signal(SIGTERM);
        // The SIGTERM exit itself is then checked below. A program that dies of the signal,
        // instead of exiting with 0, fails the test.
        if (!WaitForExit()) ADD_FAILURE() << "the program did not end on SIGTERM\n" << Output();
    } else if (!Running()) {
        WaitForExit();  // takes what it wrote last
    }
    const std::string output = Output();
    if (const std::string report = SanitizerReport(output); !report.empty())
        ADD_FAILURE() << "the program reported: " << report << "\n" << output;
    // Returns when the run is already judged, or when it outlived SIGTERM, which was reported
    // above.
    if (judged || Running()) return;
    const int status = child_.Status();
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
        ADD_FAILURE() << "the program ended with "
                      << (WIFSIGNALED(status) ? "signal " + std::to_string(WTERMSIG(status))
                                              : "status " + std::to_string(WEXITSTATUS(status)))
                      << "\n"
                      << output;
    }
}

// Judging and clearing the previous run first lets one object run programs one after another.
int RunningProgram::Start(const ProgramOptions& options) {
    JudgeRun();
    KillGroup();
    StopReader();
    statusRead_ = false;
    endedOnPurpose_ = false;
    {
        std::lock_guard<std::mutex> lock(outputMutex_);
        output_.clear();
    }

    // The test's environment with the given entries set or removed.
    std::map<std::string, std::string> env;
    // The map holds one value per name, so each entry given below replaces or removes the test's
    // own.
    for (char** e = environ; e && *e; ++e) {
        std::string entry(*e);
        size_t eq = entry.find('=');
        if (eq != std::string::npos) env[entry.substr(0, eq)] = entry.substr(eq + 1);
    }
    for (const std::string& entry : options.environment) {
        size_t eq = entry.find('=');
        if (eq == std::string::npos) {
            // An entry without '=' removes the name: {"HOME"} drops HOME, while {"A=1"} sets A.
            env.erase(entry);
        } else {
            env[entry.substr(0, eq)] = entry.substr(eq + 1);
        }
    }
    SpawnOptions spawn;
    spawn.argv = options.argv;
    spawn.workDir = options.workDir;
    spawn.useEnvironment = true;
    for (const auto& [name, value] : env) spawn.environment.emplace_back(name, value);
    spawn.pipeStdin = false;
    // Standard error is joined to standard output, so one reader collects both in the order they
    // were written.
    spawn.stderrTo = SpawnStderr::kStdout;
    const int error = child_.Start(spawn);
    if (error != 0) return error;

    stopReader_ = false;
    readerDone_ = false;
    const int fd = child_.StdoutFd();
    // The 50 ms poll lets the reader see stopReader_ even while the pipe stays open. EAGAIN and
    // EINTR are retried. End of stream or another error ends the thread, and readerDone_ tells
    // WaitForExit that nothing more will come.
    reader_ = std::thread([this, fd] {
        char buffer[4096];
        while (!stopReader_) {
            pollfd p{fd, POLLIN, 0};
            if (::poll(&p, 1, 50) <= 0) continue;
            ssize_t n = ::read(fd, buffer, sizeof buffer);
            if (n > 0) {
                std::lock_guard<std::mutex> lock(outputMutex_);
                output_.append(buffer, static_cast<size_t>(n));
            } else if (n == 0 || (errno != EAGAIN && errno != EINTR)) {
                break;
            }
        }
        readerDone_ = true;
    });
    return 0;
}

void RunningProgram::StopReader() {
    if (!reader_.joinable()) return;
    // Once the program and its group are gone the pipe reports its end; the flag covers a
    // descendant that left the group and still holds the pipe.
    stopReader_ = true;
    reader_.join();
}

// TryReap reaps the program once it has ended, after which its status can be read.
bool RunningProgram::Running() { return child_.Pid() > 0 && !child_.TryReap(); }

bool RunningProgram::WaitFor(const std::function<bool()>& condition,
                             std::chrono::milliseconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    for (;;) {
        if (condition()) return true;
        // The condition is tried once more at the end, so one that came true as the program ended
        // still counts.
        if (!Running() || std::chrono::steady_clock::now() >= deadline) return condition();
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
}

bool RunningProgram::WaitForExit(std::chrono::milliseconds limit) {
    if (child_.Pid() <= 0) return false;
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (!child_.TryReap()) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) return false;
        // Polling the exit descriptor, for at most 50 ms at a time, wakes as soon as the program
        // ends. Without one, the loop sleeps in 10 ms steps.
        if (child_.ExitFd() >= 0) {
            pollfd p{child_.ExitFd(), POLLIN, 0};
            ::poll(&p, 1, static_cast<int>(std::min<long long>(left.count(), 50)));
        } else {
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
    }
    // Let the reader take what the program wrote last.
    const auto drain = std::chrono::steady_clock::now() + std::chrono::milliseconds(1000);
    while (reader_.joinable() && !readerDone_ && std::chrono::steady_clock::now() < drain) {
        pollfd p{child_.StdoutFd(), POLLIN, 0};
        // Stops as soon as the pipe has nothing left to read, or after one second, or when the
        // reader has finished.
        if (::poll(&p, 1, 0) == 0) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
}

void RunningProgram::Signal(int signal) {
    if (!Running()) return;
    // Only SIGKILL is counted as on purpose. After SIGTERM or any other signal, the program must
    // still exit with 0 unless the test reads its status.
    if (signal == SIGKILL) endedOnPurpose_ = true;
    ::kill(child_.Pid(), signal);
}

void RunningProgram::Kill() {
    // A program that had already ended is not marked, so its status is still judged.
    if (Running()) endedOnPurpose_ = true;
    KillGroup();
}

// A running program has its group killed and is waited for. An ended one may have left group
// members, which get SIGKILL through the negative pid.
void RunningProgram::KillGroup() {
    if (child_.Pid() <= 0) return;
    if (Running()) {
        child_.KillGroup();
        child_.Wait();
    } else {
        // What it left behind in its group; the group's id stays taken while any member lives,
        // so this reaches no stranger within a test's lifetime.
        ::kill(-child_.Pid(), SIGKILL);
    }
}

// Setting statusRead_ tells JudgeRun that the test checks the end itself, so a non-zero exit no
// longer fails the run. A negative status or an abnormal end gives -1.
int RunningProgram::ExitCode() const {
    statusRead_ = true;
    const int status = child_.Status();
    if (status < 0 || !WIFEXITED(status)) return -1;
    return WEXITSTATUS(status);
}

int RunningProgram::TermSignal() const {
    statusRead_ = true;
    const int status = child_.Status();
    if (status < 0 || !WIFSIGNALED(status)) return 0;
    return WTERMSIG(status);
}

std::string RunningProgram::Output() const {
    std::lock_guard<std::mutex> lock(outputMutex_);
    return output_;
}

// ---- ports and app folders ----

int FreeLocalPort() {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return 0;
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = 0;
    int port = 0;
    socklen_t size = sizeof addr;
    if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 &&
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &size) == 0) {
        port = ntohs(addr.sin_port);
    }
    ::close(fd);
    return port;
}

namespace {

// A hard link when the build tree shares the file system, else a copy: either way the
// program's own path lies in the app folder.
void PlaceProgram(const fs::path& from, const fs::path& to) {
    std::error_code error;
    fs::create_hard_link(from, to, error);
    // A failing copy throws, which fails the test.
    if (error) fs::copy_file(from, to, fs::copy_options::overwrite_existing);
}

}  // namespace

// Programs this build lacks are skipped. The copies throw on failure, and the port is picked
// before WriteConfig because the config names it.
TempAppFolder::TempAppFolder(const std::string& prefix) : dir_(prefix) {
    for (const char* name : {"LumServer", "Lumora", "lumora-tagwriter"}) {
        const fs::path built = BuiltProgram(name);
        if (!built.empty() && fs::exists(built)) PlaceProgram(built, Root() / name);
    }
    fs::copy(SourceTree() / "www", Root() / "www", fs::copy_options::recursive);
    fs::copy_file(SourceTree() / "scripts/app/mimes.dat", Root() / "mimes.dat");
    fs::create_directories(Root() / "images");
    fs::create_directories(Root() / "thumbs");
    port_ = FreeLocalPort();
    WriteConfig();
}

void TempAppFolder::WriteConfig(const std::string& extraLines) {
    std::ostringstream cfg;
    // The folders end in "/", and extraLines follow the standard lines.
    cfg << "imagefolder   " << (Root() / "images").string() << "/\n"
        << "thumbfolder   " << (Root() / "thumbs").string() << "/\n"
        << "serverhost    127.0.0.1\n"
        << "serverport    " << port_ << "\n"
        << "serverlog     logs/access.log\n"
        << "autorun       off\n"
        << extraLines;
    // This is the member WriteFile, so lumora.cfg lands in Root.
    WriteFile("lumora.cfg", cfg.str());
}

void TempAppFolder::WriteFile(const std::string& relative, const std::string& content) const {
    const fs::path path = Root() / relative;
    fs::create_directories(path.parent_path());
    // An existing file is replaced. Write errors are not reported.
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << content;
}

std::string TempAppFolder::ReadFile(const std::string& relative) const {
    return ReadFileBytes(Root() / relative);
}

bool TempAppFolder::Exists(const std::string& relative) const {
    std::error_code error;
    return fs::exists(Root() / relative, error);
}

// argv[0] is the app folder's own copy of the program, and the working folder is Root, so relative
// paths such as logs/access.log resolve inside the app folder.
int TempAppFolder::Start(RunningProgram& program, const std::string& name,
                         const std::vector<std::string>& environment,
                         const std::vector<std::string>& args) const {
    ProgramOptions options;
    options.argv.push_back((Root() / name).string());
    options.argv.insert(options.argv.end(), args.begin(), args.end());
    options.workDir = Root().string();
    options.environment = environment;
    return program.Start(options);
}

// ---- HTTP ----

GetReply HttpGet(int port, const std::string& target, std::chrono::milliseconds limit,
                 const std::string& headLines) {
    GetReply reply;
    const int fd = ConnectLocal(port);
    if (fd < 0) return reply;
    // HTTP/1.0 makes the server close after its reply, which is the end ReadAll waits for. The
    // lone "\r\n" ends the head after headLines.
    SendAll(fd, "GET " + target + " HTTP/1.0\r\nHost: 127.0.0.1\r\n" + headLines + "\r\n");
    const std::string raw = ReadAll(fd, static_cast<int>(limit.count()));
    ::close(fd);
    const size_t end = raw.find("\r\n\r\n");
    // Without a blank line the status stays 0 and head and body stay empty.
    if (end == std::string::npos) return reply;
    reply.head = raw.substr(0, end);
    reply.body = raw.substr(end + 4);
    // "HTTP/1.0 200 OK"
    const size_t blank = reply.head.find(' ');
    // atoi reads the digits after the first space: "HTTP/1.0 200 OK" gives 200.
    if (blank != std::string::npos) reply.status = std::atoi(reply.head.c_str() + blank + 1);
    return reply;
}

// ---- LumServer and Lumora in an app folder ----

bool WaitUntilServing(RunningProgram& server, int port) {
    // Each try may take 500 ms. WaitFor gives up after kProgramWait or when the server ends.
    return server.WaitFor(
        [&] { return HttpGet(port, "/Wait.xsl", std::chrono::milliseconds(500)).status == 200; });
}

bool WaitUntilCatalogueTaken(const TempAppFolder& app, RunningProgram& server) {
    const std::string status = app.Path(kStatusFileName).string();
    return server.WaitFor([&] {
        int value = StatusIdle;
        // A status file that cannot be read, or that still says rebuilt, means not yet. No file at
        // all does not hold the wait.
        if (std::filesystem::exists(status) && (!ReadStatus(value, status) || value == StatusRebuilt))
            return false;
        const GetReply page = HttpGet(app.Port(), "/lum");
        // A /lum body that names Wait.xsl is taken as the Wait page.
        return page.status == 200 && page.body.find("Wait.xsl") == std::string::npos;
    });
}

void StartServing(const TempAppFolder& app, RunningProgram& server,
                  const std::vector<std::string>& environment) {
    // A failing ASSERT returns only from this function, which is why callers wrap it in
    // ASSERT_NO_FATAL_FAILURE.
    ASSERT_EQ(app.Start(server, "LumServer", environment), 0);
    ASSERT_TRUE(WaitUntilServing(server, app.Port())) << server.Output();
    ASSERT_TRUE(WaitUntilCatalogueTaken(app, server)) << server.Output();
}

void ScanAppFolder(const TempAppFolder& app) {
    RunningProgram lumora;
    ASSERT_EQ(app.Start(lumora, "Lumora", {}, {"scan"}), 0);
    // A scan gets 120 s, longer than kProgramWait. Reading ExitCode marks the status as read, so
    // the destructor does not judge it again.
    ASSERT_TRUE(lumora.WaitForExit(std::chrono::seconds(120))) << lumora.Output();
    ASSERT_EQ(lumora.ExitCode(), 0) << lumora.Output();
}

}  // namespace lum::test
