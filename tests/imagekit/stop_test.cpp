// The stop check: decoding, resampling, turning and encoding ask it between rows and give up
// at once when it answers true; a wait for memory gives up too.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <string>

#include "imagekit/budget.h"
#include "imagekit/image.h"
#include "tests/imagekit/kit_helpers.h"
#include "tests/support/test_util.h"

namespace lum::image {
namespace {

using namespace std::chrono_literals;

// A stop check that answers true from its nth question on, counting every question.
struct CountingStop {
    int stopAt;
    std::atomic<int> asked{0};
    StopCheck Check() {
        return [this] { return ++asked >= stopAt; };
    }
};

constexpr int kSide = 1600;
constexpr int kStopAt = 20;

TEST(Stop, EveryStepGivesUpBetweenRowsWhenTheStopIsAsked) {
    const test::Bytes jpeg = test::GradientJpeg(kSide, kSide);
    const test::Bytes grey = test::GreyJpeg(kSide, kSide);
    lum::test::ScopedTempDir dir{"lum-kit-stop-"};
    const std::string tiff = dir.path().string() + "/big.tif";
    ASSERT_TRUE(test::WriteTiffFile(tiff, kSide, kSide, {}, [](int y, uint8_t* row) {
        for (int x = 0; x < kSide * 3; ++x) row[x] = static_cast<uint8_t>(x + y);
    }));
    const Image picture = test::MakeImage(kSide, kSide, [](int x, int y) {
        return Bgr{static_cast<uint8_t>(x), static_cast<uint8_t>(y), 7};
    });

    const struct {
        const char* step;
        // Runs the step on image; true when it succeeded.
        std::function<bool(Image&)> run;
    } steps[] = {
        {"jpeg decode",
         [&](Image& i) { return i.Decode(jpeg.data(), jpeg.size(), Format::Jpeg); }},
        {"jpeg decode through the profile stage",
         [&](Image& i) {
             const test::Bytes tagged = test::WithIccMarkers(grey, {test::GreyProfileBytes(1.8)},
                                                             {1}, 1);
             i.SetConvertToSrgb(true);
             return i.Decode(tagged.data(), tagged.size(), Format::Jpeg);
         }},
        {"tiff load", [&](Image& i) { return i.Load(tiff, Format::Tiff); }},
        {"resample down", [](Image& i) { return i.Resample(kSide / 3, kSide / 3); }},
        {"resample up", [](Image& i) { return i.Resample(kSide * 2, kSide + 1); }},
        {"box shrink", [](Image& i) { return i.BoxShrink(kSide / 4, kSide / 4); }},
        {"quarter turn", [](Image& i) { return i.RotateLeft(); }},
        {"mirror", [](Image& i) { return i.Orient(2); }},
        {"jpeg encode",
         [](Image& i) {
             test::Bytes out;
             const bool ok = i.Encode(Format::Jpeg, out);
             EXPECT_TRUE(out.empty());
             return ok;
         }},
    };
    for (const auto& s : steps) {
        Image image = picture;
        CountingStop stop{kStopAt};
        image.SetStopCheck(stop.Check());
        EXPECT_FALSE(s.run(image)) << s.step;
        EXPECT_EQ(image.LastFailure(), DecodeFailure::Stopped) << s.step;
        // Given up at the first question answered true: nothing was asked after it.
        EXPECT_EQ(stop.asked.load(), kStopAt) << s.step;
        // An operation leaves the image as it was; a decode leaves none.
        if (image.Valid()) {
            EXPECT_EQ(image.Width(), kSide) << s.step;
            EXPECT_EQ(test::PixelAt(image, 5, 9).g, 9) << s.step;
        }
        image.Clear();
        EXPECT_EQ(DecodeMemoryInUse(), 0u) << s.step;
    }

    // Without a stop every step runs to its end.
    Image image = picture;
    CountingStop never{1 << 30};
    image.SetStopCheck(never.Check());
    EXPECT_TRUE(image.Resample(kSide / 3, kSide / 3));
    EXPECT_GT(never.asked.load(), kSide / 3 - 1);
}

TEST(Stop, AWaitForMemoryGivesUpWhenTheStopIsAsked) {
    const test::Bytes jpeg = test::GradientJpeg(200, 200);
    SetDecodeMemoryLimit(8 << 20);
    DecodeReservation everything;
    ASSERT_EQ(everything.Reserve(8 << 20, 0ms), ReserveResult::Ok);
    Image image;
    // A wait far longer than the test: only the stop can end it.
    image.SetDecodeWait(std::chrono::minutes(30));
    CountingStop stop{3};
    image.SetStopCheck(stop.Check());
    EXPECT_FALSE(image.Decode(jpeg.data(), jpeg.size(), Format::Jpeg));
    EXPECT_EQ(image.LastFailure(), DecodeFailure::Stopped);
    EXPECT_EQ(DecodeMemoryInUse(), uint64_t{8} << 20);
    everything.Release();
    SetDecodeMemoryLimit(kDefaultDecodeMemory);
}

}  // namespace
}  // namespace lum::image
