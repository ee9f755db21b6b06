// The process-wide decode memory budget: reservations wait for room within their bound, one
// larger than the whole budget is refused at once, and decoders reserve what they will hold.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>

#include "imagekit/budget.h"
#include "imagekit/image.h"
#include "tests/imagekit/kit_helpers.h"
#include "tests/support/test_util.h"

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

// New work starts only where as much again is free, so work under way can grow; and when
// every holder waits for more, one gives up rather than all waiting out their bound.
TEST_F(Budget, WorkUnderWayGrowsBeforeNewWorkAndHoldersNeverWaitOnEachOther) {
    DecodeReservation first;
    ASSERT_EQ(first.Reserve(40 * kMiB, 0ms), ReserveResult::Ok);
    DecodeReservation fresh;
    EXPECT_EQ(fresh.Reserve(40 * kMiB, 0ms), ReserveResult::Busy);
    EXPECT_EQ(fresh.Reserve(30 * kMiB, 0ms), ReserveResult::Ok);
    // 70 of 100 held: each holder wants 40 more, with a wait far longer than the test.
    ReserveResult results[2] = {};
    DecodeReservation* holders[2] = {&first, &fresh};
    std::thread growers[2];
    for (int i = 0; i < 2; ++i)
        growers[i] = std::thread([&, i] {
            results[i] = holders[i]->Reserve(40 * kMiB, std::chrono::minutes(30));
            // The one that gave up ends its work, which lets the other go on.
            if (results[i] != ReserveResult::Ok) holders[i]->Release();
        });
    for (auto& t : growers) t.join();
    EXPECT_EQ((results[0] == ReserveResult::Ok) + (results[1] == ReserveResult::Ok), 1);
    EXPECT_EQ((results[0] == ReserveResult::Busy) + (results[1] == ReserveResult::Busy), 1);
    first.Release();
    fresh.Release();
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

    // The decoded image holds its pixels in the budget until it is cleared.
    EXPECT_EQ(DecodeMemoryInUse(), 250u * 250 * 3);
    image.Clear();
    EXPECT_EQ(DecodeMemoryInUse(), 0u);

    // No room within the wait: Busy, and nothing is held once the decode has failed.
    SetDecodeMemoryLimit(100 * kMiB);
    DecodeReservation other;
    ASSERT_EQ(other.Reserve(100 * kMiB - 4096, 0ms), ReserveResult::Ok);
    image.SetDecodeWait(20ms);
    EXPECT_FALSE(image.Decode(baseline.data(), baseline.size(), Format::Jpeg));
    EXPECT_EQ(image.LastFailure(), DecodeFailure::Busy);
    EXPECT_EQ(DecodeMemoryInUse(), 100 * kMiB - 4096);
    other.Release();
    EXPECT_EQ(DecodeMemoryInUse(), 0u);
    ASSERT_TRUE(image.Decode(baseline.data(), baseline.size(), Format::Jpeg));
    EXPECT_EQ(DecodeMemoryInUse(), image.ReservedBytes());
    image.Clear();

    // A damaged file is undecodable, not a budget matter.
    EXPECT_FALSE(image.Decode(baseline.data(), 40, Format::Jpeg));
    EXPECT_EQ(image.LastFailure(), DecodeFailure::Undecodable);
}

// A small valid image followed by a 600 MB tail (sparse: the test costs no disk), as a file
// that ends in junk or was padded on purpose looks.
bool WriteWithTail(const std::string& path, const test::Bytes& head) {
    if (!test::WriteAll(path, head)) return false;
    return ::truncate(path.c_str(), off_t{600} << 20) == 0;
}

TEST_F(Budget, LargeFilesAreNeverReadWholeBeforeTheBudgetIsAsked) {
    SetDecodeMemoryLimit(64 * kMiB);
    lum::test::ScopedTempDir dir{"lum-kit-tail-"};
    const Image picture = test::MakeImage(64, 48, [](int x, int y) {
        return Bgr{static_cast<uint8_t>(x * 4), static_cast<uint8_t>(y * 5), 90};
    });
    test::Bytes jpeg;
    ASSERT_TRUE(picture.Encode(Format::Jpeg, jpeg));
    const test::Bytes gif = test::MakeGif(64, 48, {{0, 0, 0}, {255, 255, 255}},
                                          test::Bytes(64 * 48, 1));
    const struct {
        const char* name;
        test::Bytes head;
        bool decodes;  // a JPEG is read from the file up to its end marker
    } cases[] = {
        {"tail.jpg", jpeg, true},
        {"tail.gif", gif, false},
        {"tail.bmp", test::MakeBmp24(picture), false},
    };
    for (const auto& c : cases) {
        const std::string path = dir.path().string() + "/" + c.name;
        ASSERT_TRUE(WriteWithTail(path, c.head)) << c.name;
        const bool measured = !test::MemoryFiguresDistorted() && test::ResetPeakRss();
        const long before = test::RssKib();
        ResetDecodeMemoryPeak();
        Image image;
        image.SetDecodeWait(0ms);
        EXPECT_EQ(image.Load(path, FormatForExtension(std::string(c.name).substr(5))), c.decodes)
            << c.name;
        if (c.decodes) {
            EXPECT_EQ(image.Width(), 64) << c.name;
        } else {
            // Formats decoded from memory have their file's bytes reserved before the read.
            EXPECT_EQ(image.LastFailure(), DecodeFailure::TooLarge) << c.name;
        }
        EXPECT_LT(DecodeMemoryPeak(), 1 * kMiB) << c.name;
        if (measured) {
            const long grown = test::PeakRssKib() - before;
            EXPECT_LT(grown, 32L * 1024) << c.name << ": the peak grew by " << grown << " KiB";
        }
        ::unlink(path.c_str());
    }
}

// Every step of a view keeps what it holds in the budget: the decoded pixels, a resampled or
// turned copy while it is made, the encoded output as it grows, and the caller's copy of it.
TEST_F(Budget, AnImageHoldsItsPixelsAndOutputInTheBudgetUntilCleared) {
    const test::Bytes baseline = test::GradientJpeg(1200, 800);
    const uint64_t pixels = 1200u * 800 * 3;
    ResetDecodeMemoryPeak();
    Image image;
    ASSERT_TRUE(image.Decode(baseline.data(), baseline.size(), Format::Jpeg));
    EXPECT_EQ(DecodeMemoryInUse(), pixels);

    // A turn holds both copies while it is made, then only the new one.
    ASSERT_TRUE(image.RotateRight());
    EXPECT_GE(DecodeMemoryPeak(), 2 * pixels);
    EXPECT_EQ(DecodeMemoryInUse(), pixels);
    ASSERT_TRUE(image.Resample(400, 600));
    EXPECT_EQ(DecodeMemoryInUse(), 400u * 600 * 3);

    test::Bytes out;
    ASSERT_TRUE(image.Encode(Format::Jpeg, out));
    EXPECT_GE(DecodeMemoryInUse(), 400u * 600 * 3 + out.size());
    image.ClearKeepingReservation(out.size());
    EXPECT_FALSE(image.Valid());
    EXPECT_EQ(DecodeMemoryInUse(), out.size());
    image.Clear();
    EXPECT_EQ(DecodeMemoryInUse(), 0u);

    // A step that would pass the whole budget is refused and leaves the image as it was.
    SetDecodeMemoryLimit(4 * kMiB);
    ASSERT_TRUE(image.Decode(baseline.data(), baseline.size(), Format::Jpeg));
    EXPECT_FALSE(image.RotateLeft());
    EXPECT_EQ(image.LastFailure(), DecodeFailure::TooLarge);
    EXPECT_EQ(image.Width(), 1200);
    EXPECT_EQ(DecodeMemoryInUse(), pixels);

    // A move takes the reservation along; a copy holds none of its own.
    Image moved = std::move(image);
    EXPECT_EQ(moved.ReservedBytes(), pixels);
    const Image copy = moved;
    EXPECT_EQ(copy.ReservedBytes(), 0u);
    moved.Clear();
    EXPECT_EQ(DecodeMemoryInUse(), 0u);
}

}  // namespace
}  // namespace lum::image
