// The fixture of the tests that run the web server inside the test process: the server's
// process-wide settings as a fresh process has them before each test and put back after it,
// folders served from the test's own, the server started on 127.0.0.1 at a port the system
// picks, and one GET of it. Header only: the server tests and the page tests link the server,
// the support library does not.
#pragma once

#include <gtest/gtest.h>

#include <string>

#include "core/config.h"
#include "core/log.h"
#include "server/dispatch.h"
#include "server/engine.h"
#include "server/limits.h"
#include "tests/support/http_client.h"

namespace lum::test {

// Stops the server and puts its process-wide state back, so one server test cannot leak its
// folders, limits or handlers into the next.
inline void StopServerAndResetSettings() {
    StopWebServer();
    SetMainDialog(nullptr);
    ClearPathHandlers();
    SetServerLimits(ServerLimits{});
    RulesByDir.clear();
    ServerConfig = tagHSSERVERCONFIG{};
}

// Base is the fixture the test builds on besides (a page fixture, say); its SetUp runs after
// the reset, its TearDown after the stop.
template <typename Base = ::testing::Test>
class ServerFixture : public Base {
protected:
    void SetUp() override {
        StopServerAndResetSettings();
        Base::SetUp();
    }
    void TearDown() override {
        StopServerAndResetSettings();
        Base::TearDown();
    }

    // Serves on 127.0.0.1 at a port the system picks, with the access log at logFile (none
    // when empty).
    static void ServeLocally(const std::string& logFile = "") {
        ServerConfig.address = "127.0.0.1";
        ServerConfig.port = 0;
        ServerConfig.portText = "0";
        ServerConfig.logFile = logFile;
    }

    // Serves folder as the URL folder key ("/", "/docs/").
    static tagHSRULESBYDIR& AddDir(const std::string& key, const std::string& folder) {
        tagHSRULESBYDIR& rules = RulesByDir[key];
        rules.dir = key;
        rules.pathName = folder;
        return rules;
    }

    // Starts the server; port_ is the port it listens on.
    void Start() {
        ASSERT_EQ(StartWebServer(), 0);
        port_ = WebServerPort();
        ASSERT_GT(port_, 0);
    }

    // headLines: further head lines, each ending in "\r\n".
    HttpReply Get(const std::string& target, const std::string& headLines = "") {
        return Exchange(port_, "GET " + target + " HTTP/1.0\r\n" + headLines + "\r\n");
    }

    int port_ = 0;
};

}  // namespace lum::test
