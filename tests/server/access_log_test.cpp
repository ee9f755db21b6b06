// Tests of the access-log line and its zone, and of the logger's bounded buffer.
#include "server/access_log.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <ctime>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "core/log.h"
#include "platform/file.h"
#include "tests/support/small_mount.h"
#include "tests/support/test_util.h"

namespace lum {
namespace {

using namespace std::string_literals;

class ScopedTimeZone {
public:
    explicit ScopedTimeZone(const char* tz) {
        if (const char* old = ::getenv("TZ")) old_ = old, had_ = true;
        ::setenv("TZ", tz, 1);
        ::tzset();
    }
    ~ScopedTimeZone() {
        if (had_)
            ::setenv("TZ", old_.c_str(), 1);
        else
            ::unsetenv("TZ");
        ::tzset();
    }

private:
    std::string old_;
    bool had_ = false;
};

TEST(AccessLogTest, ZoneText) {
    EXPECT_EQ(FormatZone(0), "+0000");
    EXPECT_EQ(FormatZone(2 * 3600), "+0200");
    EXPECT_EQ(FormatZone(-8 * 3600), "-0800");
    EXPECT_EQ(FormatZone(5 * 3600 + 30 * 60), "+0530");
    EXPECT_EQ(FormatZone(-(3 * 3600 + 30 * 60)), "-0330");
}

TEST(AccessLogTest, LineInLocalTimeWithItsOffset) {
    ScopedTimeZone tz("<+0530>-5:30");
    tagHSCONNECTION c;
    c.remoteHost = "localhost";
    c.user = "ann";
    c.requestLine = "GET /a.html HTTP/1.0";
    c.statusCode = 200;
    c.bytesSent = 5000000000;
    c.referer = "http://x/";
    c.userAgent = "wget";
    // 2000-02-29 23:00:00 UTC is 1 March 04:30 at +05:30.
    EXPECT_EQ(FormatAccessLogLine(c, 951865200),
              "localhost - ann - [01/Mar/2000:04:30:00 +0530] \"GET /a.html HTTP/1.0\" 200 "
              "5000000000 \"http://x/\" \"wget\"\n");

    tagHSCONNECTION empty;
    empty.remoteHost = "127.0.0.1";
    EXPECT_EQ(FormatAccessLogLine(empty, 951865200),
              "127.0.0.1 -  - [01/Mar/2000:04:30:00 +0530] \"\" 0 0 \"\" \"\"\n");
}

TEST(AccessLogTest, QuotedFieldsCannotDriveATerminalOrForgeFields) {
    ScopedTimeZone tz("UTC0");
    const struct {
        std::string agent;
        std::string logged;
    } cases[] = {
        {"evil\033]0;owned\a\" \"forged", "evil\\x1B]0;owned\\x07\\x22 \\x22forged"},
        {"a\nfake - - [01/Jan/2000:00:00:00 +0000] \"GET / HTTP/1.0\" 200 0",
         "a\\x0Afake - - [01/Jan/2000:00:00:00 +0000] \\x22GET / HTTP/1.0\\x22 200 0"},
        {"back\\slash\\x41", "back\\x5Cslash\\x5Cx41"},
        {"cr\rdel\x7f" "nul"s, "cr\\x0Ddel\\x7Fnul"},
        {"nul\0end"s, "nul\\x00end"},
        {"tab\tcaf\xc3\xa9 <ok> 'q'", "tab\\x09caf\xc3\xa9 <ok> 'q'"},
    };
    for (const auto& k : cases) {
        tagHSCONNECTION c;
        c.remoteHost = "h";
        c.requestLine = "GET /" + k.agent;
        c.referer = k.agent;
        c.userAgent = k.agent;
        c.statusCode = 400;
        const std::string line = FormatAccessLogLine(c, 0);
        EXPECT_EQ(line, "h -  - [01/Jan/1970:00:00:00 +0000] \"GET /" + k.logged + "\" 400 0 \"" +
                            k.logged + "\" \"" + k.logged + "\"\n");
        // One line, and exactly the six quotes of its three quoted fields.
        EXPECT_EQ(line.find('\n'), line.size() - 1);
        EXPECT_EQ(std::count(line.begin(), line.end(), '"'), 6);
    }
}

// A log file that takes nothing (a stalled disk; here a pipe nobody reads yet) must not let
// the queued lines grow without bound: the lines beyond the bound are dropped whole, counted
// and reported, and every line that is kept arrives whole.
TEST(AccessLogTest, AStalledFileDropsLinesBeyondTheBoundAndCountsThem) {
    test::LogCapture log;
    SetMainDialog(&log);
    test::ScopedTempDir dir("lum-accesslog-");
    const std::string path = (dir.path() / "access.log").string();
    ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0);
    const int reader = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    ASSERT_GE(reader, 0);
    AccessLog accessLog;
    ASSERT_TRUE(accessLog.Open(path));
    accessLog.Start();

    const std::string line = std::string(99, 'l') + "\n";
    // Four times the bound: at most the bound waits, one batch is in the logger's hands and the
    // pipe holds a little; the rest cannot be kept.
    const size_t lines = 4 * kAccessLogBacklogBytes / line.size();
    for (size_t i = 0; i < lines; ++i) accessLog.Append(line);

    test::PipeDrain drain(reader);
    accessLog.Stop();
    drain.Join();
    const std::string& written = drain.bytes;
    ::close(reader);
    SetMainDialog(nullptr);

    uint64_t dropped = 0;
    int warnings = 0;
    const std::string countPrefix = "Access Log Lines Dropped: ";
    for (const auto& [kind, text] : log.messages) {
        if (text == "Access Log Falling Behind: Lines Dropped") ++warnings;
        if (text.rfind(countPrefix, 0) == 0)
            dropped += std::stoull(text.substr(countPrefix.size()));
    }
    EXPECT_EQ(warnings, 1);
    EXPECT_GT(dropped, 0u);
    ASSERT_EQ(written.size() % line.size(), 0u);
    const size_t kept = written.size() / line.size();
    EXPECT_EQ(kept + dropped, lines);
    EXPECT_EQ(written.find_first_not_of("l\n"), std::string::npos);
    EXPECT_LE(written.size(), 2 * kAccessLogBacklogBytes + (1 << 20));
}

// A disk that fills cuts a write short inside a line. The part written is taken back, so the
// first line written once there is room again starts a line of its own; every line the file
// did not take is counted in the event log once it takes lines again.
TEST(AccessLogTest, AFullDiskLeavesNoTornLineAndTheLostLinesAreCounted) {
    test::ScopedTempDir dir("lum-accesslog-full-");
    test::SmallMount disk((dir.path() / "disk").string(), "256k");
    if (!disk.Mounted()) GTEST_SKIP() << "mounting a small file system needs root";
    test::LogCapture log;
    SetMainDialog(&log);
    const std::string path = (dir.path() / "disk" / "access.log").string();
    AccessLog accessLog;
    ASSERT_TRUE(accessLog.Open(path));

    // One line first, so the file has a block it can still grow in once the disk is full:
    // that block takes part of the next write and the rest is refused.
    const auto line = [](char c, size_t length) { return std::string(length - 1, c) + "\n"; };
    accessLog.Start();
    accessLog.Append(line('a', 100));
    accessLog.Flush();
    const std::string filler = (dir.path() / "disk" / "filler").string();
    ASSERT_TRUE(test::FillDisk(filler));
    constexpr int kLost = 20;
    for (int i = 0; i < kLost; ++i) accessLog.Append(line('b', 1000));
    accessLog.Flush();
    std::filesystem::remove(filler);
    accessLog.Append(line('c', 100));
    accessLog.Stop();
    SetMainDialog(nullptr);

    std::string written;
    ASSERT_EQ(ReadWholeFile(path, written), 0);
    // Whole lines only: a's, then the b's the block took, then c's.
    size_t bLines = 0;
    size_t at = 0;
    std::vector<std::string> lines;
    while (at < written.size()) {
        const size_t end = written.find('\n', at);
        ASSERT_NE(end, std::string::npos) << written.substr(at);
        lines.push_back(written.substr(at, end + 1 - at));
        at = end + 1;
    }
    ASSERT_GE(lines.size(), 2u) << written;
    EXPECT_EQ(lines.front(), line('a', 100));
    EXPECT_EQ(lines.back(), line('c', 100));
    for (size_t i = 1; i + 1 < lines.size(); ++i) {
        EXPECT_EQ(lines[i], line('b', 1000)) << i;
        ++bLines;
    }
    uint64_t counted = 0;
    const std::string countPrefix = "Access Log Lines Dropped: ";
    for (const auto& [kind, text] : log.messages) {
        if (text.rfind(countPrefix, 0) == 0) {
            EXPECT_EQ(kind, LogWarning);
            counted += std::stoull(text.substr(countPrefix.size()));
        }
    }
    EXPECT_LT(bLines, static_cast<size_t>(kLost));
    EXPECT_EQ(counted, kLost - bLines);
}

}  // namespace
}  // namespace lum
