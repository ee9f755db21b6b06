// The server's own XSLT: which requests get HTML, the stylesheet named by a page, reparsing a
// changed stylesheet, the security preferences and failures that must not give half a page.
#include "webapp/page_transform.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>

#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/test_util.h"

namespace lum {
namespace {

namespace fs = std::filesystem;

TEST(AcceptsHtmlTest, NavigationListsTextHtml) {
    struct Case {
        const char* accept;
        bool html;
    };
    const Case cases[] = {
        // Chromium's and Firefox's page navigation.
        {"text/html,application/xhtml+xml,application/xml;q=0.9,image/avif,image/webp,"
         "image/apng,*/*;q=0.8,application/signed-exchange;v=b3;q=0.7",
         true},
        {"text/html,application/xhtml+xml,application/xml;q=0.9,*/*;q=0.8", true},
        {"TEXT/HTML", true},
        {"application/xml, text/html ; q=0.5", true},
        {"text/html;level=1", true},
        // A plain client, a script's fetch, an XML client.
        {"", false},
        {"*/*", false},
        {"text/*", false},
        {"application/xml", false},
        {"text/xml", false},
        {"text/htmlx", false},
        {"text/html;q=0", false},
        {"text/html; q=0.000, */*", false},
    };
    for (const Case& c : cases) EXPECT_EQ(AcceptsHtml(c.accept), c.html) << c.accept;
}

TEST(StylesheetOfPageTest, PlainFileNamesOnly) {
    const std::string head = "<?xml version=\"1.0\" encoding=\"utf-8\"?>\r\n";
    EXPECT_EQ(StylesheetOfPage(head + "<?xml-stylesheet type=\"text/xsl\" href=\"Browse.xsl\"?>"
                                      "\r\n<Browse/>"),
              "Browse.xsl");
    EXPECT_EQ(StylesheetOfPage(head + "<Browse/>"), "");
    EXPECT_EQ(StylesheetOfPage("<?xml-stylesheet href=\"../etc/x.xsl\"?><a/>"), "");
    EXPECT_EQ(StylesheetOfPage("<?xml-stylesheet href=\"/x.xsl\"?><a/>"), "");
    EXPECT_EQ(StylesheetOfPage("<?xml-stylesheet href=\"http://h/x.xsl\"?><a/>"), "");
    EXPECT_EQ(StylesheetOfPage("<?xml-stylesheet type=\"text/xsl\"?><a href=\"x.xsl\"/>"), "");
}

std::string Sheet(const std::string& body, const std::string& top = "") {
    return "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n"
           "<xsl:stylesheet version=\"1.0\" xmlns:xsl=\"http://www.w3.org/1999/XSL/Transform\">\n" +
           top + "<xsl:output method=\"html\" encoding=\"utf-8\"/>\n<xsl:template match=\"/\">" +
           body + "</xsl:template>\n</xsl:stylesheet>\n";
}

const char kPage[] =
    "<?xml version=\"1.0\" encoding=\"utf-8\"?>\r\n"
    "<?xml-stylesheet type=\"text/xsl\" "
    "href=\"Page.xsl\"?>\r\n<Page><Owner>A&amp;B</Owner></Page>\r\n";

class PageTransformTest : public ::testing::Test {
protected:
    void Write(const std::string& relative, const std::string& text) {
        const fs::path path = web_ / relative;
        fs::create_directories(path.parent_path());
        // A new file (new inode) each time, as an editor's save or a copy makes it.
        fs::remove(path);
        std::ofstream(path, std::ios::binary) << text;
    }
    bool Run(const std::string& sheet = "Page.xsl", const std::string& xml = kPage) {
        return TransformPage(xml, web_.string(), sheet, html_, error_) ==
               PageTransformResult::kDone;
    }

    test::ScopedTempDir dir_{"lum_xslt"};
    fs::path web_ = dir_.path() / "www";
    std::string html_;
    std::string error_;
};

TEST_F(PageTransformTest, TransformsWithIncludesAndReparsesChangedFiles) {
    Write("common/frame.xsl",
          "<?xml version=\"1.0\"?>\n<xsl:stylesheet version=\"1.0\" "
          "xmlns:xsl=\"http://www.w3.org/1999/XSL/Transform\">"
          "<xsl:template name=\"f\"><b>one</b></xsl:template></xsl:stylesheet>\n");
    Write("Page.xsl", Sheet("<p><xsl:value-of select=\"/Page/Owner\"/></p><xsl:call-template "
                            "name=\"f\"/>",
                            "<xsl:include href=\"common/frame.xsl\"/>"));
    ASSERT_TRUE(Run()) << error_;
    EXPECT_NE(html_.find("<p>A&amp;B</p><b>one</b>"), std::string::npos) << html_;

    // The included file changes: the stylesheet is parsed again.
    Write("common/frame.xsl",
          "<?xml version=\"1.0\"?>\n<xsl:stylesheet version=\"1.0\" "
          "xmlns:xsl=\"http://www.w3.org/1999/XSL/Transform\">"
          "<xsl:template name=\"f\"><b>two</b></xsl:template></xsl:stylesheet>\n");
    ASSERT_TRUE(Run()) << error_;
    EXPECT_NE(html_.find("<b>two</b>"), std::string::npos) << html_;

    // The stylesheet itself breaks: no HTML at all, then it is fixed and works again.
    Write("Page.xsl",
          "<xsl:stylesheet version=\"1.0\" "
          "xmlns:xsl=\"http://www.w3.org/1999/XSL/Transform\"><xsl:template");
    EXPECT_FALSE(Run());
    EXPECT_EQ(html_, "");
    EXPECT_NE(error_.find("does not parse"), std::string::npos) << error_;
    EXPECT_FALSE(Run());  // still broken: the failure is kept, not parsed again
    Write("Page.xsl", Sheet("<i>fixed</i>"));
    ASSERT_TRUE(Run()) << error_;
    EXPECT_NE(html_.find("<i>fixed</i>"), std::string::npos);

    // A page that is not well-formed, a missing stylesheet.
    EXPECT_FALSE(Run("Page.xsl", "<Page><Owner></Page>"));
    EXPECT_EQ(html_, "");
    EXPECT_FALSE(Run("Missing.xsl"));
    EXPECT_FALSE(Run(""));
}

TEST_F(PageTransformTest, SecurityPreferencesRefuseWritesNetworkAndFilesOutsideTheWebFolder) {
    const fs::path outside = dir_.path() / "secret.xml";
    std::ofstream(outside) << "<secret>outside</secret>";
    Write("data/inside.xml", "<inside>yes</inside>");
    Write("Inside.xsl", Sheet("<p><xsl:value-of select=\"document('data/inside.xml')\"/></p>"));
    ASSERT_TRUE(Run("Inside.xsl")) << error_;
    EXPECT_NE(html_.find("<p>yes</p>"), std::string::npos) << html_;

    const fs::path written = dir_.path() / "written.html";
    const fs::path made = dir_.path() / "made" / "x.html";
    struct Case {
        const char* name;
        std::string sheet;
    };
    const std::vector<Case> cases = {
        {"write a file",
         Sheet("<xsl:document href=\"" + written.string() + "\"><p>x</p></xsl:document>")},
        {"create a folder",
         Sheet("<xsl:document href=\"" + made.string() + "\"><p>x</p></xsl:document>")},
        {"read outside",
         Sheet("<p><xsl:value-of select=\"document('" + outside.string() + "')\"/></p>")},
        {"read outside relatively",
         Sheet("<p><xsl:value-of select=\"document('../secret.xml')\"/></p>")},
        {"read a file URL",
         Sheet("<p><xsl:value-of select=\"document('file://" + outside.string() + "')\"/></p>")},
        {"read the network",
         Sheet("<p><xsl:value-of select=\"document('http://127.0.0.1:9/x.xml')\"/></p>")},
    };
    for (const Case& c : cases) {
        Write("Bad.xsl", c.sheet);
        // A refusal fails the whole page: nothing from outside, no half page.
        EXPECT_FALSE(Run("Bad.xsl")) << c.name << ": " << html_;
        EXPECT_EQ(html_, "") << c.name;
        EXPECT_NE(error_.find("refused"), std::string::npos) << c.name << ": " << error_;
    }
    EXPECT_FALSE(fs::exists(written));
    EXPECT_FALSE(fs::exists(made.parent_path()));

    // An include from outside the web folder is refused, so the stylesheet does not parse.
    std::ofstream(dir_.path() / "evil.xsl")
        << "<xsl:stylesheet version=\"1.0\" xmlns:xsl=\"http://www.w3.org/1999/XSL/Transform\"/>";
    Write("Include.xsl", Sheet("<p/>", "<xsl:include href=\"../evil.xsl\"/>"));
    EXPECT_FALSE(Run("Include.xsl"));
    EXPECT_EQ(html_, "");
}

// An external entity declared in a stylesheet, or in a file it reads with document(), names a
// file outside the web folder: the entity is refused and nothing of the file reaches the page.
TEST_F(PageTransformTest, ExternalEntitiesCannotReadOutsideTheWebFolder) {
    const fs::path secret = dir_.path() / "secret.txt";
    std::ofstream(secret) << "TOPSECRET";
    const std::string doctype = "<!DOCTYPE d [<!ENTITY e SYSTEM \"file://" + secret.string() +
                                "\">]>\n";
    const std::string sheetEntity =
        "<?xml version=\"1.0\"?>\n<!DOCTYPE xsl:stylesheet [<!ENTITY e SYSTEM \"file://" +
        secret.string() +
        "\">]>\n<xsl:stylesheet version=\"1.0\" "
        "xmlns:xsl=\"http://www.w3.org/1999/XSL/Transform\"><xsl:output method=\"html\"/>"
        "<xsl:template match=\"/\"><p>&e;</p></xsl:template></xsl:stylesheet>\n";
    struct Case {
        const char* name;
        std::string data;  // data/doc.xml, read with document()
        std::string sheet;
    };
    const std::vector<Case> cases = {
        {"entity in the stylesheet", "<d/>", sheetEntity},
        {"entity in a document() file", "<?xml version=\"1.0\"?>\n" + doctype + "<d>&e;</d>",
         Sheet("<p><xsl:value-of select=\"document('data/doc.xml')\"/></p>")},
        {"external DTD of a document() file",
         "<?xml version=\"1.0\"?>\n<!DOCTYPE d SYSTEM \"file://" + secret.string() +
             "\"><d>x</d>",
         Sheet("<p><xsl:value-of select=\"document('data/doc.xml')\"/></p>")},
    };
    for (const Case& c : cases) {
        Write("data/doc.xml", c.data);
        Write("Entity.xsl", c.sheet);
        Run("Entity.xsl");
        EXPECT_EQ(html_.find("TOPSECRET"), std::string::npos) << c.name << ": " << html_;
        EXPECT_EQ(error_.find("TOPSECRET"), std::string::npos) << c.name << ": " << error_;
    }
    // The first two cases must be failures, not pages with a hole where the entity was.
    Write("data/doc.xml", cases[1].data);
    Write("Entity.xsl", cases[1].sheet);
    EXPECT_FALSE(Run("Entity.xsl")) << html_;
    EXPECT_NE(error_.find("refused"), std::string::npos) << error_;
    Write("Entity.xsl", cases[0].sheet);
    EXPECT_FALSE(Run("Entity.xsl")) << html_;
    EXPECT_NE(error_.find("refused"), std::string::npos) << error_;

    // An entity inside the web folder still works.
    Write("data/part.txt", "inside");
    Write("data/doc.xml", "<?xml version=\"1.0\"?>\n<!DOCTYPE d [<!ENTITY e SYSTEM \"part.txt\">]>"
                          "<d>&e;</d>");
    Write("Entity.xsl", cases[1].sheet);
    ASSERT_TRUE(Run("Entity.xsl")) << error_;
    EXPECT_NE(html_.find("<p>inside</p>"), std::string::npos) << html_;
}

// Small limits, back to the defaults after the test.
class PageTransformLimitsTest : public PageTransformTest {
protected:
    void Limit(unsigned concurrent, size_t memory, std::chrono::milliseconds wait,
               std::chrono::milliseconds time) {
        PageTransformLimits limits;
        limits.concurrent = concurrent;
        limits.memory = memory;
        limits.wait = wait;
        limits.time = time;
        SetPageTransformLimits(limits);
    }
    void TearDown() override { SetPageTransformLimits(PageTransformLimits{}); }
};

// A stylesheet that never ends: one whose string doubles on every call, and one that calls
// itself twice on every level, 40 levels deep (no depth limit reached, little memory, 2^40
// calls). Both are stopped and fail the page; the server goes on transforming.
TEST_F(PageTransformLimitsTest, RunawayStylesheetsAreStopped) {
    const std::string grow =
        "<xsl:template name=\"grow\"><xsl:param name=\"s\"/><xsl:call-template name=\"grow\">"
        "<xsl:with-param name=\"s\" select=\"concat($s, $s, 'x')\"/></xsl:call-template>"
        "</xsl:template>";
    const std::string branch =
        "<xsl:template name=\"branch\"><xsl:param name=\"n\"/><xsl:if test=\"$n &gt; 0\">"
        "<xsl:call-template name=\"branch\"><xsl:with-param name=\"n\" select=\"$n - 1\"/>"
        "</xsl:call-template><xsl:call-template name=\"branch\"><xsl:with-param name=\"n\" "
        "select=\"$n - 1\"/></xsl:call-template></xsl:if></xsl:template>";
    struct Case {
        const char* name;
        std::string sheet;
        size_t memory;
        std::chrono::milliseconds time;
        const char* why;
    };
    // Each case passes one limit only, the other is far.
    const std::vector<Case> cases = {
        {"a string that grows",
         Sheet("<p><xsl:call-template name=\"grow\"><xsl:with-param name=\"s\" select=\"'x'\"/>"
               "</xsl:call-template></p>",
               grow),
         64u << 20, std::chrono::milliseconds(600000), "memory"},
        {"endless calls",
         Sheet("<p><xsl:call-template name=\"branch\"><xsl:with-param name=\"n\" "
               "select=\"40\"/></xsl:call-template></p>",
               branch),
         256u << 20, std::chrono::milliseconds(300), "too long"},
    };
    for (const Case& c : cases) {
        Limit(0, c.memory, std::chrono::milliseconds(10000), c.time);
        Write("Runaway.xsl", c.sheet);
        EXPECT_EQ(TransformPage(kPage, web_.string(), "Runaway.xsl", html_, error_),
                  PageTransformResult::kFailed)
            << c.name;
        EXPECT_EQ(html_, "") << c.name;
        EXPECT_NE(error_.find(c.why), std::string::npos) << c.name << ": " << error_;
    }
    Write("Page.xsl", Sheet("<p><xsl:value-of select=\"/Page/Owner\"/></p>"));
    ASSERT_TRUE(Run()) << error_;
}

// A transform holds its place (and its memory) while it reads a FIFO under the web folder;
// another one waits for the short wait and is turned away as busy, then works once the first
// is done.
TEST_F(PageTransformLimitsTest, TransformsBeyondTheBoundWaitThenAreBusy) {
    Write("Page.xsl", Sheet("<p><xsl:value-of select=\"/Page/Owner\"/></p>"));
    Write("Hold.xsl", Sheet("<p><xsl:value-of select=\"document('gate.xml')\"/></p>"));
    const fs::path gate = web_ / "gate.xml";
    // A page large enough that its share is the whole memory budget.
    const std::string bigPage =
        std::string(kPage).substr(0, std::string(kPage).size() - 2) + "<!--" +
        std::string(2u << 20, 'x') + "-->\r\n";
    struct Case {
        const char* name;
        unsigned concurrent;
        size_t memory;
        std::string heldPage;
    };
    const std::vector<Case> cases = {
        {"one place", 1, 256u << 20, kPage},
        {"memory of one page", 8, 16u << 20, bigPage},
    };
    for (const Case& c : cases) {
        Limit(c.concurrent, c.memory, std::chrono::milliseconds(100),
              std::chrono::milliseconds(60000));
        fs::remove(gate);
        ASSERT_EQ(mkfifo(gate.c_str(), 0600), 0);
        PageTransformResult held = PageTransformResult::kFailed;
        std::string heldHtml;
        std::thread holder([&] {
            std::string error;
            held = TransformPage(c.heldPage, web_.string(), "Hold.xsl", heldHtml, error);
        });
        // Opening the FIFO for writing returns once the held transform reads it.
        const int fd = open(gate.c_str(), O_WRONLY);
        ASSERT_GE(fd, 0);
        EXPECT_EQ(TransformPage(kPage, web_.string(), "Page.xsl", html_, error_),
                  PageTransformResult::kBusy)
            << c.name << ": " << error_;
        EXPECT_EQ(html_, "") << c.name;
        const std::string doc = "<d>held</d>";
        EXPECT_EQ(write(fd, doc.data(), doc.size()), static_cast<ssize_t>(doc.size()));
        close(fd);
        holder.join();
        EXPECT_EQ(held, PageTransformResult::kDone) << c.name;
        EXPECT_NE(heldHtml.find("<p>held</p>"), std::string::npos) << c.name << ": " << heldHtml;
        EXPECT_TRUE(Run()) << c.name << ": " << error_;
    }
}

TEST_F(PageTransformTest, ThreadsShareOneParsedStylesheet) {
    Write("Page.xsl", Sheet("<p><xsl:value-of select=\"/Page/Owner\"/></p>"));
    std::vector<std::thread> threads;
    std::vector<int> good(8, 0);
    for (int t = 0; t < 8; ++t) {
        threads.emplace_back([&, t] {
            for (int i = 0; i < 50; ++i) {
                std::string html;
                std::string error;
                if (TransformPage(kPage, web_.string(), "Page.xsl", html, error) ==
                        PageTransformResult::kDone &&
                    html.find("<p>A&amp;B</p>") != std::string::npos) {
                    ++good[static_cast<size_t>(t)];
                }
            }
        });
    }
    for (std::thread& thread : threads) thread.join();
    for (int count : good) EXPECT_EQ(count, 50);
}

}  // namespace
}  // namespace lum
