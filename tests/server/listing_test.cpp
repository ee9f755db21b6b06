// Tests of directory index pages: sort modes from the query, the sort orders and the page.
#include "server/listing.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace lum {
namespace {

std::string Names(const std::vector<tagHSFILNFO>& list) {
    std::string out;
    for (const auto& f : list) out += f.name + " ";
    return out;
}

TEST(ListingSortModeTest, Cases) {
    const struct {
        std::string query;
        int mode;
        std::string link;
    } cases[] = {
        {"", 4, "D"},   {"N=D", 1, "A"},  {"s=d", 2, "A"}, {"M=D", 3, "A"},  {"S=A", 5, "D"},
        {"M=", 6, "D"}, {"S==D", 2, "A"}, {"X=D", 1, "A"}, {"N=DD", 4, "D"}, {"S", 5, "D"},
    };
    for (const auto& c : cases) {
        std::string link;
        EXPECT_EQ(ListingSortMode(c.query, link), c.mode) << c.query;
        EXPECT_EQ(link, c.link) << c.query;
    }
}

TEST(SortFileListTest, Orders) {
    const std::vector<tagHSFILNFO> files = {
        {"b.txt", 10, 300}, {"a.txt", 10, 100}, {"c.txt", 3, 200}, {"../", 0, 50}, {"z/", 0, 400},
    };
    const struct {
        int mode;
        std::string order;
    } cases[] = {
        {1, "z/ c.txt b.txt a.txt ../ "}, {4, "../ a.txt b.txt c.txt z/ "},
        {2, "b.txt a.txt c.txt z/ ../ "},  // equal sizes: name descending in both orders
        {5, "z/ ../ c.txt b.txt a.txt "}, {3, "z/ b.txt c.txt a.txt ../ "},
        {6, "../ a.txt c.txt b.txt z/ "},
    };
    for (const auto& c : cases) {
        auto list = files;
        SortFileList(list, c.mode);
        EXPECT_EQ(Names(list), c.order) << c.mode;
    }
}

TEST(DirectoryPageTest, LinksLabelsAndColumns) {
    const std::string longName(45, 'n');
    const std::vector<tagHSFILNFO> list = {
        {"../", 0, 0}, {"a b<1>.txt", 12345, 0}, {longName, 0, 0}};
    const std::string page = BuildDirectoryPage("/list dir/", list, "D");
    EXPECT_NE(page.find("<title>Index of: /list dir/</title>"), std::string::npos);
    EXPECT_NE(page.find("<pre>\n<a href=\"/list%20dir/?N=D\">Name</a>" + std::string(41, ' ') +
                        "<a href=\"/list%20dir/?M=D\">Last Modified</a>" + std::string(7, ' ') +
                        "<a href=\"/list%20dir/?S=D\">Size</a>\n<hr>\n"),
              std::string::npos)
        << page;
    EXPECT_NE(
        page.find("<a href=\"/list%20dir/../\">Parent Directory</a>" + std::string(24, ' ') + " "),
        std::string::npos);
    EXPECT_NE(page.find("<a href=\"/list%20dir/a%20b%3C1%3E.txt\">a b&lt;1&gt;.txt</a>" +
                        std::string(30, ' ') + " "),
              std::string::npos)
        << page;
    EXPECT_NE(page.find("     12345 <br>\n"), std::string::npos);
    EXPECT_NE(page.find(longName + "</a> "), std::string::npos);  // no padding past 40
    EXPECT_NE(page.find("         - <br>\n"), std::string::npos);
    EXPECT_NE(page.find("</pre>\n<hr>\n"), std::string::npos);
}

}  // namespace
}  // namespace lum
