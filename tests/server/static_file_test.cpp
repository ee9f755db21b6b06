// Static files whose file changes under the server: the length announced is that of the file
// opened, and exactly that many bytes follow.
#include "server/static_file.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include "core/config.h"
#include "core/web.h"
#include "server/request.h"
#include "server/response.h"
#include "tests/server/cgi/cgi_support.h"
#include "tests/support/http_client.h"
#include "tests/support/test_util.h"

namespace lum {
namespace {

namespace fs = std::filesystem;

class StaticFileTest : public ::testing::Test {
protected:
    void SetUp() override {
        FillServerTables();
        ServerConfig = tagHSSERVERCONFIG{};
        ServerConfig.mimes["txt"] = "text/plain";
        ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends_), 0);
        c_.Preset();
        c_.sock = ends_[0];
        c_.method = "GET";
    }
    void TearDown() override {
        ::close(ends_[0]);
        ::close(ends_[1]);
        ServerConfig = tagHSSERVERCONFIG{};
    }

    // What the client end got once the server's end is shut.
    test::HttpReply Received() {
        ::shutdown(ends_[0], SHUT_WR);
        return test::ParseReply(test::ReadAll(ends_[1], 2000));
    }

    test::ScopedTempDir tmp_{"lum-static-"};
    int ends_[2] = {-1, -1};
    tagHSCONNECTION c_;
    tagHSRULESBYDIR rules_;
};

TEST_F(StaticFileTest, LengthComesFromTheFileOpenedNotFromTheLookup) {
    const fs::path path = tmp_.path() / "photo.txt";
    const struct {
        size_t before, after;
    } cases[] = {{100, 5000}, {5000, 100}, {0, 3000}};
    for (const auto& sizes : cases) {
        test::WriteText(path, std::string(sizes.before, 'o'));
        // The lookup of the request walk...
        c_.filePath = FileStat(path.string(), c_.stat);
        ASSERT_TRUE(c_.stat.exists);
        // ...then the file is replaced before the server opens it.
        test::WriteText(tmp_.path() / "new.txt", std::string(sizes.after, 'n'));
        fs::rename(tmp_.path() / "new.txt", path);
        ServeFile(c_, rules_);
        const test::HttpReply r = Received();
        EXPECT_EQ(r.statusLine, "HTTP/1.0 200 OK") << sizes.before;
        EXPECT_EQ(r.Header("Content-length"), std::to_string(sizes.after)) << sizes.before;
        EXPECT_EQ(r.body, std::string(sizes.after, 'n')) << sizes.before;
        // A fresh pair for the next case.
        ::close(ends_[0]);
        ::close(ends_[1]);
        ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends_), 0);
        c_.Preset();
        c_.sock = ends_[0];
    }
}

TEST_F(StaticFileTest, NoMoreThanTheAnnouncedLengthIsSent) {
    // A file that grows after its length was taken sends only the length announced.
    const fs::path path = tmp_.path() / "growing.txt";
    test::WriteText(path, std::string(40000, 'g'));
    const int file = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(file, 0);
    SendFileAfterHead(c_, "HTTP/1.0 200 OK\r\nContent-length: 20000\r\n\r\n", file, 20000);
    ::close(file);
    const test::HttpReply r = Received();
    EXPECT_EQ(r.body.size(), 20000u);
    EXPECT_EQ(c_.bytesSent, 20000);
}

}  // namespace
}  // namespace lum
