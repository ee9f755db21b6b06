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
#include "server/engine.h"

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

}  // namespace
}  // namespace lum
