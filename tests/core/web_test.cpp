// Tests of the web helpers: percent coding, canonical URL paths, Base64, query and SSI
// attribute lookup, and the file lookup on a temporary folder.
#include "core/web.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <random>
#include <string>

#include "tests/support/test_util.h"

namespace lum {
namespace {

using namespace std::string_literals;

TEST(UrlDecodeTest, Cases) {
    // Each '%' followed by two hex digits of either case becomes that byte, in one left-to-right
    // pass, so "%2541" gives "%41", not "A". A '%' without two hex digits after it stays as it is,
    // and '+' is not turned into a blank.
    const struct {
        std::string text;
        std::string decoded;
    } cases[] = {
        {"a%20b%2Fc", "a b/c"},
        {"%4a%4A", "JJ"},
        {"%2541", "%41"},  // the decoded '%' is not decoded again
        {"a+b", "a+b"},
        {"100%", "100%"},
        {"%4", "%4"},
        {"%41%", "A%"},
        {"%41%4", "A%4"},
        {"%e9", "\xE9"},
        {"a%00b", "a\0b"s},  // kept: the request reader refuses control bytes itself
        {"", ""},
    };
    for (const auto& c : cases) {
        std::string text = c.text;
        UrlDecode(text);
        EXPECT_EQ(text, c.decoded) << c.text;
    }
}

TEST(UrlEncodeTest, Cases) {
    const struct {
        std::string text;
        // Letters, digits and the marks in the fifth row stay as they are. Every other byte
        // becomes '%' with two capital hex digits, including '%', NUL and bytes above 0x7F.
        std::string encoded;
    } cases[] = {
        {"a b&c", "a%20b%26c"},
        {"x:y?z", "x%3Ay%3Fz"},
        {"~user/file-1.txt", "~user/file-1.txt"},
        {"\xE9", "%E9"},
        {"AZaz09\\~!@()$_+-=./", "AZaz09\\~!@()$_+-=./"},
        {"%#\"'<>", "%25%23%22%27%3C%3E"},
        {"\x01\x7F\xFF"s, "%01%7F%FF"},
        {"\0"s, "%00"},
    };
    for (const auto& c : cases) EXPECT_EQ(UrlEncode(c.text), c.encoded) << c.text;
}

TEST(UrlEncodeTest, DecodeUndoesEncode) {
    std::string all;
    // All 256 byte values, so every byte is shown to encode and then decode back to itself.
    for (int byte = 0; byte < 256; ++byte) all += static_cast<char>(byte);
    std::string text = UrlEncode(all);
    UrlDecode(text);
    EXPECT_EQ(text, all);
}

TEST(CanonicalUrlPathTest, Cases) {
    const struct {
        const char* path;
        // The result always starts with '/'. Backslashes count as slashes, repeated slashes
        // collapse, and "." segments vanish. ".." removes the segment before it but never climbs
        // above the root, and a final "." or ".." leaves a trailing slash. For example,
        // "images//a/./b/../c.jpg" becomes "/images/a/c.jpg".
        const char* canonical;
    } cases[] = {
        {"images//a/./b/../c.jpg", "/images/a/c.jpg"},
        {"/../../x", "/x"},
        {"/a/..\\..\\x", "/x"},
        {"/a/b/..", "/a/"},  // a last ".." leaves the folder above, with its slash
        {"/a/..", "/"},
        {"/a/.", "/a/"},
        {"/..", "/"},
        {"/.", "/"},
        {"/a/./..", "/"},
        {"//a//..", "/"},
        {"/a/b/../..", "/"},
        {"/a/../../..", "/"},
        {"/a/...", "/a/..."},
        {"/", "/"},
        {"", "/"},
        {"a", "/a"},
        {"\\a\\b\\", "/a/b/"},
        {"/./././a", "/a"},
        {"/a/b/../../c", "/c"},
        {"/a/b/c/../../../../d", "/d"},
        {"//a///..//b", "/b"},
        {"/a/./../b", "/b"},
        {"/a/..b/c../...", "/a/..b/c../..."},  // dots inside names are names
        {"/a/b/", "/a/b/"},
    };
    for (const auto& c : cases) {
        std::string path = c.path;
        CanonicalUrlPath(path);
        EXPECT_EQ(path, c.canonical) << c.path;
    }
}

TEST(CanonicalUrlPathTest, NeverLeavesAParentSegment) {
    // Seed 11 fixes the 5000 paths. '.' appears twice in the alphabet, so dot segments come up
    // often.
    std::mt19937 random(11);
    const std::string alphabet = "/\\..a";
    for (int round = 0; round < 5000; ++round) {
        std::string path;
        // Lengths from 0 to 15 include the empty path.
        const size_t length = random() % 16;
        for (size_t i = 0; i < length; ++i) path += alphabet[random() % alphabet.size()];
        const std::string original = path;
        CanonicalUrlPath(path);
        // Each ASSERT is one rule of a canonical path, checked on every input: no "." or ".."
        // segment, no double slash, no backslash, and a leading slash.
        ASSERT_EQ(path.find("/../"), std::string::npos) << original << " -> " << path;
        ASSERT_EQ(path.find("//"), std::string::npos) << original << " -> " << path;
        ASSERT_FALSE(path.ends_with("/..")) << original << " -> " << path;
        ASSERT_FALSE(path.empty()) << original;
        ASSERT_EQ(path[0], '/') << original << " -> " << path;
        ASSERT_FALSE(path.ends_with("/.")) << original << " -> " << path;
        ASSERT_EQ(path.find("/./"), std::string::npos) << original << " -> " << path;
        ASSERT_EQ(path.find('\\'), std::string::npos) << original << " -> " << path;
    }
}

TEST(Base64DecodeTest, Cases) {
    const struct {
        const char* encoded;
        // Decoding stops at the first byte outside the standard alphabet, such as a line end,
        // blank, '=', '-' or '_'. A lone last character that cannot fill a byte is dropped, since
        // "Q" gives 6 bits and "QQ" the 8 of "A". The output is cut at its first NUL.
        std::string decoded;
    } cases[] = {
        {"QUJD", "ABC"},
        {"QUI=", "AB"},
        {"QQ", "A"},
        {"Q", ""},
        {"", ""},
        {"dXNlcjpwYXNz", "user:pass"},
        {"dXNlcjpwYXNz\r\n", "user:pass"},
        {"QUJD RA==", "ABC"},  // the first byte outside the alphabet ends the data
        {"QUJDRA==junk", "ABCD"},
        {"QQBC", "A"},  // decodes to "A", NUL, "B": cut at the NUL
        {"+/+/", "\xFB\xFF\xBF"},
        {"-_-_", ""},  // the URL-safe alphabet is not read
    };
    for (const auto& c : cases) {
        // decoded starts with text, so each case proves it is replaced, even with empty text.
        std::string decoded = "left over";
        Base64Decode(c.encoded, decoded);
        EXPECT_EQ(decoded, c.decoded) << c.encoded;
    }
}

TEST(GetQueryParamTest, Cases) {
    const struct {
        const char* query;
        const char* name;
        int found;
        // The name matches without case, but only as a whole name at the start or right after '&'.
        // The result is 1 when found and 0 when not, and value is set to "" when not found. A bare
        // name with no '=' is skipped, so "x&x=2" finds 2.
        const char* value;
    } cases[] = {
        {"path=a.jpg&X=100&y=50", "x", 1, "100"},
        {"path=a.jpg&X=100&y=50", "z", 0, ""},
        {"path=a.jpg&X=100&y=50", "PATH", 1, "a.jpg"},
        {"path=a.jpg&X=100&y=50", "y", 1, "50"},
        // Only at the start or right after '&': not inside a longer name or a value.
        {"max=5&x=1", "x", 1, "1"},
        {"ax=5", "x", 0, ""},
        {"path=x=1", "x", 0, ""},
        {"a=1&xx=2&x=3", "x", 1, "3"},
        // The first match wins; the value keeps its case and is not decoded.
        {"x=1&x=2", "x", 1, "1"},
        {"path=My%20Photo.JPG", "path", 1, "My%20Photo.JPG"},
        {"x=a=b&y", "x", 1, "a=b"},
        {"x=&y=1", "x", 1, ""},
        {"x&x=2", "x", 1, "2"},
        {"x", "x", 0, ""},
        {"", "x", 0, ""},
        {"&&x=7", "x", 1, "7"},
    };
    for (const auto& c : cases) {
        std::string value = "left over";
        EXPECT_EQ(GetQueryParam(c.query, c.name, value), c.found) << c.query << " " << c.name;
        EXPECT_EQ(value, c.value) << c.query << " " << c.name;
    }
}

TEST(GetTagAttributeTest, Cases) {
    const struct {
        const char* directive;
        const char* name;
        int found;
        // The name matches without case as a prefix and may span words, with blanks allowed around
        // '='. A quoted value ends at its opening quote character, an unquoted one at a blank, and
        // either at '>'. '=' followed by nothing or blanks gives 0, but "=>" gives 1 with an empty
        // value.
        const char* value;
    } cases[] = {
        {"include virtual=\"/a.html\" -->", "virtual", 1, "/a.html"},
        {"include virtual=/a.html -->", "virtual", 1, "/a.html"},
        {"include virtual='/a b.html' -->", "virtual", 1, "/a b.html"},
        {"include file", "file", 0, ""},
        {"include file=", "file", 0, ""},
        {"include file=   ", "file", 0, ""},
        {"INCLUDE Virtual = \"/A.html\"", "include virtual", 1, "/A.html"},
        {"include virtual=\"it's\"", "virtual", 1, "it's"},  // only the opening quote closes
        {"include virtual='say \"hi\"'", "virtual", 1, "say \"hi\""},
        {"include virtual=\"/a.html", "virtual", 1, "/a.html"},  // text ends inside the value
        {"include virtual=/a.html>", "virtual", 1, "/a.html"},
        {"include virtual=\"/a>b\"", "virtual", 1, "/a"},
        {"include virtual=>", "virtual", 1, ""},
        {"include virtualx=\"/b\"", "virtual", 1, "/b"},  // a longer word matches too
        {"exec cgi=\"/cgi/x.pl\"", "include virtual", 0, ""},
    };
    for (const auto& c : cases) {
        std::string value = "left over";
        EXPECT_EQ(GetTagAttribute(c.directive, c.name, value), c.found)
            << c.directive << " " << c.name;
        EXPECT_EQ(value, c.value) << c.directive << " " << c.name;
    }
}

class FileStatTest : public testing::Test {
protected:
    // Makes a 5-byte file and an empty subfolder, then sets both file times to kTime so the
    // modified field can be checked exactly.
    void SetUp() override {
        std::ofstream(root_ + "/photo.jpg", std::ios::binary) << "12345";
        std::filesystem::create_directory(root_ + "/sub");
        const struct timespec times[2] = {{kTime, 0}, {kTime, 0}};
        ASSERT_EQ(utimensat(AT_FDCWD, (root_ + "/photo.jpg").c_str(), times, 0), 0);
    }

    // Every field is set to 7, so a test can see which fields FileStat wrote and which it left.
    static tagHSFILESTAT Junk() { return {7, 7, 7, 7}; }
    static void ExpectZeroed(const tagHSFILESTAT& stat) {
        EXPECT_EQ(stat.exists, 0);
        EXPECT_EQ(stat.isDir, 0);
        EXPECT_EQ(stat.size, 0);
        EXPECT_EQ(stat.modified, 0);
    }

    static constexpr time_t kTime = 1262304000;  // 2010-01-01 00:00:00 UTC
    test::ScopedTempDir folder_{"lum_filestat_"};
    // folder_ is declared before root_, so it is built first, and root_ can read its path in its
    // initialiser.
    const std::string root_ = folder_.path().string();
};

TEST_F(FileStatTest, File) {
    tagHSFILESTAT stat = Junk();
    // FileStat returns the path it looked up, here unchanged.
    EXPECT_EQ(FileStat(root_ + "/photo.jpg", stat), root_ + "/photo.jpg");
    EXPECT_EQ(stat.exists, 1);
    EXPECT_EQ(stat.isDir, 0);
    EXPECT_EQ(stat.size, 5);
    EXPECT_EQ(stat.modified, kTime);
}

TEST_F(FileStatTest, FolderLosesItsTrailingSlashes) {
    // One or more trailing slashes are removed from the returned path, and a folder reports a size
    // of 0.
    for (const std::string& path : {root_ + "/sub", root_ + "/sub/", root_ + "/sub//"}) {
        tagHSFILESTAT stat = Junk();
        EXPECT_EQ(FileStat(path, stat), root_ + "/sub") << path;
        EXPECT_EQ(stat.exists, 1) << path;
        EXPECT_EQ(stat.isDir, 1) << path;
        EXPECT_EQ(stat.size, 0) << path;
    }
    tagHSFILESTAT stat = Junk();
    // The root keeps its single slash, and "///" collapses to it.
    EXPECT_EQ(FileStat("/", stat), "/");
    EXPECT_EQ(stat.isDir, 1);
    EXPECT_EQ(FileStat("///", stat), "/");
    EXPECT_EQ(stat.isDir, 1);
}

TEST_F(FileStatTest, NothingThereLeavesTheRecordZeroed) {
    // Each path must leave all four fields at 0 even though the record was filled with 7s. The NUL
    // case checks that the whole string is used, not just the part before the NUL.
    const std::string cases[] = {
        root_ + "/missing.jpg",
        root_ + "/*.jpg",  // wildcards are not expanded
        root_ + "/photo.jp?",
        root_ + "/photo.jpg\0x"s,  // stat must not look up the prefix before the NUL
        "",
    };
    for (const auto& path : cases) {
        tagHSFILESTAT stat = Junk();
        FileStat(path, stat);
        SCOPED_TRACE(path);
        ExpectZeroed(stat);
    }
}

TEST_F(FileStatTest, FollowsLinks) {
    // The link targets are relative, so they resolve inside root_, the links' own folder.
    ASSERT_EQ(symlink("photo.jpg", (root_ + "/link.jpg").c_str()), 0);
    ASSERT_EQ(symlink("sub", (root_ + "/linkdir").c_str()), 0);
    ASSERT_EQ(symlink("gone.jpg", (root_ + "/dangling.jpg").c_str()), 0);

    tagHSFILESTAT stat = Junk();
    FileStat(root_ + "/link.jpg", stat);
    EXPECT_EQ(stat.exists, 1);
    EXPECT_EQ(stat.size, 5);
    EXPECT_EQ(stat.modified, kTime);
    FileStat(root_ + "/linkdir/", stat);
    EXPECT_EQ(stat.isDir, 1);
    FileStat(root_ + "/dangling.jpg", stat);
    // A link whose target is gone reads as nothing there.
    ExpectZeroed(stat);
}

TEST_F(FileStatTest, SizeIsWholeAndTimeKeepsItsLow32Bits) {
    const std::string path = root_ + "/big.raw";
    const int fd = open(path.c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0644);
    ASSERT_GE(fd, 0);
    // 0x100000007 is 4 GiB plus 7 bytes, beyond 32 bits, so a size kept in 32 bits would read 7.
    const bool grown = ftruncate(fd, 0x100000007LL) == 0;  // sparse, no disk space used
    close(fd);
    if (!grown) GTEST_SKIP() << "no files above 4 GiB here";
    // 0x100000005 seconds needs 33 bits, and its low 32 bits are 5.
    const struct timespec times[2] = {{0x100000005LL, 0}, {0x100000005LL, 0}};
    const bool farFuture = utimensat(AT_FDCWD, path.c_str(), times, 0) == 0;

    tagHSFILESTAT stat = Junk();
    FileStat(path, stat);
    EXPECT_EQ(stat.exists, 1);
    EXPECT_EQ(stat.size, 0x100000007LL);
    // The time is checked only when the filesystem accepted that time and stat reads it back
    // unchanged.
    if (farFuture) {
        struct stat info {};
        ASSERT_EQ(::stat(path.c_str(), &info), 0);
        if (info.st_mtime == 0x100000005LL) {
            EXPECT_EQ(stat.modified, 5);
        }
    }
}

}  // namespace
}  // namespace lum
