// The real LumServer answering "/image": a view fitted into the box, a download of the
// original, and a path outside the image folder refused with a warning in its event log.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "imagekit/image.h"
#include "tests/support/fixtures.h"
#include "tests/support/program_harness.h"

namespace lum::test {
namespace {

TEST(LumServerImages, ViewsDownloadsAndRefusals) {
    ASSERT_FALSE(BuiltProgram("LumServer").empty()) << "LumServer is not built";
    TempAppFolder app;
    app.WriteConfig("extensions    jpg\n");
    ASSERT_TRUE(fixtures::MakeFolders(app.Path("images/2024").string()));
    ASSERT_TRUE(fixtures::WriteJpeg(app.Path("images/2024/photo.jpg").string(), 400, 300));
    ASSERT_TRUE(fixtures::WriteJpeg(app.Path("outside.jpg").string(), 40, 30));
    RunningProgram server;
    ASSERT_NO_FATAL_FAILURE(StartServing(app, server));

    // The image folder as the catalogue links it (absolute) and as a path relative to the
    // server's own folder.
    for (const std::string& path :
         {app.Path("images/2024/photo.jpg").string(), std::string("images/2024/photo.jpg")}) {
        const GetReply view = HttpGet(app.Port(), "/image?path=" + path + "&x=500&y=100");
        ASSERT_EQ(view.status, 200) << path << "\n" << view.head;
        EXPECT_NE(view.head.find("Content-type: image/jpeg"), std::string::npos);
        image::Image picture;
        ASSERT_TRUE(picture.Decode(reinterpret_cast<const uint8_t*>(view.body.data()),
                                   view.body.size(), image::Format::Jpeg));
        EXPECT_EQ(picture.Width(), 133);
        EXPECT_EQ(picture.Height(), 100);
    }

    const GetReply download =
        HttpGet(app.Port(), "/image?attach=1&path=" + app.Path("images/2024/photo.jpg").string());
    EXPECT_EQ(download.status, 200);
    EXPECT_NE(download.head.find("Content-disposition: attachment; filename=\"photo.jpg\"; "
                                 "filename*=UTF-8''photo.jpg"),
              std::string::npos);
    EXPECT_EQ(download.body, app.ReadFile("images/2024/photo.jpg"));

    EXPECT_EQ(HttpGet(app.Port(), "/image?path=" + app.Path("outside.jpg").string()).status, 404);
    EXPECT_EQ(HttpGet(app.Port(), "/image?path=images/../outside.jpg&attach=1").status, 404);

    server.Signal(SIGTERM);
    ASSERT_TRUE(server.WaitForExit()) << server.Output();
    const std::string log = app.ReadFile("logs/server.log");
    EXPECT_NE(log.find("Image request refused, not a regular file inside the image folder: " +
                       app.Path("outside.jpg").string()),
              std::string::npos)
        << log;
}

// The resident memory of a running process, in bytes; 0 when it cannot be read.
long long ResidentBytes(pid_t pid) {
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(status, line)) {
        if (line.rfind("VmRSS:", 0) == 0) return std::atoll(line.c_str() + 6) * 1024;
    }
    return 0;
}

// A burst of views of a large photo from many clients at once takes hundreds of megabytes;
// once the server is idle it hands them back to the system within seconds.
TEST(LumServerImages, MemoryTakenByABurstOfViewsIsHandedBackWhenIdle) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
    GTEST_SKIP() << "a sanitizer's allocator keeps freed memory on purpose";
#endif
    ASSERT_FALSE(BuiltProgram("LumServer").empty()) << "LumServer is not built";
    TempAppFolder app;
    app.WriteConfig("extensions    jpg\n");
    ASSERT_TRUE(fixtures::MakeFolders(app.Path("images").string()));
    const std::string photo = app.Path("images/large.jpg").string();
    ASSERT_TRUE(fixtures::WriteJpeg(photo, 6000, 4000));
    RunningProgram server;
    ASSERT_NO_FATAL_FAILURE(StartServing(app, server));
    ASSERT_EQ(HttpGet(app.Port(), "/image?path=" + photo + "&x=100&y=100").status, 200);
    const long long before = ResidentBytes(server.Pid());
    ASSERT_GT(before, 0);

    // Decoded at half size, each view holds 18 MB of pixels and a resampled copy.
    constexpr int kClients = 12, kViewsEach = 4;
    std::atomic<int> answered{0};
    std::vector<std::thread> clients;
    for (int i = 0; i < kClients; ++i) {
        clients.emplace_back([&, i] {
            for (int v = 0; v < kViewsEach; ++v) {
                const std::string box = std::to_string(1600 + i) + "&y=" + std::to_string(1200 + v);
                const std::string target = "/image?path=" + photo + "&x=" + box;
                if (HttpGet(app.Port(), target, std::chrono::seconds(120)).status == 200)
                    ++answered;
            }
        });
    }
    for (std::thread& client : clients) client.join();
    // A view that found no room in the image memory within its wait is answered 503; most are
    // answered.
    EXPECT_GT(answered.load(), kClients * kViewsEach / 2);

    constexpr long long kAbove = 64ll << 20;
    long long now = 0;
    const bool handedBack = server.WaitFor([&] {
        now = ResidentBytes(server.Pid());
        return now > 0 && now <= before + kAbove;
    });
    EXPECT_TRUE(handedBack) << (now >> 20) << " MB resident, " << (before >> 20)
                            << " MB before the views";

    server.Signal(SIGTERM);
    ASSERT_TRUE(server.WaitForExit()) << server.Output();
    EXPECT_EQ(server.ExitCode(), 0) << server.Output();
}

}  // namespace
}  // namespace lum::test
