// The real LumServer binary in a temporary app folder: its start-up files, the autostart
// entry, static pages and thumbnails, the single-instance guard, a missing www, the rebuild
// status, and the stop signals.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/http_client.h"
#include "tests/support/program_harness.h"

namespace lum::test {
namespace {

namespace fs = std::filesystem;

// The file the server has answered with, so a page is known to come from this app folder.
constexpr const char* kStaticPage = "www/Wait.xsl";

class LumServerProgram : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_FALSE(BuiltProgram("LumServer").empty()) << "LumServer is not built";
        ASSERT_TRUE(app_.Exists("LumServer"));
    }

    // Starts the app folder's LumServer (from the test's own folder, so it must find its own)
    // with the temporary XDG_CONFIG_HOME and waits until it serves.
    void StartServing(RunningProgram& program) {
        ASSERT_EQ(Start(program), 0);
        ASSERT_TRUE(WaitUntilServing(program, app_.Port())) << program.Output();
    }
    // wrapper: a program that runs LumServer (its arguments up to LumServer's path).
    int Start(RunningProgram& program, std::vector<std::string> wrapper = {}) {
        ProgramOptions options;
        options.argv = std::move(wrapper);
        options.argv.push_back(app_.Path("LumServer").string());
        options.workDir = elsewhere_.path().string();
        options.environment = {"XDG_CONFIG_HOME=" + xdg_.path().string(), "DISPLAY",
                               "WAYLAND_DISPLAY"};
        return program.Start(options);
    }
    std::string StatusFile() { return app_.ReadFile("status.dat"); }
    fs::path AutostartEntry() { return xdg_.path() / "autostart" / "LumServer.desktop"; }

    TempAppFolder app_;
    ScopedTempDir xdg_{"lumxdg"};
    ScopedTempDir elsewhere_{"lumcwd"};
};

TEST_F(LumServerProgram, StartsInItsOwnFolderAndServesWwwAndThumbnails) {
    app_.WriteConfig("autorun on\n");
    app_.WriteFile("thumbs/2024/a.jpg", "not really a jpeg");
    RunningProgram server;
    StartServing(server);

    EXPECT_TRUE(app_.Exists("logs/server.log"));
    EXPECT_TRUE(app_.Exists("logs/server.aud"));
    // The server's log lines are written by a thread of their own: wait for the line.
    EXPECT_TRUE(server.WaitFor([this] {
        return app_.ReadFile("logs/server.log").find("** Status:      WebServer Started") !=
               std::string::npos;
    }));
    // Written with the program's full path, quoted.
    const std::string entry = ReadFileBytes(AutostartEntry());
    EXPECT_NE(entry.find("[Desktop Entry]\n"), std::string::npos) << entry;
    EXPECT_NE(entry.find("Exec=\"" + app_.Path("LumServer").string() + "\"\n"), std::string::npos)
        << entry;

    const GetReply page = HttpGet(app_.Port(), "/Wait.xsl");
    EXPECT_EQ(page.status, 200);
    EXPECT_EQ(page.body, app_.ReadFile(kStaticPage));
    const GetReply thumb = HttpGet(app_.Port(), "/thumbs/2024/a.jpg");
    EXPECT_EQ(thumb.status, 200);
    EXPECT_EQ(thumb.body, "not really a jpeg");
    EXPECT_EQ(HttpGet(app_.Port(), "/thumbs/2024/missing.jpg").status, 404);
    // Nothing was written to the folder it was started from.
    EXPECT_TRUE(fs::is_empty(elsewhere_.path()));

    server.Signal(SIGTERM);
    ASSERT_TRUE(server.WaitForExit()) << server.Output();
    EXPECT_EQ(server.ExitCode(), 0) << server.Output();

    // Started again with autorun off, it deletes the entry an earlier start left.
    app_.WriteConfig("autorun off\n");
    RunningProgram again;
    StartServing(again);
    EXPECT_FALSE(fs::exists(AutostartEntry()));
}

TEST_F(LumServerProgram, SecondInstanceFailsWithItsMessageWhileTheFirstServes) {
    RunningProgram first;
    StartServing(first);

    RunningProgram second;
    ASSERT_EQ(Start(second), 0);
    ASSERT_TRUE(second.WaitForExit()) << second.Output();
    EXPECT_NE(second.ExitCode(), 0);
    const std::string output = second.Output();
    EXPECT_NE(output.find("Error Opening Event Log: logs/server.log\n"
                          "Another instance of this program is already running?"),
              std::string::npos)
        << output;

    EXPECT_TRUE(first.Running());
    EXPECT_EQ(HttpGet(app_.Port(), "/Wait.xsl").status, 200);
    // The second instance wrote nothing into the first one's log.
    EXPECT_EQ(app_.ReadFile("logs/server.log").find("Another instance"), std::string::npos);
}

TEST_F(LumServerProgram, MissingWwwEndsTheStartWithStatus3) {
    fs::remove_all(app_.Path("www"));
    RunningProgram server;
    ASSERT_EQ(Start(server), 0);
    ASSERT_TRUE(server.WaitForExit()) << server.Output();
    EXPECT_EQ(server.ExitCode(), 3) << server.Output();
    EXPECT_NE(
        app_.ReadFile("logs/server.log").find("Folder Not Found: " + app_.Path("www").string()),
        std::string::npos)
        << app_.ReadFile("logs/server.log");
}

TEST_F(LumServerProgram, RebuiltStatusIsAnsweredAndOthersAreLeftAlone) {
    // A rebuild that finished while the server was not running.
    app_.WriteFile("status.dat", "2\n");
    RunningProgram server;
    StartServing(server);
    EXPECT_TRUE(server.WaitFor([&] { return StatusFile() == "0\n"; })) << StatusFile();

    // Neither "rebuilding" nor an unknown value is touched. Two polls are let pass each time.
    for (const char* value : {"1\n", "7\n"}) {
        app_.WriteFile("status.dat", value);
        std::this_thread::sleep_for(std::chrono::milliseconds(2500));
        EXPECT_EQ(StatusFile(), value);
    }
    // The poll is still running: a new 2 is answered.
    app_.WriteFile("status.dat", "2\n");
    EXPECT_TRUE(server.WaitFor([&] { return StatusFile() == "0\n"; })) << StatusFile();
    EXPECT_TRUE(server.Running());
}

TEST_F(LumServerProgram, EachStopSignalSavesTheHistoryAndEndsWithStatus0) {
    // One title in the first group; the rest of the 120 lines empty.
    std::string keywords = "Harbour at dawn\r\n";
    for (int line = 1; line < 120; ++line) keywords += "\r\n";
    for (int signal : {SIGTERM, SIGINT, SIGHUP}) {
        SCOPED_TRACE(signal);
        app_.WriteFile("keywords.dat", keywords);
        RunningProgram server;
        StartServing(server);
        fs::remove(app_.Path("keywords.dat"));
        server.Signal(signal);
        ASSERT_TRUE(server.WaitForExit()) << server.Output();
        EXPECT_EQ(server.ExitCode(), 0) << server.Output();
        EXPECT_EQ(app_.ReadFile("keywords.dat"), keywords);
        EXPECT_NE(app_.ReadFile("logs/server.log").find("WebServer Stopped"), std::string::npos);
    }
}

TEST_F(LumServerProgram, RaisesItsDescriptorLimitToTheHardLimit) {
    rlimit limit{};
    ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &limit), 0);
    if (limit.rlim_max <= 1024) GTEST_SKIP() << "the hard descriptor limit is 1024 or less";
    // The program inherits the usual soft limit of 1024.
    const rlimit low{1024, limit.rlim_max};
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &low), 0);
    RunningProgram server;
    StartServing(server);
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &limit), 0);

    std::ifstream limits("/proc/" + std::to_string(server.Pid()) + "/limits");
    std::string line, soft, hard;
    while (std::getline(limits, line)) {
        if (line.rfind("Max open files", 0) != 0) continue;
        std::istringstream(line.substr(14)) >> soft >> hard;
    }
    EXPECT_FALSE(soft.empty());
    EXPECT_EQ(soft, hard);
}

// A CGI program that streams for ever to a client that keeps reading: a stop signal still
// ends the server with 0 within 15 s, and takes the program's whole process group with it.
TEST_F(LumServerProgram, StopSignalEndsAStreamingCgiProgram) {
    const std::string pidFile = app_.Path("cgi.pid").string();
    app_.WriteFile("cgi/stream.sh", "echo $$ > '" + pidFile +
                                        "'\n"
                                        "printf 'Content-type: text/plain\\r\\n\\r\\n'\n"
                                        "while :; do echo tick; sleep 0.05; done\n");
    app_.WriteConfig(
        "<serverdir /cgi/>\n"
        "dirpathname " +
        app_.Path("cgi").string() +
        "\n"
        "direxecute on\n"
        "dirmime sh !/bin/sh\n"
        "</serverdir>\n");
    RunningProgram server;
    StartServing(server);

    const int fd = ConnectLocal(app_.Port());
    ASSERT_GE(fd, 0);
    ASSERT_TRUE(SendAll(fd, "GET /cgi/stream.sh HTTP/1.0\r\n\r\n"));
    std::atomic<long> received{0};
    std::thread reader([&] {
        char buffer[4096];
        ssize_t n;
        while ((n = ::recv(fd, buffer, sizeof buffer, 0)) > 0) received += n;
    });
    if (!server.WaitFor([&] { return received.load() > 200; })) {
        ::shutdown(fd, SHUT_RDWR);  // the reader ends before the test does
        reader.join();
        ::close(fd);
        FAIL() << "the program's output did not arrive\n" << server.Output();
    }
    pid_t group = 0;
    std::ifstream(pidFile) >> group;
    ASSERT_GT(group, 0);

    const auto signalled = std::chrono::steady_clock::now();
    server.Signal(SIGTERM);
    const bool ended = server.WaitForExit(std::chrono::seconds(15));
    const auto took = std::chrono::steady_clock::now() - signalled;
    ::shutdown(fd, SHUT_RDWR);
    reader.join();
    ::close(fd);
    ASSERT_TRUE(ended) << server.Output();
    EXPECT_EQ(server.ExitCode(), 0) << server.Output();
    EXPECT_LT(took, std::chrono::seconds(15));
    // Nothing of the program's group is left once the server has gone.
    bool groupGone = false;
    for (int i = 0; i < 200 && !groupGone; ++i) {
        groupGone = ::kill(-group, 0) != 0 && errno == ESRCH;
        if (!groupGone) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    EXPECT_TRUE(groupGone);
    EXPECT_NE(app_.ReadFile("logs/server.log").find("Some client threads were left running"),
              std::string::npos);
}

// Under a low descriptor limit, many clients that ask for a large file and never read fill the
// server: the bound counts the file each answer holds beside its socket, so an existing file
// is never answered 404 for want of a descriptor, accepting never fails with "Too many open
// files", and once the clients are gone the server answers again and stops with 0.
TEST_F(LumServerProgram, ALowDescriptorLimitNeverAnswersAnExistingFileAsMissing) {
    if (!fs::exists("/usr/bin/prlimit")) GTEST_SKIP() << "no prlimit";
    constexpr int kClients = 40;
    {
        std::ofstream big(app_.Path("www/big.bin"), std::ios::binary);
        const std::string block(1 << 20, 'b');
        for (int i = 0; i < 64; ++i) big << block;
    }
    RunningProgram server;
    // The program raises its soft limit to the hard one: both are lowered.
    ASSERT_EQ(Start(server, {"/usr/bin/prlimit", "--nofile=80:80", "--"}), 0);
    ASSERT_TRUE(WaitUntilServing(server, app_.Port())) << server.Output();

    std::vector<int> clients;
    for (int i = 0; i < kClients; ++i) {
        const int fd = ConnectLocal(app_.Port(), 4096);
        ASSERT_GE(fd, 0);
        ASSERT_TRUE(SendAll(fd, "GET /big.bin HTTP/1.0\r\n\r\n"));
        clients.push_back(fd);
    }
    // The status line of every client the server took; those beyond the bound wait in the
    // backlog. Gathered until none came for a while (the limit only catches a hang).
    std::vector<std::string> got(kClients);
    int answered = 0;
    auto quietSince = std::chrono::steady_clock::now();
    while (std::chrono::steady_clock::now() - quietSince < std::chrono::seconds(3)) {
        bool moved = false;
        for (int i = 0; i < kClients; ++i) {
            if (got[i].find("\r\n") != std::string::npos) continue;
            char c;
            while (::recv(clients[i], &c, 1, MSG_DONTWAIT) == 1) {
                got[i] += c;
                if (c == '\n') {
                    ++answered;
                    moved = true;
                    break;
                }
            }
        }
        if (moved) quietSince = std::chrono::steady_clock::now();
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    EXPECT_GT(answered, 0);
    for (int i = 0; i < kClients; ++i) {
        if (got[i].empty()) continue;
        EXPECT_TRUE(got[i].rfind("HTTP/1.0 200 ", 0) == 0 || got[i].rfind("HTTP/1.0 503 ", 0) == 0)
            << i << ": " << got[i];
    }
    for (int fd : clients) {
        const linger reset{1, 0};
        ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &reset, sizeof reset);
        ::close(fd);
    }
    EXPECT_TRUE(server.WaitFor([&] { return HttpGet(app_.Port(), "/Wait.xsl").status == 200; }));
    server.Signal(SIGTERM);
    ASSERT_TRUE(server.WaitForExit()) << server.Output();
    EXPECT_EQ(server.ExitCode(), 0) << server.Output();
    const std::string log = app_.ReadFile("logs/server.log");
    EXPECT_EQ(log.find("Too many open files"), std::string::npos) << log;
}

// A log file that takes nothing (a pipe nobody reads, as a stalled disk would) cannot hold the
// stop: the server ends within seconds of SIGTERM, with status 0, and says on stderr how many
// of that log's lines were not written.
TEST_F(LumServerProgram, AStopSignalEndsTheServerWhileALogTakesNothing) {
    struct Case {
        const char* name;
        const char* path;        // the log, in the app folder
        const char* configLine;  // what names it there
    };
    const Case cases[] = {
        {"event log", "logs/server.log", ""},
        {"access log", "logs/access.log", "serverlog logs/access.log\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        app_.WriteConfig(c.configLine);
        fs::create_directories(app_.Path("logs"));
        const std::string log = app_.Path(c.path).string();
        fs::remove(log);
        ASSERT_EQ(::mkfifo(log.c_str(), 0600), 0);
        // The reader is there, so the server can open the log, but never reads.
        const int reader = ::open(log.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
        ASSERT_GE(reader, 0);
        ASSERT_GT(::fcntl(reader, F_SETPIPE_SZ, 4096), 0);

        RunningProgram server;
        StartServing(server);
        // A download refused for its path is logged in both logs with the whole path: one such
        // line is more than the pipe can ever take, so the writer is stuck in its write.
        const std::string target = "/image?attach=1&path=/" + std::string(6000, 'x') + ".jpg";
        for (int i = 0; i < 3; ++i) EXPECT_EQ(HttpGet(app_.Port(), target).status, 404);

        server.Signal(SIGTERM);
        ASSERT_TRUE(server.WaitForExit()) << server.Output();
        EXPECT_EQ(server.ExitCode(), 0) << server.Output();
        const std::string output = server.Output();
        const std::string said = std::string(c.path) + ": ";
        const size_t at = output.find(said);
        ASSERT_NE(at, std::string::npos) << output;
        const int unwritten = std::atoi(output.c_str() + at + said.size());
        EXPECT_GE(unwritten, 1) << output;
        EXPECT_NE(output.find(" line(s) not written", at), std::string::npos) << output;
        ::close(reader);
        fs::remove(log);
    }
}

}  // namespace
}  // namespace lum::test
