// Server-parsed pages over a small tree of virtual directories: the three directive forms, the
// bracketed messages, directives split by the block end, and includes kept inside their folder.
#include "server/ssi.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <map>

#include "core/text.h"
#include "server/cgi.h"
#include "tests/server/cgi/cgi_support.h"
#include "tests/support/test_util.h"

namespace lum {
namespace {

namespace fs = std::filesystem;

// Fixture that builds a fresh temporary tree for each test: a web root, an includes folder, a CGI
// folder and one file outside all of them. Callbacks play the server's part: directory lookup over
// directories_, types chosen by extension, a send that collects output in sent_ up to sendLimit_,
// and runCgi through RunCgi.
class SsiTest : public ::testing::Test {
protected:
    void SetUp() override {
        // Installed before anything is served so that warnings raised while serving land in
        // log_.messages, which Warnings() reads; TearDown removes it again.
        SetMainDialog(&log_);
        const fs::path root = tree_.path();
        test::WriteText(root / "www/docs/foot.html", "<footer>");
        test::WriteText(root / "www/docs/nested.shtml",
                        "N<!--#include virtual=\"/inc/head.html\" -->N");
        // The script prints its working directory after the header, so a test can see in which
        // folder an exec ran.
        test::WriteText(root / "www/docs/run.cgi", "printf 'Content-Type: text/plain\\n\\n'; pwd");
        // mimeType maps .bad to an interpreter path that does not exist, so running this file
        // cannot succeed.
        test::WriteText(root / "www/docs/broken.bad", "echo never");
        // This file lies inside the "/" directory, so a climbing include that stops at the URL
        // root can reach it without leaving the tree.
        test::WriteText(root / "www/etc/passwd", "www passwd");
        test::WriteText(root / "includes/head.html", "<header>");
        // Names a request path may not hold: a decoded control byte, DEL too, is refused.
        test::WriteText(root / "includes/del\x7f.html", "<del>");
        // A decoded ESC byte in a request path is refused, so this file exists but must never be
        // found.
        test::WriteText(root / "includes/esc\x1b.html", "<esc>");
        // outside.html lies under no directory key; link.html inside includes points at it, so any
        // lookup that followed the link would leak "secret".
        test::WriteText(root / "outside.html", "secret");
        fs::create_symlink(root / "outside.html", root / "includes/link.html");
        // The first test expects this to print "hi INCLUDED", the protocol value the included run
        // reports.
        test::WriteText(root / "cgi/hello.cgi",
                        "printf 'Content-Type: text/plain\\n\\n'; printf \"hi $SERVER_PROTOCOL\"");
        // An empty folder inside /inc/: including "/inc/sub" names a directory rather than a file
        // and is expected to give Not found.
        fs::create_directories(root / "includes/sub");

        // Keys sorted, as the server holds them; the longest matching key wins.
        directories_ = {
            {"/", (root / "www").string(), false},
            {"/cgi/", (root / "cgi").string(), true},
            {"/inc/", (root / "includes").string(), false},
        };
        // Relative file= and exec values resolve against this page's folder, and every warning
        // names its urlPath, as in "on /docs/a.shtml".
        page_.urlPath = "/docs/a.shtml";
        page_.filePath = (root / "www/docs/a.shtml").string();
        test::WriteText(page_.filePath, "");

        // Appends "/" and lowercases, so "/inc" and "/INC/head.html" both match key "/inc/".
        // Because directories_ is sorted and each match overwrites found, the last match is the
        // longest: "/inc/head.html/" matches "/" and then "/inc/", leaving "/inc/". Any path
        // starting with "/" matches at least "/".
        callbacks_.findDirectory = [this](const std::string& path, SsiDirectory& found) {
            const std::string withSlash = ToLowerAscii(path + "/");
            bool any = false;
            for (const SsiDirectory& directory : directories_) {
                if (withSlash.compare(0, directory.key.size(), directory.key) == 0) {
                    found = directory;
                    any = true;
                }
            }
            return any;
        };
        // Chooses by the text after the last dot; a name without a dot gives npos + 1 == 0, so the
        // whole name is looked up. Values starting with "!" name an interpreter rather than a
        // content type.
        callbacks_.mimeType = [](const std::string& file, const SsiDirectory&) -> std::string {
            static const std::map<std::string, std::string> types = {
                {"html", "text/html"},
                {"shtml", "server-parsed"},
                {"cgi", "!/bin/sh"},
                {"bad", "!/nonexistent/interpreter"}};
            const auto found = types.find(file.substr(file.rfind('.') + 1));
            return found == types.end() ? "application/octet-stream" : found->second;
        };
        // A write that would take sent_ past sendLimit_ is refused whole and appends nothing;
        // FailedSendEndsThePage relies on this false return.
        callbacks_.send = [this](const char* data, size_t size) {
            if (sent_.size() + size > sendLimit_) return false;
            sent_.append(data, size);
            return true;
        };
        // Runs the script as an included GET for the current page, its body going through the same
        // send callback so CGI output is interleaved with the page text in sent_.
        callbacks_.runCgi = [this](const std::string& file, const std::string& interpreter,
                                   const std::string& workDir) {
            CgiRequest request;
            request.filePath = file;
            request.interpreter = interpreter;
            request.workDir = workDir;
            request.included = true;
            request.method = "GET";
            request.urlPath = page_.urlPath;
            CgiCallbacks cgi;
            // The copied function still captures this, so CGI output also lands in sent_ and still
            // honours sendLimit_.
            cgi.sendBody = callbacks_.send;
            return RunCgi(request, cgi);
        };
    }
    void TearDown() override { SetMainDialog(nullptr); }

    // Serves the page from memory, in reads of at most readSize bytes.
    int Serve(const std::string& page, size_t readSize = kSsiBlockSize) {
        // Only sent_ is reset here; log_ keeps its messages until a test clears it.
        sent_.clear();
        size_t at = 0;
        return ServeParsedHtml(
            [&](char* data, size_t size) -> long {
                // Each read is bounded by the caller's buffer, readSize and the bytes left, and
                // returns 0 once the page is used up; readSize 7 feeds the parser many short reads
                // instead of whole blocks.
                const size_t n = std::min({size, readSize, page.size() - at});
                std::copy_n(page.data() + at, n, data);
                at += n;
                return static_cast<long>(n);
            },
            page_, callbacks_);
    }

    // Keeps only warning-kind messages, in the order they were logged.
    std::vector<std::string> Warnings() const {
        std::vector<std::string> texts;
        for (const auto& [kind, text] : log_.messages) {
            if (kind == LogWarning) texts.push_back(text);
        }
        return texts;
    }

    test::ScopedTempDir tree_{"lum-ssi"};
    test::LogCapture log_;
    std::vector<SsiDirectory> directories_;
    SsiPage page_;
    SsiCallbacks callbacks_;
    std::string sent_;
    // SIZE_MAX leaves send unlimited unless a test lowers it.
    size_t sendLimit_ = SIZE_MAX;
};

// Each case serves a page and checks the text sent and the warnings. A failed directive is sent as
// " [Message] " followed by its original text, and logs one warning naming the message and the
// page.
TEST_F(SsiTest, DirectivesAreReplacedOrAnsweredWithTheirMessage) {
    const std::string workDir = fs::canonical(tree_.path() / "www/docs").string() + "/\n";
    const struct {
        const char* page;
        std::string expected;
        const char* warning;  // "" for none
    } cases[] = {
        {"plain <!-- comment --> a > b <!- <!-", "plain <!-- comment --> a > b <!- <!-", ""},
        {"A<!--#include virtual=\"/inc/head.html\" -->B", "A<header>B", ""},
        {"A<!--#include   virtual='/inc/head.html'-->B", "A<header>B", ""},
        {"A<!--#include virtual=\"/inc/%68ead.html\" -->B", "A<header>B", ""},
        {"A<!--#include file=\"foot.html\" -->B", "A<footer>B", ""},
        {"A<!--#include file=\"../docs/./foot.html\" -->B", "A<footer>B", ""},
        {"A<!--#echo var=\"DATE_LOCAL\" -->B", "A [Bad tag] <!--#echo var=\"DATE_LOCAL\" -->B",
         "Bad tag"},
        {"A<!--#include virtual=\"\" -->B", "A [Bad tag] <!--#include virtual=\"\" -->B",
         "Bad tag"},
        {"A<!--#exec cgi=\"/docs/run.cgi\" -->B",
         "A [No exec] <!--#exec cgi=\"/docs/run.cgi\" -->B", "No exec"},
        {"A<!--#include virtual=\"/docs/missing.html\" -->B",
         "A [Not found] <!--#include virtual=\"/docs/missing.html\" -->B", "Not found"},
        {"A<!--#include virtual=\"/inc/sub\" -->B",
         "A [Not found] <!--#include virtual=\"/inc/sub\" -->B", "Not found"},
        {"A<!--#exec cgi=\"/cgi/hello.cgi\" -->B", "Ahi INCLUDEDB", ""},
        {"A<!--#exec cgi=\"/cgi/../docs/broken.bad\" -->B",
         "A [No exec] <!--#exec cgi=\"/cgi/../docs/broken.bad\" -->B", "No exec"},
        {"A<!--#include virtual=\"/docs/nested.shtml\" -->B",
         "AN<!--#include virtual=\"/inc/head.html\" -->NB", ""},
        {"<!--#include virtual=\"/inc/head.html\"--><!--#include file=\"foot.html\"-->",
         "<header><footer>", ""},
        {"A<!--#include virtual=x", "A [] <!--#include virtual=x", ""},
        {"A<!--#include virtual=\"/inc/esc%1B.html\" -->B",
         "A [Not found] <!--#include virtual=\"/inc/esc%1B.html\" -->B", "Not found"},
        {"A<!--#include virtual=\"/inc/del%7F.html\" -->B",
         "A [Not found] <!--#include virtual=\"/inc/del%7F.html\" -->B", "Not found"},
    };
    // Cleared per case so warnings from earlier cases do not count.
    for (const auto& c : cases) {
        log_.messages.clear();
        EXPECT_EQ(Serve(c.page), 1) << c.page;
        EXPECT_EQ(sent_, c.expected) << c.page;
        // No warning is expected only when the message is empty and no " [] " appears. The
        // unterminated "virtual=x" case has an empty message yet sends " [] ", so it expects
        // "Error processing SSI -  on /docs/a.shtml" with two spaces.
        const std::vector<std::string> expectedWarnings =
            std::string(c.warning).empty() && c.expected.find(" [] ") == std::string::npos
                ? std::vector<std::string>{}
                : std::vector<std::string>{"Error processing SSI - " + std::string(c.warning) +
                                           " on /docs/a.shtml"};
        EXPECT_EQ(Warnings(), expectedWarnings) << c.page;
    }
}

TEST_F(SsiTest, ExecRunsInThePagesFolderOrFailsVisibly) {
    directories_[0].execute = true;
    const std::string folder = fs::canonical(tree_.path() / "www/docs").string();
    EXPECT_EQ(Serve("<!--#exec cgi=\"run.cgi\" -->"), 1);
    EXPECT_EQ(sent_, folder + "\n");
    EXPECT_EQ(Serve("A<!--#exec cgi=\"broken.bad\" -->B"), 1);
    EXPECT_EQ(sent_, "A [Exec failed] <!--#exec cgi=\"broken.bad\" -->B");
}

// Each value must produce its expected text, and "secret" from the file outside the tree must
// never appear, whatever the value.
TEST_F(SsiTest, IncludesNeverLeaveTheirVirtualDirectory) {
    const struct {
        const char* value;
        const char* expected;
    } cases[] = {
        // Climbing is cut at the root of the URL space, so this stays in "/".
        {"/inc/../../../etc/passwd", "www passwd"},
        {"..%2f..%2f..%2foutside.html", "[Not found]"},
        {"/inc/..%5c..%5coutside.html", "[Not found]"},
        {"/inc/link.html", "[Not found]"},  // a link inside that points outside
        {"/inc/head.html%00.txt", "[Not found]"},
    };
    for (const auto& c : cases) {
        Serve(std::string("<!--#include virtual=\"") + c.value + "\" -->");
        EXPECT_NE(sent_.find(c.expected), std::string::npos) << c.value << " gave " << sent_;
        EXPECT_EQ(sent_.find("secret"), std::string::npos) << c.value;
    }
}

// filler places the directive `before` bytes ahead of the end of the first block: with before 1
// only "<" lies in the first block, with the directive size minus 1 all but ">" does. Each layout
// is served with full-block reads and with 7-byte reads.
TEST_F(SsiTest, BlockBoundariesNeverSplitOrRepeatText) {
    const std::string directive = "<!--#include virtual=\"/inc/head.html\" -->";
    for (size_t before : {size_t{1}, size_t{4}, size_t{5}, size_t{16}, directive.size() - 1}) {
        // The directive starts `before` bytes before the end of the first block.
        std::string filler(kSsiBlockSize - before, 'x');
        for (size_t i = 0; i < filler.size(); i += 97) filler[i] = '\n';
        for (size_t readSize : {kSsiBlockSize, size_t{7}}) {
            EXPECT_EQ(Serve(filler + directive + "tail", readSize), 1);
            EXPECT_TRUE(sent_ == filler + "<header>tail") << before << " " << readSize;
        }
    }
    // A page without directives much larger than a block, ending in what looks like a start.
    std::string big(3 * kSsiBlockSize + 123, 'y');
    // "<!--" every 1013 bytes is never followed by "#", so nothing is a directive, and the final
    // "<!--" runs into the end of input; all of it must come out unchanged and nothing may be
    // logged.
    for (size_t i = 0; i < big.size(); i += 1013) big.replace(i, 4, "<!--");
    big += "<!--";
    EXPECT_EQ(Serve(big), 1);
    EXPECT_TRUE(sent_ == big);
    EXPECT_TRUE(log_.messages.empty());
}

// The value alone is kSsiBlockSize bytes, so no directive end fits in a block: it is sent as text
// after " [] " with an empty-reason warning, and the foot.html include later on the same page is
// expected to stay as text too.
TEST_F(SsiTest, DirectiveWithoutEndWithinABlockIsSentAsText) {
    const std::string longOne = "<!--#include virtual=\"" + std::string(kSsiBlockSize, 'a');
    const std::string page = "head" + longOne + "\" -->rest<!--#include file=\"foot.html\"-->";
    EXPECT_EQ(Serve(page), 1);
    EXPECT_TRUE(sent_ == "head [] " + page.substr(4));
    EXPECT_EQ(Warnings(), std::vector<std::string>{"Error processing SSI -  on /docs/a.shtml"});

    // One that just fits in a block is carried out.
    const std::string start = "<!--#include virtual=\"/inc/head.html\"";
    // The directive ends at ">" after padding spaces and is exactly kSsiBlockSize bytes, as the
    // ASSERT confirms, so it is the largest directive still carried out.
    const std::string fits = start + std::string(kSsiBlockSize - start.size() - 1, ' ') + ">";
    ASSERT_EQ(fits.size(), kSsiBlockSize);
    EXPECT_EQ(Serve("zz" + fits + "end"), 1);
    EXPECT_EQ(sent_, "zz<header>end");
}

// With a limit of 3, "AB" fits but adding "<header>" would reach 10, so send fails and Serve
// returns 0. Once the limit is lifted, an empty page succeeds and sends nothing.
TEST_F(SsiTest, FailedSendEndsThePage) {
    sendLimit_ = 3;
    EXPECT_EQ(Serve("AB<!--#include virtual=\"/inc/head.html\" -->C"), 0);
    EXPECT_EQ(Serve("ABCD"), 0);
    sendLimit_ = SIZE_MAX;
    EXPECT_EQ(Serve(""), 1);
    EXPECT_EQ(sent_, "");
}

// Covers case-insensitive keys, relative values resolved from the page's folder ("head.html" from
// /inc/page.shtml lands in includes), %20 decoded to a space, a folder that maps but is not found,
// climbing that cannot pass the root, and a decoded newline refused before any key is chosen.
TEST_F(SsiTest, MapVirtualPathGoesThroughTheDirectoryOfTheCanonicalPath) {
    const std::string root = tree_.path().string();
    const struct {
        const char* value;
        const char* page;
        bool found;
        std::string file;
        const char* key;
    } cases[] = {
        {"/inc/head.html", "/docs/a.shtml", true, root + "/includes/head.html", "/inc/"},
        {"/INC/head.html", "/docs/a.shtml", true, root + "/includes/head.html", "/inc/"},
        {"foot.html", "/docs/a.shtml", true, root + "/www/docs/foot.html", "/"},
        {"head.html", "/inc/page.shtml", true, root + "/includes/head.html", "/inc/"},
        {"/a%20b.html", "/x", true, root + "/www/a b.html", "/"},
        {"/inc", "/x", false, "", "/inc/"},
        {"/../..", "/x", false, "", "/"},
        {"/a%0ab.html", "/x", false, "", ""},
    };
    for (const auto& c : cases) {
        SsiTarget target;
        EXPECT_EQ(MapVirtualPath(c.value, c.page, callbacks_, target), c.found) << c.value;
        if (c.found) {
            EXPECT_EQ(target.filePath, c.file) << c.value;
            EXPECT_EQ(target.directory.key, c.key) << c.value;
        }
    }
}

TEST_F(SsiTest, PageFromADescriptor) {
    const fs::path page = tree_.path() / "www/docs/fd.shtml";
    test::WriteText(page, "x<!--#include file=\"foot.html\"-->y");
    // O_CLOEXEC keeps the descriptor out of any CGI child started while the page is served.
    const int fd = ::open(page.c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    sent_.clear();
    EXPECT_EQ(ServeParsedHtml(ReadFromFd(fd), page_, callbacks_), 1);
    ::close(fd);
    EXPECT_EQ(sent_, "x<footer>y");
}

}  // namespace
}  // namespace lum
