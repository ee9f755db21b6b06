// The event-log line format, byte for byte, and the single-instance guard.
#include "core/event_log.h"

#include <gtest/gtest.h>

#include <clocale>
#include <ctime>
#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "core/log.h"
#include "tests/support/test_util.h"

namespace lum {
namespace {

// TZ is set to Central European rules so kWhen formats the same on every machine. tzset makes the
// C time functions see the change. TearDown restores the old value, or unsets TZ if it was absent.
class EventLogTest : public ::testing::Test {
protected:
    void SetUp() override {
        const char* tz = std::getenv("TZ");
        oldTz_ = tz ? tz : "";
        // Kept apart from oldTz_ because an unset TZ and an empty one are not the same.
        hadTz_ = tz != nullptr;
        ::setenv("TZ", "CET-1CEST,M3.5.0,M10.5.0/3", 1);
        ::tzset();
    }
    void TearDown() override {
        if (hadTz_) ::setenv("TZ", oldTz_.c_str(), 1);
        else ::unsetenv("TZ");
        ::tzset();
    }
    std::string Path(const char* name) const { return (dir_.path() / name).string(); }

    test::ScopedTempDir dir_{"lum-eventlog-"};
    std::string oldTz_;
    bool hadTz_ = false;
};

// 2010-03-02 13:05:09 UTC is 14:05:09 in Central Europe (standard time).
constexpr std::time_t kWhen = 1267535109;

// FormatLine pads each label so the texts start in one column. LogError and LogFatal share the
// FATAL ERROR label, an unknown kind such as 7 gets none, and an embedded newline passes through.
// toAudit starts true each time, so the check shows these kinds clear it.
TEST_F(EventLogTest, LinesByKind) {
    struct Case {
        int kind;
        const char* text;
        const char* line;
    } cases[] = {
        {LogStatus, "Scan Started.", "14:05:09 Tue, Mar 02, 2010 ** Status:      Scan Started.\r\n"},
        {LogWarning, "w", "14:05:09 Tue, Mar 02, 2010 ** Warning:     w\r\n"},
        {LogError, "e", "14:05:09 Tue, Mar 02, 2010 ** FATAL ERROR: e\r\n"},
        {LogFatal, "a\nb", "14:05:09 Tue, Mar 02, 2010 ** FATAL ERROR: a\nb\r\n"},
        {7, "odd", "14:05:09 Tue, Mar 02, 2010 odd\r\n"},
        {LogStatus, "", "14:05:09 Tue, Mar 02, 2010 ** Status:      \r\n"},
    };
    EventLog log(EventLog::Program::Cataloguer);
    for (const Case& c : cases) {
        bool toAudit = true;
        EXPECT_EQ(log.FormatLine(c.kind, c.text, kWhen, toAudit), c.line) << c.text;
        EXPECT_FALSE(toAudit);
    }
}

TEST_F(EventLogTest, EnglishNamesWhateverTheLocale) {
    const char* saved = std::setlocale(LC_ALL, nullptr);
    // Copied at once, because the returned text may be overwritten by the next setlocale call.
    std::string savedLocale = saved ? saved : "C";
    // A locale with other day names (scripts/setup.sh generates it); the stamp must not change.
    if (std::setlocale(LC_ALL, "de_DE.UTF-8") == nullptr)
        GTEST_SKIP() << "locale de_DE.UTF-8 is not installed (run scripts/setup.sh)";
    char german[64];
    std::tm tuesday{};
    tuesday.tm_wday = 2;
    // Formats a Tuesday's short day name under the new locale. If it is still Tue, the locale did
    // not take and the test would prove nothing.
    ASSERT_GT(std::strftime(german, sizeof german, "%a", &tuesday), 0u);
    ASSERT_STRNE(german, "Tue") << "the locale is installed but not in use";
    EXPECT_EQ(FormatLogTimeStamp(kWhen), "14:05:09 Tue, Mar 02, 2010 ");
    // Five days and twenty hours on: Tue Mar 02 14:05:09 becomes Sun Mar 07 14:05:09, then Mon Mar
    // 08 10:05:09, still in standard time.
    EXPECT_EQ(FormatLogTimeStamp(kWhen + 86400 * 5 + 3600 * 20), "10:05:09 Mon, Mar 08, 2010 ");
    std::setlocale(LC_ALL, savedLocale.c_str());
}

TEST_F(EventLogTest, WritesCountsAndAudit) {
    EventLog log(EventLog::Program::Server);
    // A fixed clock makes every stamp kWhen.
    log.SetClock([] { return kWhen; });
    ASSERT_TRUE(log.Open(Path("server.log"), Path("server.lock")));
    ASSERT_TRUE(log.OpenAudit(Path("server.aud")));
    log.Write(LogStatus, "up");
    log.Write(LogWarning, "careful");
    // With an audit file open, LogAudit text goes only there, unlabelled, and not into the event
    // log.
    log.Write(LogAudit, "tagged x.jpg");
    log.Write(LogFatal, "broken");
    log.Write(9, "nine");
    EXPECT_EQ(test::ReadFileBytes(Path("server.log")),
              "14:05:09 Tue, Mar 02, 2010 ** Status:      up\r\n"
              "14:05:09 Tue, Mar 02, 2010 ** Warning:     careful\r\n"
              "14:05:09 Tue, Mar 02, 2010 ** FATAL ERROR: broken\r\n"
              "14:05:09 Tue, Mar 02, 2010 nine\r\n");
    EXPECT_EQ(test::ReadFileBytes(Path("server.aud")),
              "14:05:09 Tue, Mar 02, 2010 tagged x.jpg\r\n");
    EXPECT_EQ(log.ErrorCount(), 2);
    EXPECT_EQ(log.FatalCount(), 1);
}

// With no audit file, as here, the audit kind lands unlabelled in the event log and counts as no
// error.
TEST_F(EventLogTest, CataloguerWritesAuditKindUnlabelledToEventLog) {
    EventLog log(EventLog::Program::Cataloguer);
    log.SetClock([] { return kWhen; });
    ASSERT_TRUE(log.Open(Path("lumora.log"), Path("lumora.lock")));
    log.Write(LogAudit, "four");
    EXPECT_EQ(test::ReadFileBytes(Path("lumora.log")), "14:05:09 Tue, Mar 02, 2010 four\r\n");
    EXPECT_EQ(log.ErrorCount(), 0);
}

TEST_F(EventLogTest, AppendsAndGuardsAgainstASecondWriter) {
    {
        // The temporary stream is closed at the end of this statement, so the old line is on disk
        // before Open.
        std::ofstream(Path("lumora.log")) << "old line\r\n";
    }
    EventLog first(EventLog::Program::Cataloguer);
    first.SetClock([] { return kWhen; });
    // Open appends and keeps the old line.
    ASSERT_TRUE(first.Open(Path("lumora.log"), Path("lumora.lock")));
    EventLog second(EventLog::Program::Cataloguer);
    // Refused because first still holds the lock file.
    EXPECT_FALSE(second.Open(Path("lumora.log"), Path("lumora.lock")));
    second.Write(LogStatus, "from the second");  // not open: lost
    first.Write(LogStatus, "from the first");
    EXPECT_EQ(test::ReadFileBytes(Path("lumora.log")),
              "old line\r\n14:05:09 Tue, Mar 02, 2010 ** Status:      from the first\r\n");
    // Writes lost on an unopened log are not counted either.
    EXPECT_EQ(second.ErrorCount(), 0);
}

// Log rotation renames the log; the guard is a file of its own, so it still holds.
TEST_F(EventLogTest, GuardSurvivesLogRotation) {
    EventLog first(EventLog::Program::Cataloguer);
    ASSERT_TRUE(first.Open(Path("lumora.log"), Path("lumora.lock")));
    // The log is moved away but the lock file is not, so the guard still refuses the second Open.
    std::filesystem::rename(Path("lumora.log"), Path("lumora.log.1"));
    EventLog second(EventLog::Program::Cataloguer);
    EXPECT_FALSE(second.Open(Path("lumora.log"), Path("lumora.lock")));
    EXPECT_FALSE(std::filesystem::exists(Path("lumora.log")));  // nothing touched
}

}  // namespace
}  // namespace lum
