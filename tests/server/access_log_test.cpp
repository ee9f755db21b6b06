// Tests of the access-log line and its zone.
#include "server/access_log.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <ctime>
#include <string>

namespace lum {
namespace {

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

}  // namespace
}  // namespace lum
