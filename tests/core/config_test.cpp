// The configuration reader: the line readers, the switch test and the settings that
// "lumora.cfg" fills, read from a temporary folder.
#include "core/config.h"

#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <set>
#include <utility>
#include <vector>

#include "core/log.h"
#include "tests/support/fixtures.h"
#include "tests/support/test_util.h"

namespace lum {
namespace {

// A file holding bytes, opened for reading from the start.
std::FILE* TempFileWith(const std::string& bytes) {
    // std::tmpfile opens a binary file for update that is removed when it is closed or the program
    // ends, so each test only needs fclose and leaves nothing behind.
    std::FILE* file = std::tmpfile();
    if (file == nullptr) return nullptr;
    std::fwrite(bytes.data(), 1, bytes.size(), file);
    // Writing leaves the position at the end; rewind moves back to byte 0 and clears the
    // end-of-file and error flags, so the first read sees the first byte.
    std::rewind(file);
    return file;
}

// Settings the loader leaves alone when the file does not name them; cleared so every test
// starts from a program's start-up state.
void ResetSettings() {
    // Each pointer names a global text setting, so one loop clears them all; SingleValuedKeys
    // calls this before every case, so a value set by one line cannot show up as the result of the
    // next.
    for (std::string* text :
         {&ImageFolder, &ThumbFolder, &DisplayProfile, &DefaultCopyright, &PerlExifCommand,
          &OwnerName, &ServerConfig.logFile, &DefaultGpsLatitudeRef, &DefaultGpsLatitude,
          &DefaultGpsLongitudeRef, &DefaultGpsLongitude, &DefaultGpsAltitudeRef,
          &DefaultGpsAltitude, &DefaultGpsImgDirectionRef, &DefaultGpsImgDirection}) {
        text->clear();
    }
    // AutoRun is the only number cleared here; ThumbSize, the thread count and the server figures
    // are expected back at their defaults from the loader itself, as
    // OneLineFileLeavesEveryOtherSettingAtItsDefault checks after earlier tests changed them.
    AutoRun = 0;
}

class ConfigFileTest : public ::testing::Test {
protected:
    // Settings are reset before the capture is installed; SetMainDialog then routes posted
    // messages into log_, where tests count them.
    void SetUp() override {
        ResetSettings();
        SetMainDialog(&log_);
    }
    // The pointer is removed here because log_ is destroyed with the fixture after TearDown, and a
    // later message must not reach a destroyed capture.
    void TearDown() override { SetMainDialog(nullptr); }
    // The file goes into the current folder, which is the temporary one; EXPECT_TRUE is used
    // because gtest's ASSERT macros only work in functions returning void. The result is
    // LoadConfiguration's code: 0 in these tests when the file was read, 3 when it is missing.
    int Load(const std::string& text) {
        EXPECT_TRUE(fixtures::WriteFile(kConfigFileName, text));
        return LoadConfiguration();
    }

    // In this order so the tests leave the folder before it is removed.
    test::ScopedTempDir folder_{"lum-config-"};
    test::ScopedChdir inFolder_{folder_.path()};
    test::LogCapture log_;
};

// Each call yields one line and a flag that is 1 only when nothing was left to read: "\n\n" gives
// two empty lines with flag 0, while "\r" alone gives flag 1, because a skipped carriage return
// makes no line.
TEST(ReadLineTest, SplitsAtLineFeedsAndSkipsCarriageReturnsAndNuls) {
    const struct {
        std::string bytes;
        std::vector<std::pair<std::string, int>> calls;  // line and end-of-file flag per call
    } cases[] = {
        {"", {{"", 1}}},
        {"a\nb\n", {{"a", 0}, {"b", 0}, {"", 1}}},
        {"last line without a line feed", {{"last line without a line feed", 0}, {"", 1}}},
        {"a\r\nb\r\n", {{"a", 0}, {"b", 0}, {"", 1}}},
        {std::string("x\0y\rz\n", 6), {{"xyz", 0}, {"", 1}}},
        {"\n\n", {{"", 0}, {"", 0}, {"", 1}}},
        {"\r", {{"", 1}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(::testing::PrintToString(c.bytes));
        std::FILE* file = TempFileWith(c.bytes);
        ASSERT_NE(file, nullptr);
        // The stale text shows that ReadLine replaces the line rather than appending to it,
        // including on the end-of-file call, which leaves it empty.
        std::string line = "stale";
        for (const auto& [expectedLine, expectedEof] : c.calls) {
            EXPECT_EQ(ReadLine(file, line), expectedEof);
            EXPECT_EQ(line, expectedLine);
        }
        std::fclose(file);
    }
}

// A 5000-byte line must come back whole and the next line must still start at "next", so no fixed
// buffer may cut or split a line; a null file counts as end of file and clears the line.
TEST(ReadLineTest, ReadsLongLinesWholeAndToleratesNoFile) {
    const std::string longLine(5000, 'x');
    std::FILE* file = TempFileWith(longLine + "\nnext\n");
    ASSERT_NE(file, nullptr);
    std::string line;
    EXPECT_EQ(ReadLine(file, line), 0);
    EXPECT_EQ(line, longLine);
    EXPECT_EQ(ReadLine(file, line), 0);
    EXPECT_EQ(line, "next");
    std::fclose(file);

    line = "stale";
    EXPECT_EQ(ReadLine(nullptr, line), 1);
    EXPECT_EQ(line, "");
}

// Rules traced by the cases: a '#' in the first word turns the line into a comment with key "#";
// later, a '#' starts a comment only when it follows a blank and is followed by a space or the
// line end ("100 # small" gives "100", but "Ann #1" and "#\tx" are kept). Commas, '=', TABs and
// control bytes between key and value are skipped, and blanks around the value are trimmed.
TEST(ReadKeyValueLineTest, SplitsKeyValueAndComments) {
    const struct {
        const char* line;
        const char* key;
        const char* value;
    } cases[] = {
        {"imagefolder = D:/Photos   # main", "imagefolder", "D:/Photos"},
        {"owner Ann #1", "owner", "Ann #1"},  // '#' before a non-blank is text
        {"thumbsize 100 # small", "thumbsize", "100"},
        {"thumbsize 100 #", "thumbsize", "100"},
        {"owner Ann #\tx", "owner", "Ann #\tx"},  // a TAB after '#' starts no comment
        {"key #", "key", ""},
        {"key #x", "key", "#x"},
        {"key,=\t\avalue", "key", "value"},  // separators between key and value skipped
        {"key value, with = seps", "key", "value, with = seps"},
        {"  \t padded\tvalue \t ", "padded", "value"},
        {"keyonly", "keyonly", ""},
        {"", "", ""},
        // A '#' in the first word makes the line a comment: the key reads "#".
        {"#thumbsize 100", "#", "thumbsize 100"},
        {"thumb#size 100", "#", "size 100"},
        {"## # x", "#", ""},
        {"a# b", "#", "b"},
        {"a#b#c d", "#", "b#c d"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.line);
        std::FILE* file = TempFileWith(std::string(c.line) + "\n");
        ASSERT_NE(file, nullptr);
        // Both outputs start stale so the test proves that each call overwrites them.
        std::string key = "stale", value = "stale";
        EXPECT_EQ(ReadKeyValueLine(file, key, value), 0);
        EXPECT_EQ(key, c.key);
        EXPECT_EQ(value, c.value);
        std::fclose(file);
    }
}

// The "\r\n" ending is dropped as in ReadLine, the last line is read without a line feed, and the
// call after it returns 1 with both key and value empty.
TEST(ReadKeyValueLineTest, ReturnsEndOfFileAfterTheLastLine) {
    std::FILE* file = TempFileWith("a 1\r\nb 2");
    ASSERT_NE(file, nullptr);
    std::string key, value;
    EXPECT_EQ(ReadKeyValueLine(file, key, value), 0);
    EXPECT_EQ(key + "=" + value, "a=1");
    EXPECT_EQ(ReadKeyValueLine(file, key, value), 0);
    EXPECT_EQ(key + "=" + value, "b=2");
    EXPECT_EQ(ReadKeyValueLine(file, key, value), 1);
    EXPECT_EQ(key + "=" + value, "=");
    std::fclose(file);
}

// Only the exact words "", "0", "false", "no" and "off" read as 0, in any case; "00" and "nope"
// read as 1. IsTrue also lowers its argument in place, which the third column checks.
TEST(IsTrueTest, FalseWordsAndEverythingElse) {
    const struct {
        const char* value;
        int expected;
        const char* lowered;
    } cases[] = {
        {"", 0, ""},       {"0", 0, "0"},     {"false", 0, "false"}, {"FALSE", 0, "false"},
        {"No", 0, "no"},   {"off", 0, "off"}, {"OFF", 0, "off"},     {"1", 1, "1"},
        {"Yes", 1, "yes"}, {"on", 1, "on"},   {"00", 1, "00"},       {"nope", 1, "nope"},
    };
    for (const auto& c : cases) {
        std::string value = c.value;
        EXPECT_EQ(IsTrue(value), c.expected) << c.value;
        EXPECT_EQ(value, c.lowered);
    }
}

// Even when the file is missing, the port is set back to 80 and the extension list is cleared
// before the failure, so a failed load still leaves defaults and no stale entries. It returns 3
// and posts exactly one fatal message.
TEST_F(ConfigFileTest, MissingFileKeepsDefaultsAndPostsFatal) {
    ServerConfig.port = 1234;
    ImageExtensions["stale"] = 1;
    EXPECT_EQ(LoadConfiguration(), 3);
    ASSERT_EQ(log_.messages.size(), 1u);
    EXPECT_EQ(log_.messages[0].first, LogFatal);
    EXPECT_EQ(log_.messages[0].second, "Cannot find Configuration File: lumora.cfg");
    EXPECT_EQ(ServerConfig.port, 80);
    EXPECT_TRUE(ImageExtensions.empty());
    // The search tables are built even without a file.
    ASSERT_EQ(SearchFields.size(), 39u);
    EXPECT_EQ(SearchFields[0], "");
    EXPECT_EQ(SearchFields[1], "Pathname");
    EXPECT_EQ(SearchFields[16], "Date/Time Original");
    EXPECT_EQ(SearchFields[38], "Color Balance");
    EXPECT_EQ(SearchOperators, (CArrayEx<std::string>{"", "Matches", "Does Not Match", "Equals",
                                                      "Not Equal", "Less Than", "Greater Than"}));
}

TEST_F(ConfigFileTest, OneLineFileLeavesEveryOtherSettingAtItsDefault) {
    // Backslashes become slashes and a trailing slash is added, so "D:\Photos" is stored as
    // "D:/Photos/".
    EXPECT_EQ(Load("ImageFolder D:\\Photos"), 0);
    EXPECT_TRUE(log_.messages.empty());
    EXPECT_EQ(ImageFolder, "D:/Photos/");
    EXPECT_EQ(ThumbSize, 200);
    EXPECT_EQ(ThumbThreads, 1);
    EXPECT_EQ(TimestampMode, 2);
    EXPECT_EQ(CgiTimeout, 60);
    EXPECT_EQ(ServerConfig.enable, 1);
    EXPECT_EQ(ServerConfig.custom, 0);
    EXPECT_EQ(ServerConfig.start, 1);
    EXPECT_EQ(ServerConfig.remote, 0);
    EXPECT_EQ(ServerConfig.maxThreads, 256);
    EXPECT_EQ(ServerConfig.maxPerClient, 64);
    EXPECT_EQ(ServerConfig.maxConnections, 0);
    EXPECT_EQ(ServerConfig.address, "127.0.0.1");
    EXPECT_EQ(ServerConfig.portText, "80");
    EXPECT_EQ(ServerConfig.port, 80);
    EXPECT_TRUE(RulesByDir.empty());
}

TEST_F(ConfigFileTest, SingleValuedKeys) {
    // Each helper returns a closure holding a reference to the setting, so c.actual() reads the
    // value after Load has run, not when the table is built.
    auto number = [](const int& n) { return [&n] { return std::to_string(n); }; };
    auto text = [](const std::string& s) { return [&s] { return s; }; };
    const struct {
        const char* line;
        std::function<std::string()> actual;
        const char* expected;
    } cases[] = {
        {"imagefolder /home/me/Pictures", text(ImageFolder), "/home/me/Pictures/"},
        {"IMAGEFOLDER /already/", text(ImageFolder), "/already/"},
        {"thumbfolder .\\thumbs", text(ThumbFolder), "./thumbs/"},
        {"displayprofile C:\\icc\\screen.icc", text(DisplayProfile), "C:/icc/screen.icc"},
        {"thumbsize 100 # small", number(ThumbSize), "100"},
        {"threads 4cores", number(ThumbThreads), "4"},
        {"timestamps web", number(TimestampMode), "0"},
        {"cgitimeout 5", number(CgiTimeout), "5"},
        {"tagwritertimeout 30", number(TagWriterTimeout), "30"},
        {"pagetransform Browser", text(ProcessSettings.pageTransform), "browser"},
        {"pagetransform client", text(ProcessSettings.pageTransform), "server"},
        {"perlexif /usr/bin/tagger -i logs/tx.log", text(PerlExifCommand),
         "/usr/bin/tagger -i logs/tx.log"},
        {"copyright (c) Ann, 2024", text(DefaultCopyright), "(c) Ann, 2024"},
        {"owner Ann #1", text(OwnerName), "Ann #1"},
        {"autorun No", number(AutoRun), "0"},
        {"autorun yes", number(AutoRun), "1"},
        {"serverenable 0", number(ServerConfig.enable), "0"},
        {"servercustom on", number(ServerConfig.custom), "1"},
        {"serverstart false", number(ServerConfig.start), "0"},
        {"serveradmin Ann@Example.org", text(ServerConfig.admin), "Ann@Example.org"},
        {"serverlog logs/Access.log", text(ServerConfig.logFile), "logs/Access.log"},
        {"serverhost Photos.local", text(ServerConfig.host), "Photos.local"},
        {"serverport 8080", text(ServerConfig.portText), "8080"},
        {"serverport 8080", number(ServerConfig.port), "8080"},
        {"serverport web", text(ServerConfig.portText), "web"},
        {"serverport web", number(ServerConfig.port), "0"},
        {"serverremote 1", number(ServerConfig.remote), "1"},
        {"servermaxthreads 32", number(ServerConfig.maxThreads), "32"},
        {"servermaxperclient 8", number(ServerConfig.maxPerClient), "8"},
        {"servermaxconnections 900", number(ServerConfig.maxConnections), "900"},
        {"gpslatituderef N", text(DefaultGpsLatitudeRef), "N"},
        {"gpslatitude 47/1 22/1 3150/100", text(DefaultGpsLatitude), "47/1 22/1 3150/100"},
        {"gpslongituderef E", text(DefaultGpsLongitudeRef), "E"},
        {"gpslongitude 8/1 32/1 0/1", text(DefaultGpsLongitude), "8/1 32/1 0/1"},
        {"gpsaltituderef 0", text(DefaultGpsAltitudeRef), "0"},
        {"gpsaltitude 408/1", text(DefaultGpsAltitude), "408/1"},
        {"gpsimgdirectionref T", text(DefaultGpsImgDirectionRef), "T"},
        {"gpsimgdirection 90/1", text(DefaultGpsImgDirection), "90/1"},
        // Values that go into records and tx.log lines: '|' would split them, so as in typed
        // texts it becomes '$', and control bytes become blanks.
        {"copyright Ann | annphoto.example", text(DefaultCopyright), "Ann $ annphoto.example"},
        {"copyright Ann\tB\x01|", text(DefaultCopyright), "Ann B $"},
        {"gpslatitude 47|1", text(DefaultGpsLatitude), "47$1"},
        {"gpsimgdirectionref T|x", text(DefaultGpsImgDirectionRef), "T$x"},
        {"owner Ann | B", text(OwnerName), "Ann | B"},
        {"perlexif /bin/tw a|b", text(PerlExifCommand), "/bin/tw a|b"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.line);
        // Load only sets the keys it names, so each case resets first and checks its own line
        // alone.
        ResetSettings();
        ASSERT_EQ(Load(std::string(c.line) + "\n"), 0);
        EXPECT_EQ(c.actual(), c.expected);
    }
}

// "off" must read as false: otherwise "serverremote off" lets remote clients in.
TEST_F(ConfigFileTest, ServerRemoteOffKeepsRemoteClientsOut) {
    // When a key appears twice the later line wins, and "off" must clear what "on" set.
    ASSERT_EQ(Load("serverremote on\nserverremote off\nautorun off\n"), 0);
    EXPECT_EQ(ServerConfig.remote, 0);
    EXPECT_EQ(AutoRun, 0);
}

TEST_F(ConfigFileTest, CommentsUnknownKeysAndLaterLines) {
    // Traced: CRLF ending accepted; both '#' lines are comments because '#' is in their first
    // word; the unknown key "colour" and the empty line are skipped without a message; the second
    // "threads" line overrides the first (3); the 5000-byte owner name is kept whole; the last
    // line is read without a line feed.
    ASSERT_EQ(Load("thumbsize 120\r\n"
                   "#thumbsize 100\n"
                   "thumb#size 110\n"
                   "   # indented comment\n"
                   "colour red\n"
                   "\n"
                   "threads 2\n"
                   "threads 3\n"
                   "owner " +
                   std::string(5000, 'a') +
                   "\n"
                   "timestamps 1"),  // the last line has no line feed
              0);
    EXPECT_EQ(ThumbSize, 120);
    EXPECT_EQ(ThumbThreads, 3);
    EXPECT_EQ(OwnerName, std::string(5000, 'a'));
    EXPECT_EQ(TimestampMode, 1);
    EXPECT_TRUE(log_.messages.empty());
}

TEST_F(ConfigFileTest, ListKeysAccumulateWithinALoadOnly) {
    // List items are split at commas, trimmed, lowered, and empty items dropped ("JPG, Tif ,,jpeg"
    // gives three entries). Repeated keys add to the same list, and serverenv splits a name from
    // its value at '=' or at blanks.
    ASSERT_EQ(Load("extensions JPG, Tif ,,jpeg\n"
                   "extensions nef\n"
                   "rawfiles NEF,cr2\n"
                   "serverallowip 192.168.1.\n"
                   "serverallowip 10.0.0.5\n"
                   "serverdenyip 192.168.1.13\n"
                   "serverenv PERL5LIB=D:/lib\n"
                   "serverenv TZ  Europe/Zurich\n"),
              0);
    // Each extension is stored as a key with value 1; gathering the keys in a std::set makes the
    // check independent of map order.
    const auto keys = [](const CMapEx<std::string, int>& set) {
        std::set<std::string> out;
        for (const auto& [key, value] : set) {
            EXPECT_EQ(value, 1) << key;
            out.insert(key);
        }
        return out;
    };
    EXPECT_EQ(keys(ImageExtensions), (std::set<std::string>{"jpg", "tif", "jpeg", "nef"}));
    EXPECT_EQ(keys(RawExtensions), (std::set<std::string>{"nef", "cr2"}));
    EXPECT_EQ(ServerConfig.allowIp, (CArrayEx<std::string>{"192.168.1.", "10.0.0.5"}));
    EXPECT_EQ(ServerConfig.denyIp, (CArrayEx<std::string>{"192.168.1.13"}));
    EXPECT_EQ(
        (std::map<std::string, std::string>(ServerConfig.env.begin(), ServerConfig.env.end())),
        (std::map<std::string, std::string>{{"PERL5LIB", "D:/lib"}, {"TZ", "Europe/Zurich"}}));

    // A second load starts the lists afresh.
    ASSERT_EQ(Load("extensions png\n"), 0);
    EXPECT_EQ(keys(ImageExtensions), (std::set<std::string>{"png"}));
    EXPECT_TRUE(RawExtensions.empty());
    EXPECT_TRUE(ServerConfig.allowIp.empty());
    EXPECT_TRUE(ServerConfig.env.empty());
}

// A folder named like the file, or a file that cannot be read, is the missing-file case.
TEST_F(ConfigFileTest, FolderOrUnreadableFileIsTheMissingFileCase) {
    // A directory cannot be read as the file, so the result is 3 with the same single fatal
    // message, stale extensions are cleared and the search tables are still built.
    std::filesystem::create_directory(kConfigFileName);
    ImageExtensions["stale"] = 1;
    EXPECT_EQ(LoadConfiguration(), 3);
    ASSERT_EQ(log_.messages.size(), 1u);
    EXPECT_EQ(log_.messages[0], std::make_pair(int(LogFatal),
                                               std::string("Cannot find Configuration File: lumora.cfg")));
    EXPECT_TRUE(ImageExtensions.empty());
    EXPECT_EQ(SearchFields.size(), 39u);
}

// Parsing is separate from the file and the process settings: the same text gives the same
// value, and a list of any length is taken in one pass.
TEST_F(ConfigFileTest, ParseGivesAValueAndLeavesTheProcessSettingsAlone) {
    ImageFolder = "/kept/";
    // ParseConfiguration returns a Settings value and leaves the globals alone, so ImageFolder
    // keeps "/kept/"; "a, B ,,c," gives three extensions, lowered, with empty items dropped.
    Settings parsed = ParseConfiguration("imagefolder /new\nExtensions  a, B ,,c,\r\nowner Ann #1");
    EXPECT_EQ(parsed.imageFolder, "/new/");
    EXPECT_EQ(parsed.ownerName, "Ann #1");
    EXPECT_EQ(parsed.imageExtensions.size(), 3u);
    EXPECT_TRUE(parsed.imageExtensions.Contains("b"));
    EXPECT_EQ(parsed.thumbSize, 200);
    EXPECT_EQ(ImageFolder, "/kept/");

    // Settings the text does not name keep the value they start from.
    Settings start;
    // The overload that takes a starting Settings only changes the keys the text names, so the
    // owner name and the mime entry carry over.
    start.ownerName = "Bea";
    start.server.mimes["jpg"] = "image/jpeg";
    Settings over = ParseConfiguration("thumbsize 90", start);
    EXPECT_EQ(over.ownerName, "Bea");
    EXPECT_EQ(over.thumbSize, 90);
    EXPECT_EQ(over.server.mimes.size(), 1u);

    // 200000 items over 1000 names: per thousand, 10 take 3 bytes, 90 take 4 and 900 take 5, which
    // is 4890 bytes; times 200 that is 978000 bytes on one line. Duplicate names collapse, giving
    // 1000 entries.
    std::string many = "extensions ";
    for (int i = 0; i < 200000; ++i) many += "e" + std::to_string(i % 1000) + ",";
    EXPECT_EQ(ParseConfiguration(many).imageExtensions.size(), 1000u);
}

TEST_F(ConfigFileTest, DirectoryBlocks) {
    // A <serverdir> line opens a block keyed by its path, lowered, with slashes and a trailing
    // slash; dir keys before any block or after </serverdir> are ignored, so "/after" and gif go
    // nowhere. A block without a closing line runs until the next <serverdir>.
    ASSERT_EQ(Load("dirpathname /outside\n"  // no block yet: ignored
                   "<serverdir /Photos/>\n"
                   "dirpathname D:\\Pictures\\\n"
                   "dirindexoptions yes\n"
                   "direxecute off\n"
                   "dirindexpages index.html\n"
                   "dirindexpages Index.shtml\n"
                   "diruserpass ann:Secret\n"
                   "diruserpass bob   $6$salt$Hash\n"
                   "dirmime PL !/usr/Bin/Perl/\n"
                   "dirmime JPG image/JPEG\n"
                   "dirmime txt\n"   // no type: ignored
                   "thumbsize 90\n"  // global keys keep their meaning inside a block
                   "</serverdir>\n"
                   "dirpathname /after\n"
                   "dirmime gif image/gif\n"
                   "<serverdir \\CGI-bin>\n"
                   "direxecute 1\n"
                   "dirpathname /\n"
                   "<serverdir /photos>\n"  // reopening switches back to the same entry
                   "dirindexpages default.htm\n"),
              0);
    EXPECT_EQ(ThumbSize, 90);
    // "/Photos/" and "/photos" give the same key, so reopening adds to the first entry instead of
    // creating a third.
    ASSERT_EQ(RulesByDir.size(), 2u);
    ASSERT_TRUE(RulesByDir.Contains("/photos/"));
    ASSERT_TRUE(RulesByDir.Contains("/cgi-bin/"));

    // Contains was asserted just above, so Find returns an entry and dereferencing it is valid
    // here.
    const tagHSRULESBYDIR& photos = *RulesByDir.Find("/photos/");
    EXPECT_EQ(photos.dir, "/photos/");
    // The folder's trailing slash is dropped; the mime type below keeps its case but also loses
    // its trailing slash, while the extension is lowered. diruserpass splits at a colon or at
    // blanks.
    EXPECT_EQ(photos.pathName, "D:/Pictures");
    EXPECT_EQ(photos.indexOptions, 1);
    EXPECT_EQ(photos.execute, 0);
    EXPECT_EQ(photos.indexPages,
              (CArrayEx<std::string>{"index.html", "Index.shtml", "default.htm"}));
    EXPECT_EQ((std::map<std::string, std::string>(photos.userPass.begin(), photos.userPass.end())),
              (std::map<std::string, std::string>{{"ann", "Secret"}, {"bob", "$6$salt$Hash"}}));
    EXPECT_EQ(
        (std::map<std::string, std::string>(photos.mime.begin(), photos.mime.end())),
        (std::map<std::string, std::string>{{"pl", "!/usr/Bin/Perl"}, {"jpg", "image/JPEG"}}));

    const tagHSRULESBYDIR& cgi = *RulesByDir.Find("/cgi-bin/");
    EXPECT_EQ(cgi.dir, "/cgi-bin/");
    EXPECT_EQ(cgi.pathName, "/");  // the root folder keeps its slash
    EXPECT_EQ(cgi.execute, 1);
    // Index options default to 0 when a block never sets them.
    EXPECT_EQ(cgi.indexOptions, 0);
    EXPECT_TRUE(cgi.mime.empty());
}

}  // namespace
}  // namespace lum
