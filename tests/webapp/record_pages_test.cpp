// Tests of the View, Tag, Update and Compare page bodies.
#include "webapp/record_pages.h"

#include <gtest/gtest.h>

#include <mutex>

#include "core/catalogue.h"
#include "core/config.h"
#include "core/datafiles.h"
#include "tests/webapp/page_fixture.h"
#include "webapp/browse.h"
#include "webapp/query_map.h"
#include "webapp/search.h"
#include "webapp/tag_write.h"

namespace lum {
namespace {

using test::MakeRecord;
using test::PageTest;
using test::TaggedRecord;

class RecordPagesTest : public PageTest {
protected:
    // The page after a folder selection of the query's d.
    tagHSCATALOGUE Selected(const std::string& query) {
        tagHSCATALOGUE page;
        MapQuery(page, query);
        SelectFolderRecords(page);
        return page;
    }
};

// Forty-seven bars join 48 empty fields: the Exif attribute of a record with no metadata, as the
// second record below shows.
const std::string kEmptyMeta = std::string(47, '|');

// Each writer on a folder whose expected bodies show no records gives only its frame: View and Tag
// echo n as First (12 for "n=12", else 0), and Update and Compare report zero Hits and Shown.
TEST_F(RecordPagesTest, NothingSelected) {
    const struct {
        // A function pointer, so one table drives all four page writers through the same
        // selection.
        void (*write)(tagHSCATALOGUE&);
        std::string query;
        std::string body;
    } cases[] = {
        {WriteViewPage, "c=v",
         "<Records>\r\n</Records>\r\n<First>0</First>\r\n<Number>0</Number>\r\n"
         "<Owner>Ann</Owner>\r\n"},
        {WriteViewPage, "c=v&n=12",
         "<Records>\r\n</Records>\r\n<First>12</First>\r\n<Number>0</Number>\r\n"
         "<Owner>Ann</Owner>\r\n"},
        {WriteTagPage, "c=t",
         "<Records>\r\n</Records>\r\n<First>0</First>\r\n<Number>0</Number>\r\n"
         "<Owner>Ann</Owner>\r\n"},
        {WriteUpdatePage, "c=u",
         "<Owner>Ann</Owner>\r\n<Files>\r\n</Files>\r\n<Hits>0</Hits>\r\n<Shown>0</Shown>\r\n"},
        {WriteComparePage, "c=c",
         "<Owner>Ann</Owner>\r\n<Files>\r\n</Files>\r\n<Hits>0</Hits>\r\n<Shown>0</Shown>\r\n"},
    };
    for (const auto& c : cases) {
        // The folder is added to each case's query, so the selection runs on "d=empty/" whatever
        // the command.
        tagHSCATALOGUE page = Selected(c.query + "&d=empty/");
        c.write(page);
        EXPECT_EQ(page.response, c.body) << c.query;
    }
}

TEST_F(RecordPagesTest, RecordsOfEachPage) {
    // The '&' in the first name checks both escapes: File and Short get "&amp;", while Path and
    // Ref get "%26". The first record's metadata starts "1|2", so its Exif is "1|2|" plus 45 bars,
    // 47 in all, the same width as kEmptyMeta.
    LoadRecords({MakeRecord("D:/Photos/x&y.jpg", {"1", "2"}), MakeRecord("D:/Photos/b.jpg")});
    const std::string meta0 = "1|2|" + std::string(45, '|');
    const std::string recs =
        "<Records>\r\n<Rec Numb=\"0\" File=\"D:/Photos/x&amp;y.jpg\" Path=\"D:/Photos/x%26y.jpg\" "
        "Exif=\"" +
        meta0 + "\" Short=\"x&amp;y.jpg\" Ref=\"x%26y.jpg\"/>\r\n<Rec Numb=\"1\" File=\"D:/Photos/b.jpg\" "
        "Path=\"D:/Photos/b.jpg\" Exif=\"" +
        kEmptyMeta + "\" Short=\"b.jpg\" Ref=\"b.jpg\"/>\r\n</Records>\r\n";

    // The n of the query only reaches First (7); Number is 2, the count of records written.
    tagHSCATALOGUE view = Selected("c=v&n=7");
    WriteViewPage(view);
    EXPECT_EQ(view.response,
              recs + "<First>7</First>\r\n<Number>2</Number>\r\n<Owner>Ann</Owner>\r\n");

    // The Tag page's records carry what the form shows of them, for the save to send back.
    std::string stamped = recs;
    // Inserts a Stamp before each closing "\"/>": k follows record order, so the k-th Rec gets the
    // stamp of CatalogueRecords[k]. Advancing at past the insert keeps the next find from matching
    // inside the stamp just added.
    for (size_t k = 0, at = stamped.find("\"/>"); at != std::string::npos;
         ++k, at = stamped.find("\"/>", at + 1)) {
        const std::string stamp = "\" Stamp=\"" + RecordStamp(CatalogueRecords[k]);
        stamped.insert(at, stamp);
        at += stamp.size();
    }
    // The Tag body is the View body plus the stamps; here n=1 only changes First.
    tagHSCATALOGUE tag = Selected("c=t&n=1");
    WriteTagPage(tag);
    EXPECT_EQ(tag.response,
              stamped + "<First>1</First>\r\n<Number>2</Number>\r\n<Owner>Ann</Owner>\r\n");

    // Left open so each page appends its own attributes: Compare adds only Title, Update adds Exif
    // before Title. Thumb is the file name with ".jpg" added, under "/thumbs/".
    const std::string file0 =
        "<File Numb=\"0\" Name=\"D:/Photos/x&amp;y.jpg\" Path=\"D:/Photos/x%26y.jpg\" "
        "Short=\"x&amp;y.jpg\" "
        "Thumb=\"/thumbs/x&amp;y.jpg.jpg\" Ref=\"x%26y.jpg\"";
    const std::string file1 =
        "<File Numb=\"1\" Name=\"D:/Photos/b.jpg\" Path=\"D:/Photos/b.jpg\" Short=\"b.jpg\" "
        "Thumb=\"/thumbs/b.jpg.jpg\" Ref=\"b.jpg\"";
    tagHSCATALOGUE compare = Selected("c=c");
    WriteComparePage(compare);
    EXPECT_EQ(compare.response,
              "<Owner>Ann</Owner>\r\n<Files>\r\n" + file0 + " Title=\"\"/>\r\n" + file1 +
                  " Title=\"\"/>\r\n</Files>\r\n<Hits>2</Hits>\r\n<Shown>2</Shown>\r\n");

    tagHSCATALOGUE update = Selected("c=u");
    WriteUpdatePage(update);
    EXPECT_EQ(update.response, "<Owner>Ann</Owner>\r\n<Files>\r\n" + file0 + " Exif=\"" + meta0 +
                                   "\" Title=\"\"/>\r\n" + file1 + " Exif=\"" + kEmptyMeta +
                                   "\" Title=\"\"/>\r\n</Files>\r\n<Hits>2</Hits>\r\n<Shown>2</Shown>\r\n");
}

TEST_F(RecordPagesTest, UpdatePageHistoryLists) {
    {
        // The history lists are shared, so they are set under HistoryLock; the page writer reads
        // the same lists.
        std::lock_guard<std::mutex> lock(HistoryLock);
        TitleHistory = {"Sunset & sea", "old title"};
        PlaceHistory = {"Paris|Paris|IDF|France"};
        // No KeywordHist appears in the expected body, so keyword history is not written to this
        // page.
        KeywordHistory = {"not shown"};
        // Keyphrases come out with each word capitalized after a blank, a period or a bar: "st.
        // louis.|x" becomes "St. Louis.|X".
        KeyphraseHistory = {"new york city", "st. louis.|x"};
        TagHistory = {"set|t|k|c|s|y"};
    }
    tagHSCATALOGUE page = Selected("c=u&d=none/");
    WriteUpdatePage(page);
    EXPECT_EQ(page.response,
              "<Owner>Ann</Owner>\r\n<Files>\r\n</Files>\r\n"
              "<TitleHist Numb=\"0\" Value=\"Sunset &amp; sea\"/>\r\n"
              "<TitleHist Numb=\"1\" Value=\"old title\"/>\r\n"
              "<PlaceHist Numb=\"0\" Value=\"Paris|Paris|IDF|France\"/>\r\n"
              "<KeyphraseHist Numb=\"0\" Value=\"New York City\"/>\r\n"
              "<KeyphraseHist Numb=\"1\" Value=\"St. Louis.|X\"/>\r\n"
              "<TagHist Numb=\"0\" Value=\"set|t|k|c|s|y\"/>\r\n"
              "<Hits>0</Hits>\r\n<Shown>0</Shown>\r\n");

    {
        // Exactly kHistoryMax titles, and the other written lists emptied, so the page must carry
        // every title, numbered 0 to kHistoryMax - 1 in order.
        std::lock_guard<std::mutex> lock(HistoryLock);
        TitleHistory.clear();
        for (int i = 0; i < kHistoryMax; ++i) TitleHistory.push_back("t" + std::to_string(i));
        PlaceHistory.clear();
        KeyphraseHistory.clear();
        TagHistory.clear();
    }
    tagHSCATALOGUE full = Selected("c=u&d=none/");
    WriteUpdatePage(full);
    std::string titles;
    for (int i = 0; i < kHistoryMax; ++i) {
        titles += "<TitleHist Numb=\"" + std::to_string(i) + "\" Value=\"t" + std::to_string(i) +
                  "\"/>\r\n";
    }
    EXPECT_EQ(full.response, "<Owner>Ann</Owner>\r\n<Files>\r\n</Files>\r\n" + titles +
                                 "<Hits>0</Hits>\r\n<Shown>0</Shown>\r\n");
}

// 1500 matches, above what the Update page lists: Hits counts all of them, Shown and the File
// elements stop at 1000.
TEST_F(RecordPagesTest, UpdatePageOfALargeSearch) {
    std::vector<std::string> records;
    for (int i = 0; i < 1500; ++i) {
        records.push_back(
            TaggedRecord("D:/Photos/p" + std::to_string(10000 + i) + ".jpg", "sea", ""));
    }
    LoadRecords(records);
    // Through the dispatcher: the selection comes from the stored search.
    const std::string page = Page("c=u", "LUM=c=s&f1=5&o1=3&q1=sea");
    // ++at steps one byte past each match, so each "<File " is counted once.
    size_t files = 0;
    for (size_t at = 0; (at = page.find("<File ", at)) != std::string::npos; ++at) ++files;
    EXPECT_EQ(files, 1000u);
    EXPECT_NE(page.find("<Hits>1500</Hits>\r\n<Shown>1000</Shown>\r\n</Update>\r\n"),
              std::string::npos);
    // The page carries the state for c=u in its Cookie element.
    EXPECT_NE(page.find("<Cookie>" + State("u") + "</Cookie>"), std::string::npos);
}

}  // namespace
}  // namespace lum
