// The server's allocator settings hold while the image kit works: views one after another
// reuse the pages the last view faulted in, instead of mapping, faulting and zeroing fresh ones.
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "imagekit/budget.h"
#include "imagekit/image.h"
#include "server/server_shell.h"
#include "tests/support/fixtures.h"

namespace lum {
namespace {

constexpr int kWidth = 3000, kHeight = 2000;

// Runs in a process of its own, so the kit is first used after the server's settings, as in
// LumServer. Exit status 0 when the later views faulted in less than a tenth of one view's
// pixels, 1 when more, 2 when a view failed.
[[noreturn]] void ViewsOneAfterAnother(const std::string& photo) {
    SetServerAllocator();
    // Image work is held throughout, so the budget's hand-back once idle cannot fall in here.
    image::DecodeReservation held;
    if (held.Reserve(1, std::chrono::milliseconds(0)) != image::ReserveResult::Ok) std::exit(2);
    const auto view = [&] {
        image::Image picture;
        std::vector<uint8_t> out;
        if (!picture.Load(photo, image::Format::Jpeg) || picture.Width() != kWidth ||
            !picture.Resample(1000, 666) || !picture.Encode(image::Format::Jpeg, out))
            std::exit(2);
    };
    view();
    view();
    constexpr int kViews = 4;
    rusage before{}, after{};
    ::getrusage(RUSAGE_SELF, &before);
    for (int i = 0; i < kViews; ++i) view();
    ::getrusage(RUSAGE_SELF, &after);
    const long faults = (after.ru_minflt - before.ru_minflt) / kViews;
    const long pixelPages = long{kWidth} * kHeight * 3 / 4096;
    std::fprintf(stderr, "%ld minor page faults per view, %ld pages of pixels\n", faults,
                 pixelPages);
    // This process made its own copy of the photo (the test runs again in it).
    std::filesystem::remove(photo);
    std::exit(faults < pixelPages / 10 ? 0 : 1);
}

TEST(ServerAllocator, ImageWorkKeepsItAndViewsReuseTheirPages) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
    GTEST_SKIP() << "a sanitizer's allocator takes no settings";
#endif
    const std::filesystem::path photo = std::filesystem::temp_directory_path() /
                                        ("lum-allocator-" + std::to_string(::getpid()) + ".jpg");
    ASSERT_TRUE(fixtures::WriteJpeg(photo.string(), kWidth, kHeight));
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(ViewsOneAfterAnother(photo.string()), ::testing::ExitedWithCode(0), "");
    std::filesystem::remove(photo);
}

}  // namespace
}  // namespace lum
