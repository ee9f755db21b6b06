// Tests of Basic authentication and of the client-address lists.
#include "server/auth.h"

#include <crypt.h>
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "tests/support/test_util.h"

namespace lum {
namespace {

// Basic builds an Authorization header value by base64-encoding the credentials: each three bytes
// become four characters from kAlphabet, and a short last group is padded with '='. For example,
// "ann:" is four bytes, so one full group is encoded and one byte is left, which ends the text in
// "==".
std::string Basic(const std::string& credentials) {
    static const char kAlphabet[] =
        "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string out;
    size_t i = 0;
    // The bound i + 2 < size admits only groups where all three bytes are present; one or two
    // leftover bytes are handled after the loop.
    for (; i + 2 < credentials.size(); i += 3) {
        unsigned v = (unsigned char)credentials[i] << 16 | (unsigned char)credentials[i + 1] << 8 |
                     (unsigned char)credentials[i + 2];
        // Shifts of 18, 12, 6 and 0 take the four 6-bit groups of the 24-bit value, highest first.
        for (int s = 18; s >= 0; s -= 6) out += kAlphabet[(v >> s) & 63];
    }
    // With two bytes left, three characters and one '=' are written; with one byte left, two
    // characters and "==" are written.
    if (i < credentials.size()) {
        unsigned v = (unsigned char)credentials[i] << 16;
        if (i + 1 < credentials.size()) v |= (unsigned char)credentials[i + 1] << 8;
        out += kAlphabet[(v >> 18) & 63];
        out += kAlphabet[(v >> 12) & 63];
        out += i + 1 < credentials.size() ? kAlphabet[(v >> 6) & 63] : '=';
        out += '=';
    }
    return "Basic " + out;
}

// Hash makes a crypt(3) hash whose method is chosen by prefix; count 0 asks for the default cost.
// It returns an empty string when no salt can be made or crypt_r fails. The crypt_data work area
// comes from make_unique, which also zero-fills it.
std::string Hash(const char* password, const char* prefix) {
    auto data = std::make_unique<crypt_data>();
    char salt[CRYPT_GENSALT_OUTPUT_SIZE];
    if (!crypt_gensalt_rn(prefix, 0, nullptr, 0, salt, sizeof salt)) return std::string();
    const char* h = crypt_r(password, salt, data.get());
    return h ? h : "";
}

TEST(BasicAuthTest, Cases) {
    CMapEx<std::string, std::string> users;
    users["ann"] = "Secret1";
    users["bob"] = Hash("hashed pw", "$6$");
    users["yes"] = Hash("yes pw", "$y$");
    users["empty"] = "";
    // Hash gives "" on failure, and "" would be a plain empty password. These checks stop the test
    // early if the library cannot make a given method, rather than letting the cases run against
    // empty entries.
    ASSERT_EQ(users["bob"].substr(0, 3), "$6$");
    ASSERT_EQ(users["yes"].substr(0, 3), "$y$");
    const struct {
        std::string authorization;
        bool ok;
        std::string user;
    } cases[] = {
        {Basic("ann:Secret1"), true, "ann"},
        {"basic\t  " + Basic("ann:Secret1").substr(6), true, "ann"},
        {Basic("ann::Secret1"), true, "ann"},  // leading colons of the password are dropped
        {Basic("ann:secret1"), false, ""},     // wrong case
        {Basic("Ann:Secret1"), false, ""},     // user names are exact
        {Basic("ann"), false, ""},             // no colon: empty password
        {Basic("ann:"), false, ""},
        {Basic("carl:Secret1"), false, ""},  // unknown user
        {Basic("empty:"), false, ""},
        {Basic("bob:hashed pw"), true, "bob"},
        {Basic("bob:hashed PW"), false, ""},
        {Basic("bob:" + users["bob"]), false, ""},  // the hash itself is not the password
        {Basic("yes:yes pw"), true, "yes"},
        {"", false, ""},
        {"Basic", false, ""},
    };
    // The user starts as "stale", so every case also checks that CheckBasicAuth writes the out
    // parameter, leaving it empty on a failure.
    for (const auto& c : cases) {
        std::string user = "stale";
        EXPECT_EQ(CheckBasicAuth(c.authorization, users, user), c.ok) << c.authorization;
        EXPECT_EQ(user, c.user) << c.authorization;
    }
}

// Two of the three stored passwords are plaintext and one is a "$5$" hash, so exactly two warnings
// are expected. Both plaintext passwords contain "plain", so a warning that quoted a password
// would trip the find check.
TEST(BasicAuthTest, WarnsOncePerPlainPassword) {
    test::LogCapture log;
    SetMainDialog(&log);
    // RulesByDir is global: it is cleared both before and after, so neither earlier tests nor
    // later ones share these rules.
    RulesByDir.clear();
    RulesByDir["/a/"].userPass["ann"] = "plain";
    RulesByDir["/a/"].userPass["bob"] = "$5$abc$def";
    RulesByDir["/b/"].userPass["cy"] = "also plain";
    WarnPlainPasswords();
    SetMainDialog(nullptr);
    RulesByDir.clear();
    ASSERT_EQ(log.messages.size(), 2u);
    for (const auto& m : log.messages) {
        EXPECT_EQ(m.first, LogWarning);
        EXPECT_EQ(m.second.find("plain"), std::string::npos) << "password leaked: " << m.second;
    }
}

TEST(ClientAccessTest, AllowAndDenyLists) {
    const struct {
        int remote;
        std::vector<std::string> allow;
        std::vector<std::string> deny;
        std::string address;
        bool served;
    } cases[] = {
        {1, {"192.168."}, {"192.168.5."}, "192.168.1.7", true},
        {1, {"192.168."}, {"192.168.5."}, "192.168.5.20", false},
        {1, {}, {}, "192.168.1.7", false},
        {1, {}, {}, "127.0.0.1", true},
        {0, {"*"}, {}, "10.0.0.1", false},  // remote off: the lists are not consulted
        {0, {}, {"*"}, "127.0.0.1", true},
        {0, {}, {}, "10.1.2.3", true},  // the server's own address is local
        {1, {"*"}, {"*"}, "10.0.0.9", false},
        {1, {"*"}, {"*"}, "127.0.0.1", true},
        {1, {"*"}, {}, "8.8.8.8", true},
        {1, {"192.168.1.100"}, {}, "192.168.1.1", false},  // shorter than the entry
        // A complete address matches itself only; a shorter entry, or one ending in '.',
        // matches whole leading parts.
        {1, {"10.0.0.1"}, {}, "10.0.0.10", false},
        {1, {"127.0.0.2"}, {}, "127.0.0.2", true},
        {1, {"127.0.0.2"}, {}, "127.0.0.20", false},
        {1, {"127.0.0.2"}, {}, "127.0.0.250", false},
        {1, {"*"}, {"127.0.0.2"}, "127.0.0.20", true},
        {1, {"*"}, {"127.0.0.2"}, "127.0.0.2", false},
        {1, {"127.0."}, {}, "127.0.9.9", true},
        {1, {"127.0."}, {}, "127.1.0.1", false},
        {1, {"127"}, {}, "127.5.5.5", true},
        {1, {"127"}, {}, "12.7.0.1", false},
        {1, {"12"}, {}, "127.0.0.5", false},
        {1, {"10.1"}, {}, "10.1.200.3", true},
        {1, {"10.1"}, {}, "10.10.0.3", false},
        {1, {"10.1"}, {}, "10.100.0.3", false},
        {1, {"10.1."}, {}, "10.1.0.3", true},
        {1, {""}, {}, "10.1.0.3", false},  // an empty entry matches nothing
        {1, {"192.168.1.7.1"}, {}, "192.168.1.7", false},
    };
    for (const auto& c : cases) {
        tagHSSERVERCONFIG config;
        config.address = "10.1.2.3";
        config.remote = c.remote;
        config.allowIp = c.allow;
        config.denyIp = c.deny;
        EXPECT_EQ(IsClientAllowed(c.address, config), c.served) << c.address;
    }
}

}  // namespace
}  // namespace lum
