// The writing requests through the web server: the request's own headers decide whether our
// own page sent it, and a refused one changes nothing.
#include <fcntl.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "core/catalogue.h"
#include "core/config.h"
#include "server/dispatch.h"
#include "server/engine.h"
#include "server/limits.h"
#include "tests/support/fixtures.h"
#include "tests/support/http_client.h"
#include "tests/support/server_fixture.h"
#include "tests/support/test_util.h"
#include "tests/webapp/page_fixture.h"
#include "webapp/handlers.h"

namespace lum {
namespace {

namespace fs = std::filesystem;

class TagWriteHttpTest : public test::ServerFixture<test::PageTest> {
protected:
    void SetUp() override {
        ServerFixture::SetUp();
        image_ = (fs::current_path() / "a.jpg").string();
        ASSERT_TRUE(fixtures::WriteFile(image_, "x"));
        LoadRecords({test::MakeRecord(image_, {"1", "1", "", "Old"})});
        ImageFolder = fs::current_path().string() + "/";
        ServeLocally((fs::current_path() / "access.log").string());
        AddDir("/", (fs::path(LUM_SOURCE_DIR) / "www").string());
        ServerLimits limits;
        limits.stopStepMs = 50;
        SetServerLimits(limits);
        RegisterWebAppHandlers();
        Start();
    }

    std::string image_;
};

TEST_F(TagWriteHttpTest, WritesWithoutProofOfOurOwnPageAreRefused) {
    const std::string self = "127.0.0.1:" + std::to_string(port_);
    const struct {
        std::string headers;
        bool refused;
    } cases[] = {
        {"Host: " + self + "\r\nOrigin: http://evil.example\r\n", true},
        {"Host: " + self + "\r\nSec-Fetch-Site: cross-site\r\n", true},
        {"Host: " + self + "\r\nReferer: http://127.0.0.1:1/lum?c=t\r\n", true},
        {"Host: " + self + "\r\nOrigin: http://" + self + "\r\nSec-Fetch-Site: same-origin\r\n",
         false},
        {"Host: " + self + "\r\nReferer: http://" + self + "/lum?c=u\r\n", true},
        {"Host: " + self + "\r\nReferer: http://" + self + "/lum?c=u\r\nX-Lumora-Write: 1\r\n",
         false},
    };
    int title = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.headers);
        for (const std::string command : {"ts", "us"}) {
            const std::string before = test::ReadFileBytes(kDatabaseFileName);
            const std::string next = "New" + std::to_string(++title);
            const test::HttpReply reply =
                test::Exchange(port_, "GET /lum?c=" + command + "&rad1=3&file=" + image_ +
                                          "&hl=" + next + " HTTP/1.0\r\n" + c.headers + "\r\n");
            const std::string ok = "X200 OK " + image_ + "\r\n";
            if (c.refused) {
                EXPECT_EQ(reply.body, "X403 Cross-site request refused\r\n");
                EXPECT_EQ(test::ReadFileBytes(kDatabaseFileName), before);
            } else {
                EXPECT_EQ(reply.body.substr(reply.body.size() - ok.size()), ok);
                EXPECT_NE(test::ReadFileBytes(kDatabaseFileName).find("|" + next + "|"),
                          std::string::npos);
            }
        }
    }
}

}  // namespace
}  // namespace lum
