// Tests of the access-log line and its zone.
#include "server/access_log.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <algorithm>
#include <ctime>
#include <string>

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

}  // namespace
}  // namespace lum
