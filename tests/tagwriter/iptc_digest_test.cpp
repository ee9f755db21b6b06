// The MD5 behind the IPTC digest, against the test suite of its definition.
#include "tagwriter/iptc_digest.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <string>

namespace lum::tagwriter {
namespace {

// Turns each of the 16 bytes into two lowercase hex digits, 32 characters in all; pair has room
// for the two digits and snprintf's terminating null.
std::string Hex(const std::array<uint8_t, 16>& digest) {
    std::string text;
    char pair[3];
    for (uint8_t byte : digest) {
        std::snprintf(pair, sizeof pair, "%02x", byte);
        text += pair;
    }
    return text;
}

// The texts include empty input, one byte, and the 62- and 80-byte texts, whose padding and 8-byte
// length need a second 64-byte block (62 + 1 + 8 > 64).
TEST(IptcDigestTest, Md5OfTheReferenceTexts) {
    const struct {
        std::string text;
        const char* md5;
    } cases[] = {
        {"", "d41d8cd98f00b204e9800998ecf8427e"},
        {"a", "0cc175b9c0f1b6a831c399e269772661"},
        {"abc", "900150983cd24fb0d6963f7d28e17f72"},
        {"message digest", "f96b697d7cb7938d525a2f31aaf161d0"},
        {"abcdefghijklmnopqrstuvwxyz", "c3fcd3d76192e4007dfb496cca67e13b"},
        {"ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789",
         "d174ab98d277d9f5a5611c2c9f419d9f"},
        {"12345678901234567890123456789012345678901234567890123456789012345678901234567890",
         "57edf4a22be3c955ac49da2e2107b67a"},
    };
    for (const auto& c : cases) EXPECT_EQ(Hex(Md5(c.text)), c.md5) << c.text;
}

}  // namespace
}  // namespace lum::tagwriter
