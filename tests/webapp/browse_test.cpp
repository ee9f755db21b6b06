// Tests of folder browsing, the result list and the untagged folders.
#include "webapp/browse.h"

#include <gtest/gtest.h>

#include <random>
#include <vector>

#include "core/catalogue.h"
#include "core/config.h"
#include "core/text.h"
#include "tests/webapp/page_fixture.h"
#include "webapp/query_map.h"

namespace lum {
namespace {

using test::MakeRecord;
using test::PageTest;
using test::TaggedRecord;

class BrowseTest : public PageTest {
protected:
    std::string Folders(const std::string& query) {
        tagHSCATALOGUE page;
        MapQuery(page, query);
        WriteFolders(page);
        return page.response;
    }
    tagHSCATALOGUE Files(const std::string& query) {
        tagHSCATALOGUE page;
        MapQuery(page, query);
        SelectFolderRecords(page);
        WriteFiles(page);
        return page;
    }
};

std::string FolderLine(const std::string& name, const std::string& link, int count) {
    return "<Folder Name=\"" + name + "\"  Link=\"/lum?d=" + link +
           "\"  Thumb=\"/common/folder.gif\" Count=\"" + std::to_string(count) + "\"/>\r\n";
}

std::string ParentLine(const std::string& link) {
    return "<Folder Name=\"../\" Link=\"/lum?d=" + link +
           "\"  Thumb=\"/common/folderup.gif\" Count=\"\"/>\r\n";
}

TEST_F(BrowseTest, FolderListings) {
    LoadRecords({
        MakeRecord("D:/Photos/2010/May/a.jpg"),
        MakeRecord("D:/Photos/2010/May/b.jpg"),
        MakeRecord("D:/Photos/2010/c.jpg"),
        MakeRecord("D:/Photos/2011/Deep/er/d.jpg"),
        MakeRecord("D:/Photos/A&B/x.jpg"),
        MakeRecord("D:/Photos/a+b #1/y.jpg"),
    });
    const struct {
        std::string query;
        std::string listing;
        std::string folders;
    } cases[] = {
        {"", "Root/",
         FolderLine("2010/", "2010/", 1) + FolderLine("2011/", "2011/", 0) +
             FolderLine("A&amp;B/", "A%26B/", 1) + FolderLine("a+b #1/", "a%2Bb %231/", 1)},
        {"d=2010/", "2010/", ParentLine("") + FolderLine("2010/May/", "2010/May/", 2)},
        {"d=2010/May/", "2010/May/", ParentLine("2010/")},
        {"d=2011/", "2011/", ParentLine("") + FolderLine("2011/Deep/", "2011/Deep/", 0)},
        {"d=2010/may/", "2010/may/", ParentLine("2010/")},  // case differs: nothing below
        {"d=A%26B/", "A&amp;B/", ParentLine("")},
        {"d=nowhere/", "nowhere/", ParentLine("")},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(Folders(c.query), "<Owner>Ann</Owner>\r\n<Listing>" + c.listing +
                                        "</Listing>\r\n<Folders>\r\n" + c.folders +
                                        "</Folders>\r\n")
            << c.query;
    }
}

TEST_F(BrowseTest, FilesOfAFolder) {
    LoadRecords({
        MakeRecord("D:/Photos/A&B/x.jpg"),
        MakeRecord("D:/Photos/A&B/sub/y.jpg"),
        MakeRecord("D:/Photos/a&b/z.jpg"),
        MakeRecord("D:/Photos/A&B/50%#1.jpg"),
    });
    EXPECT_EQ(Files("d=A%26B/").response,
              "<Files>\r\n"
              "<File Name=\"A&amp;B/x.jpg\" Thumb=\"/thumbs/A&amp;B/x.jpg.jpg\" "
              "Link=\"/lum?c=v&amp;n=0&amp;d=A%26B/&amp;p=A%26B/x.jpg\" Title=\"\"/>\r\n"
              "<File Name=\"A&amp;B/50%#1.jpg\" Thumb=\"/thumbs/A&amp;B/50%25%231.jpg.jpg\" "
              "Link=\"/lum?c=v&amp;n=1&amp;d=A%26B/&amp;p=A%26B/50%25%231.jpg\" Title=\"\"/>\r\n"
              "</Files>\r\n<Hits>2</Hits>\r\n<Shown>2</Shown>\r\n");
    EXPECT_EQ(Files("d=nowhere/").response,
              "<Files>\r\n</Files>\r\n<Hits>0</Hits>\r\n<Shown>0</Shown>\r\n");
}

TEST_F(BrowseTest, AThousandRecordsAreShown) {
    std::vector<std::string> records;
    for (int i = 0; i < 1500; ++i) {
        char name[32];
        std::snprintf(name, sizeof name, "D:/Photos/big/%04d.jpg", i);
        records.push_back(MakeRecord(name));
    }
    LoadRecords(records);
    const tagHSCATALOGUE page = Files("d=big/");
    EXPECT_EQ(page.hits, 1500);
    EXPECT_EQ(page.shown, 1000);
    EXPECT_EQ(page.shownRecords[999], 999);
    const std::string& out = page.response;
    size_t files = 0;
    for (size_t at = 0; (at = out.find("<File ", at)) != std::string::npos; ++at) ++files;
    EXPECT_EQ(files, 1000u);
    EXPECT_NE(out.find("<File Name=\"big/0999.jpg\" Thumb=\"/thumbs/big/0999.jpg.jpg\" "
                       "Link=\"/lum?c=v&amp;n=999&amp;d=big/&amp;p=big/0999.jpg\" Title=\"\"/>\r\n</Files>\r\n"
                       "<Hits>1500</Hits>\r\n<Shown>1000</Shown>\r\n"),
              std::string::npos);
}

TEST_F(BrowseTest, UntaggedFolders) {
    LoadRecords({
        TaggedRecord("D:/Photos/root.jpg", "", ""),
        TaggedRecord("D:/Photos/2010/a.jpg", "Title only", ""),
        TaggedRecord("D:/Photos/2010/b.jpg", "", ""),
        TaggedRecord("D:/Photos/2010/c.jpg", "", "tagged"),
        TaggedRecord("D:/Photos/2009/d.jpg", "", ""), TaggedRecord("D:/Photos/B/e.jpg", "", ""),
        TaggedRecord("D:/Photos/a&b/f.jpg", "", ""),
        "D:/Photos/short/g.jpg|1|2|3|4|",  // fewer than six fields: not counted
    });
    tagHSCATALOGUE page;
    MapQuery(page, "c=e");
    WriteUntaggedPage(page);
    EXPECT_EQ(page.response,
              "<Records>\r\n"
              "<Rec Folder=\"\" Link=\"\" Count=\"1\"/>\r\n"
              "<Rec Folder=\"2009/\" Link=\"2009/\" Count=\"1\"/>\r\n"
              "<Rec Folder=\"2010/\" Link=\"2010/\" Count=\"2\"/>\r\n"
              "<Rec Folder=\"a&amp;b/\" Link=\"a%26b/\" Count=\"1\"/>\r\n"
              "<Rec Folder=\"B/\" Link=\"B/\" Count=\"1\"/>\r\n"
              "</Records>\r\n"
              "<Owner>Ann</Owner>\r\n");
}

// The folder selection against the rule it stands for, on random catalogues: a record lies
// directly in a folder when its path begins with the folder path and has its depth.
TEST_F(BrowseTest, FolderSelectionFollowsTheRuleOnRandomCatalogues) {
    const char* const parts[] = {"a/", "A/", "b/", "a.jpg", "B.jpg", "x", "/", "2010/", "ab/"};
    std::mt19937 random(7);
    for (int round = 0; round < 30; ++round) {
        std::vector<std::string> records;
        const int count = 1 + static_cast<int>(random() % 60);
        for (int i = 0; i < count; ++i) {
            std::string path = i % 7 == 0 ? "" : "D:/Photos/";
            const int length = 1 + static_cast<int>(random() % 4);
            for (int k = 0; k < length; ++k) path += parts[random() % std::size(parts)];
            records.push_back(MakeRecord(path));
        }
        LoadRecords(records);
        std::vector<std::string> folders(FolderList.begin(), FolderList.end());
        for (const char* d : {"", "a", "a/", "A/", "a/b/", "2010/", "nothing/", "a.jpg", "/"}) {
            folders.push_back("D:/Photos/" + std::string(d));
        }
        folders.push_back("");
        folders.push_back("/");
        for (const std::string& folderPath : folders) {
            tagHSCATALOGUE page;
            page.folderPath = folderPath;
            SelectFolderRecords(page);
            std::vector<int> expected;
            for (size_t n = 0; n < records.size(); ++n) {
                const std::string path = records[n].substr(0, records[n].find('|'));
                if (path.compare(0, folderPath.size(), folderPath) == 0 &&
                    CountSlashes(path) == CountSlashes(folderPath)) {
                    expected.push_back(static_cast<int>(n));
                }
            }
            EXPECT_EQ(page.hits, static_cast<int>(expected.size())) << folderPath;
            EXPECT_EQ(std::vector<int>(page.shownRecords.begin(),
                                       page.shownRecords.begin() + page.shown),
                      expected)
                << folderPath;
        }
    }
}

}  // namespace
}  // namespace lum
