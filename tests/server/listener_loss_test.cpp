// A web server whose listener cannot run must not stay up looking healthy while it takes no
// connection: the program ends with a fatal line.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/resource.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <thread>

#include "core/config.h"
#include "core/event_log.h"
#include "core/log.h"
#include "platform/file.h"
#include "server/engine.h"
#include "tests/support/test_util.h"

namespace lum {
namespace {

// Lowers the descriptor limit so that exactly free more descriptors can be opened.
bool LeaveFreeDescriptors(int free) {
    int seen = 0;
    for (int fd = 0; fd < 65536; ++fd) {
        if (::fcntl(fd, F_GETFD) >= 0) continue;
        if (++seen == free) {
            const rlimit limit{static_cast<rlim_t>(fd + 1), static_cast<rlim_t>(fd + 1)};
            return ::setrlimit(RLIMIT_NOFILE, &limit) == 0;
        }
    }
    return false;
}

// The listening socket and the wake pipe take the last three descriptors, so the listener's
// event set cannot be made.
void StartWithoutRoomForTheListener(const std::filesystem::path& www) {
    ServerConfig = tagHSSERVERCONFIG{};
    ServerConfig.port = 0;
    ServerConfig.host = "testhost";
    RulesByDir.clear();
    auto& root = RulesByDir["/"];
    root.dir = "/";
    root.pathName = www.string();
    if (!LeaveFreeDescriptors(3)) std::exit(98);
    if (StartWebServer() != 0) std::exit(99);
    // The fatal end comes at once; this only bounds a server that keeps running without it.
    std::this_thread::sleep_for(std::chrono::seconds(60));
}

TEST(ListenerLossTest, AListenerThatCannotRunEndsTheProgram) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
    // Their runtimes need descriptors of their own to check memory: without any left they
    // report faults that are not there.
    GTEST_SKIP() << "no descriptor can be left free for a sanitizer's runtime here";
#endif
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // Any folder that exists will do: the server never gets to serve from it.
    EXPECT_EXIT(StartWithoutRoomForTheListener(std::filesystem::temp_directory_path()),
                ::testing::ExitedWithCode(3), "Listener Event Set.*Listener Ended");
}

// The lines go to an event log written by a thread of its own, as in LumServer.
class BackgroundLog : public LogReceiver {
public:
    explicit BackgroundLog(const std::string& folder) {
        if (!log_.Open(folder + "/server.log", folder + "/server.lock")) std::exit(97);
        log_.WriteInBackground();
    }
    void OnLogMessage(int kind, const std::string& text) override { log_.Write(kind, text); }
    void ShowFatalNotice(const std::string&) override {}

private:
    EventLog log_{EventLog::Program::Server};
};

// The program ends at once after its fatal lines, taking the queue with it unless they were
// written first.
TEST(ListenerLossTest, TheFatalLinesReachTheEventLogBeforeTheEnd) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
    GTEST_SKIP() << "no descriptor can be left free for a sanitizer's runtime here";
#endif
    // The child must write where this process reads: forked, not started afresh.
    GTEST_FLAG_SET(death_test_style, "fast");
    test::ScopedTempDir folder("lum-listener-log-");
    const std::string logs = folder.path().string();
    EXPECT_EXIT(
        {
            static BackgroundLog receiver(logs);
            SetMainDialog(&receiver);
            StartWithoutRoomForTheListener(std::filesystem::temp_directory_path());
        },
        ::testing::ExitedWithCode(3), "");
    std::string log;
    ASSERT_EQ(ReadWholeFile(logs + "/server.log", log), 0);
    EXPECT_NE(log.find("** FATAL ERROR: WebServer Listener Ended: Exiting"), std::string::npos)
        << log;
}

}  // namespace
}  // namespace lum
