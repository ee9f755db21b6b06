// The transaction log append: the folder is made, lines are whole and in order, a writer
// holding the lock makes the append wait and then fail within its bound.
#include "core/tx_log.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/test_util.h"

namespace lum {
namespace {

using namespace std::chrono_literals;

TEST(TxLogTest, AppendsWholeLinesAndMakesTheFolder) {
    // The one-argument AppendTxLog writes logs/tx.log relative to the current folder and makes
    // logs/. Changing into the temporary folder keeps that file there.
    test::ScopedTempDir folder("lum-txlog-");
    test::ScopedChdir here(folder.path());
    // 0 means success. The later tests show a nonzero error number on failure, and EWOULDBLOCK
    // when the lock wait runs out.
    ASSERT_EQ(AppendTxLog("/p/a.jpg|T|K|1|c|s|y|.|0|\n"), 0);
    ASSERT_EQ(AppendTxLog("/p/b.jpg|.|.|.|.|.|.|.|-1|\n"), 0);
    // Both lines appear in call order, byte for byte, with nothing added between them.
    EXPECT_EQ(test::ReadFileBytes(folder.path() / "logs" / "tx.log"),
              "/p/a.jpg|T|K|1|c|s|y|.|0|\n/p/b.jpg|.|.|.|.|.|.|.|-1|\n");
}

TEST(TxLogTest, ParallelAppendsNeverInterleave) {
    test::ScopedTempDir folder("lum-txlog-");
    const std::string path = (folder.path() / "tx.log").string();
    // Eight threads each write 200 lines of 3002 bytes: 3000 letters plus "|\n".
    constexpr int kThreads = 8, kLines = 200;
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
            // Long lines, so a torn write would show.
            const std::string line = std::string(3000, static_cast<char>('a' + t)) + "|\n";
            // A failed ASSERT inside a thread only leaves that lambda, but it still marks the test
            // as failed.
            for (int i = 0; i < kLines; ++i) ASSERT_EQ(AppendTxLog(line, path), 0);
        });
    }
    for (std::thread& thread : threads) thread.join();
    const std::string log = test::ReadFileBytes(path);
    // The total of 8 × 200 × 3002 = 4,803,200 bytes shows that no line was lost or written twice.
    ASSERT_EQ(log.size(), static_cast<size_t>(kThreads * kLines * 3002));
    for (size_t at = 0; at < log.size(); at += 3002) {
        // Each 3002-byte record must be one letter repeated 3000 times. A different byte earlier
        // means another thread's bytes landed inside the line.
        ASSERT_EQ(log.find_first_not_of(log[at], at), at + 3000) << "torn line at " << at;
        ASSERT_EQ(log.substr(at + 3000, 2), "|\n");
    }
}

TEST(TxLogTest, EachAppendGivesTheOffsetJustAfterItsLine) {
    test::ScopedTempDir folder("lum-txlog-");
    const std::string path = (folder.path() / "tx.log").string();
    constexpr int kThreads = 8, kLines = 50;
    // One vector per thread, written only by that thread, so the offsets need no lock.
    std::vector<std::vector<long long>> ends(kThreads);
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
            // Line lengths differ per thread (100+t letters), so the bytes before an offset show
            // whose line it was.
            const std::string line = std::string(100 + t, static_cast<char>('a' + t)) + "|\n";
            for (int i = 0; i < kLines; ++i) {
                // end starts at -1, so a call that leaves it unset fails the range checks below.
                long long end = -1;
                ASSERT_EQ(AppendTxLog(line, path, kTxLogLockWait, &end), 0);
                ends[t].push_back(end);
            }
        });
    }
    for (std::thread& thread : threads) thread.join();
    const std::string log = test::ReadFileBytes(path);
    for (int t = 0; t < kThreads; ++t) {
        for (long long end : ends[t]) {
            // The bytes before end are this thread's whole line.
            const size_t size = static_cast<size_t>(100 + t + 2);
            // end must cover at least one line and stay within the file. For thread 3 (105-byte
            // lines), an end of 1000 needs bytes 895 to 999 to be 103 'd's and then "|\n".
            ASSERT_GE(end, static_cast<long long>(size));
            ASSERT_LE(end, static_cast<long long>(log.size()));
            EXPECT_EQ(log.substr(static_cast<size_t>(end) - size, size),
                      std::string(100 + t, static_cast<char>('a' + t)) + "|\n");
        }
    }
}

TEST(TxLogTest, TheLineEndingAtAnOffsetNamesItsImage) {
    test::ScopedTempDir folder("lum-txlog-");
    const std::string path = (folder.path() / "tx.log").string();
    const std::string first = "/photos/a b.jpg|Title|.|\n";
    const std::string second = "/photos/c.jpg|x|\n";
    const std::string third = "no bar at all\n";
    for (const std::string& line : {first, second, third}) ASSERT_EQ(AppendTxLog(line, path), 0);
    const long long size = static_cast<long long>(first.size() + second.size() + third.size());
    struct Case {
        long long end;
        const char* image;  // nullptr: no line ends there
    };
    const long long one = static_cast<long long>(first.size());
    const long long two = one + static_cast<long long>(second.size());
    // TxLogLinePath returns true, with the text before the first '|', only when a whole line ends
    // exactly at the offset. Offsets inside or past a line, zero, negative, and a line with no bar
    // give false.
    const Case cases[] = {
        {one, "/photos/a b.jpg"}, {two, "/photos/c.jpg"}, {size, nullptr},  // no path column
        {one - 1, nullptr},        {two + 3, nullptr},       {size + 10, nullptr},
        {0, nullptr},              {-5, nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.end);
        // image starts as "kept". Its value is compared only in the cases that succeed.
        std::string image = "kept";
        EXPECT_EQ(TxLogLinePath(c.end, image, path), c.image != nullptr);
        if (c.image != nullptr) {
            EXPECT_EQ(image, c.image);
        }
    }
    std::string image;
    // A log file that does not exist also gives false.
    EXPECT_FALSE(TxLogLinePath(one, image, (folder.path() / "missing.log").string()));
}

TEST(TxLogTest, WaitsForAnotherWriterWithinItsBound) {
    test::ScopedTempDir folder("lum-txlog-");
    const std::string path = (folder.path() / "tx.log").string();
    // A separate descriptor takes the exclusive flock that the appends below must wait on.
    const int holder = ::open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
    ASSERT_GE(holder, 0);
    ASSERT_EQ(::flock(holder, LOCK_EX), 0);

    // Held throughout: the append gives up after its bound and writes nothing.
    EXPECT_EQ(AppendTxLog("lost|\n", path, 200ms), EWOULDBLOCK);
    // After the timeout nothing reaches the file, not even part of the line.
    EXPECT_EQ(test::ReadFileBytes(path), "");

    // Released meanwhile: the append waits and then writes.
    std::thread release([&] {
        // 100ms is well inside the 10s bound, so the append must succeed once the lock is
        // released.
        std::this_thread::sleep_for(100ms);
        ::flock(holder, LOCK_UN);
    });
    EXPECT_EQ(AppendTxLog("kept|\n", path, 10s), 0);
    release.join();
    ::close(holder);
    EXPECT_EQ(test::ReadFileBytes(path), "kept|\n");
}

TEST(TxLogTest, UnwritableLogIsAnError) {
    test::ScopedTempDir folder("lum-txlog-");
    // A folder in the log's place cannot be opened for writing.
    const std::string path = (folder.path() / "tx.log").string();
    // A folder now sits where the log file would go.
    std::filesystem::create_directory(path);
    EXPECT_NE(AppendTxLog("x|\n", path), 0);
    // A path under two folders that do not exist also gives a nonzero result.
    EXPECT_NE(AppendTxLog("x|\n", (folder.path() / "missing" / "deeper" / "tx.log").string()), 0);
}

TEST(TxLogTest, ErrorText) {
    // The exact text, line break included, is checked, and it names the relative log path.
    EXPECT_EQ(TxLogErrorText(),
              "Error Opening Tx Log: logs/tx.log\nAnother instance of this program is already "
              "running?");
}

}  // namespace
}  // namespace lum
