// Integration-test harness: starts a real program of ours with its output captured, waits for
// a condition or its end within a time limit, signals it and kills its process group when the
// test is done; makes a temporary app folder to run it in; a tiny HTTP GET; and the steps the
// program tests share: LumServer started until it serves, `Lumora scan` run to its end.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/spawn.h"
#include "tests/support/test_util.h"

namespace lum::test {

// A generous limit for anything a program should do "at once" on a loaded machine.
inline constexpr std::chrono::milliseconds kProgramWait{60000};

// The built program of that name ("LumServer", "Lumora", "lumora-tagwriter"); empty when
// this build has none.
std::filesystem::path BuiltProgram(const std::string& name);
// The source tree (for www/ and scripts/app/).
std::filesystem::path SourceTree();

struct ProgramOptions {
    std::vector<std::string> argv;  // argv[0] is the program's path
    std::string workDir;            // empty keeps the test's own
    // NAME=value entries set on top of the test's environment (an entry "NAME" alone removes
    // NAME).
    std::vector<std::string> environment;
};

// The first line of a sanitizer's report in a program's output; empty when there is none.
std::string SanitizerReport(const std::string& output);

// One running program. Its standard output and error are read into memory on a thread of
// its own, so it never blocks on a full pipe.
//
// Every run is judged, so a fault that only the program itself saw (a sanitizer's report)
// fails the test: a run whose output holds a sanitizer report fails it always; a run whose
// status the test never read (ExitCode, TermSignal) and did not end with SIGKILL or Kill must
// have exited with 0. A program still running when the test is done is stopped with SIGTERM
// first, as a user would stop it. Then the destructor kills its process group.
class RunningProgram {
public:
    RunningProgram() = default;
    ~RunningProgram();
    RunningProgram(const RunningProgram&) = delete;
    RunningProgram& operator=(const RunningProgram&) = delete;

    // 0 when started, else the errno of the failure.
    int Start(const ProgramOptions& options);

    pid_t Pid() const { return child_.Pid(); }
    // True while it has not ended (reaps it when it has).
    bool Running();
    // Polls condition (every few milliseconds) until it holds, the program ends or limit
    // passes; returns whether it held.
    bool WaitFor(const std::function<bool()>& condition,
                 std::chrono::milliseconds limit = kProgramWait);
    // Waits for the program's end; true when it ended within limit.
    bool WaitForExit(std::chrono::milliseconds limit = kProgramWait);
    // SIGKILL counts as ending it on purpose: its status is not judged.
    void Signal(int signal);
    // Kills the whole process group and reaps the program (on purpose: its status is not
    // judged).
    void Kill();

    // The exit code once it has ended normally, else -1.
    int ExitCode() const;
    // The signal that ended it, else 0.
    int TermSignal() const;
    // Everything it wrote to standard output and error so far.
    std::string Output() const;

private:
    void StopReader();
    void KillGroup();
    // Fails the test when the run that ends now was faulty (see the class comment).
    void JudgeRun();

    ChildProcess child_;
    std::thread reader_;
    mutable std::mutex outputMutex_;
    std::string output_;
    std::atomic<bool> stopReader_{false};
    std::atomic<bool> readerDone_{false};
    mutable bool statusRead_ = false;  // the test judged the run's end itself
    bool endedOnPurpose_ = false;      // the test killed it
};

// A free TCP port on 127.0.0.1 (free when asked; the caller binds it soon after).
int FreeLocalPort();

// A temporary app folder laid out as the install does: the programs (hard links or copies of
// the built ones, so each finds this folder as its own), www/, mimes.dat, and a lumora.cfg
// serving on a free 127.0.0.1 port with imagefolder "images/" and thumbfolder "thumbs/" inside
// the folder. Removed with everything in it at the end.
class TempAppFolder {
public:
    explicit TempAppFolder(const std::string& prefix = "lumapp");

    const std::filesystem::path& Root() const { return dir_.path(); }
    std::filesystem::path Path(const std::string& relative) const { return Root() / relative; }
    int Port() const { return port_; }

    // Rewrites lumora.cfg: the standard lines, then extraLines (later lines win).
    void WriteConfig(const std::string& extraLines = "");
    // Writes a file under the folder (creating its folders).
    void WriteFile(const std::string& relative, const std::string& content) const;
    std::string ReadFile(const std::string& relative) const;
    bool Exists(const std::string& relative) const;

    // Starts the app folder's copy of program from the folder itself, with environment entries
    // as in ProgramOptions and args after the program name.
    int Start(RunningProgram& program, const std::string& name,
              const std::vector<std::string>& environment = {},
              const std::vector<std::string>& args = {}) const;

private:
    ScopedTempDir dir_;
    int port_ = 0;
};

// A tiny HTTP/1.0 GET over 127.0.0.1. status is 0 when no answer came.
struct GetReply {
    int status = 0;
    std::string head;
    std::string body;
};
// headLines: further head lines, each ending in "\r\n". The limit only catches a hang: a loaded
// machine running a sanitizer build may take seconds over one page.
// kWriteProof is the head line our pages' script sends with every tag write.
inline constexpr const char* kWriteProof = "X-Lumora-Write: 1\r\n";
GetReply HttpGet(int port, const std::string& target,
                 std::chrono::milliseconds limit = std::chrono::milliseconds(30000),
                 const std::string& headLines = "");

// Waits until the LumServer started on port answers a page of its www/ ("/Wait.xsl"); false
// when it ended first or did not within kProgramWait.
bool WaitUntilServing(RunningProgram& server, int port);

// Waits until the LumServer of app has taken the catalogue a scan left: the status file is no
// longer "rebuilt" (or there is none) and "/lum" is not the Wait page. The server holds pages at
// the Wait page from before it gives the status back until the new catalogue is loaded, so once
// both hold, pages come from that catalogue. Until then a catalogue request may get the Wait
// page, later than the server's first answers on a loaded machine.
bool WaitUntilCatalogueTaken(const TempAppFolder& app, RunningProgram& server);

// Starts the app folder's LumServer (environment entries as in ProgramOptions) and waits until
// it serves, with the catalogue taken; fails the test otherwise. Call it inside
// ASSERT_NO_FATAL_FAILURE.
void StartServing(const TempAppFolder& app, RunningProgram& server,
                  const std::vector<std::string>& environment = {});

// Runs the app folder's `Lumora scan` to its end; fails the test unless it exits with 0.
// Call it inside ASSERT_NO_FATAL_FAILURE.
void ScanAppFolder(const TempAppFolder& app);

}  // namespace lum::test
