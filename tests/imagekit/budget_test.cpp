// The process-wide decode memory budget: reservations wait for room within their bound, one
// larger than the whole budget is refused at once, and decoders reserve what they will hold.
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "imagekit/budget.h"
#include "imagekit/image.h"
#include "tests/imagekit/kit_helpers.h"

namespace lum::image {
namespace {

using namespace std::chrono_literals;
constexpr uint64_t kMiB = 1 << 20;

class Budget : public ::testing::Test {
protected:
    void SetUp() override { SetDecodeMemoryLimit(100 * kMiB); }
    void TearDown() override { SetDecodeMemoryLimit(kDefaultDecodeMemory); }
};

TEST_F(Budget, ReservationsWaitForRoomAndOversizeIsRefusedAtOnce) {
    DecodeReservation first;
    ASSERT_EQ(first.Reserve(60 * kMiB, 0ms), ReserveResult::Ok);
    EXPECT_EQ(DecodeMemoryInUse(), 60 * kMiB);

    DecodeReservation second;
    EXPECT_EQ(second.Reserve(60 * kMiB, 30ms), ReserveResult::Busy);
    EXPECT_EQ(second.Held(), 0u);
    // Larger than the whole budget: refused without waiting, whatever is free.
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(second.Reserve(101 * kMiB, 10s), ReserveResult::TooLarge);
    EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);

    // Room that comes back wakes the waiter.
    std::thread release([&] {
        std::this_thread::sleep_for(50ms);
        first.Release();
    });
    EXPECT_EQ(second.Reserve(60 * kMiB, 10s), ReserveResult::Ok);
    release.join();
    EXPECT_EQ(DecodeMemoryInUse(), 60 * kMiB);
    second.Release();
    EXPECT_EQ(DecodeMemoryInUse(), 0u);
}

TEST_F(Budget, DecodersReserveWhatTheyHoldAndSayWhyTheyFail) {
    // A 2000 x 2000 progressive JPEG holds every block's coefficients: about 12 MB with
    // half-resolution chroma, more than a 10 MiB budget, though its pixels at 1/8 are tiny.
    SetDecodeMemoryLimit(10 * kMiB);
    const test::Bytes progressive = test::ProgressiveJpeg(2000, 2000);
    Image image;
    image.SetJpegDecodeSize(200, 200);
    EXPECT_FALSE(image.Decode(progressive.data(), progressive.size(), Format::Jpeg));
    EXPECT_EQ(image.LastFailure(), DecodeFailure::TooLarge);
    // The same size as a baseline file needs only its rows: it decodes.
    const test::Bytes baseline = test::GradientJpeg(2000, 2000);
    ASSERT_TRUE(image.Decode(baseline.data(), baseline.size(), Format::Jpeg));
    EXPECT_EQ(image.LastFailure(), DecodeFailure::None);
    EXPECT_EQ(image.Width(), 250);

    // No room within the wait: Busy, and nothing is held once the decode has ended.
    SetDecodeMemoryLimit(100 * kMiB);
    DecodeReservation other;
    ASSERT_EQ(other.Reserve(100 * kMiB - 4096, 0ms), ReserveResult::Ok);
    image.SetDecodeWait(20ms);
    EXPECT_FALSE(image.Decode(baseline.data(), baseline.size(), Format::Jpeg));
    EXPECT_EQ(image.LastFailure(), DecodeFailure::Busy);
    other.Release();
    EXPECT_EQ(DecodeMemoryInUse(), 0u);
    ASSERT_TRUE(image.Decode(baseline.data(), baseline.size(), Format::Jpeg));
    EXPECT_EQ(DecodeMemoryInUse(), 0u);

    // A damaged file is undecodable, not a budget matter.
    EXPECT_FALSE(image.Decode(baseline.data(), 40, Format::Jpeg));
    EXPECT_EQ(image.LastFailure(), DecodeFailure::Undecodable);
}

}  // namespace
}  // namespace lum::image
