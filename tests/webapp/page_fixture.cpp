// The page tests' scratch catalogue and settings.
#include "tests/webapp/page_fixture.h"

#include <fstream>

#include "core/catalogue.h"
#include "core/config.h"
#include "core/datafiles.h"
#include "tests/support/test_util.h"

namespace lum::test {

// `chdir` is declared after `dir`, so it is destroyed first and the working directory is changed
// back before `dir` is destroyed.
struct PageTest::Scratch {
    ScopedTempDir dir{"webapp_test"};
    std::unique_ptr<ScopedChdir> chdir;
    LogCapture log;
};

// Defaulted here, where Scratch is complete, because the unique_ptr member needs its full type to
// be destroyed.
PageTest::PageTest() = default;
PageTest::~PageTest() = default;

// Builds "path|" and then one '|'-terminated slot for each field 1 to kFieldCount-1, filling from
// `fields` in order and leaving the rest empty; values past that count are dropped. For example,
// ("a.jpg", {"x"}) gives "a.jpg|x|" followed by empty "|" slots.
std::string MakeRecord(const std::string& path, const std::vector<std::string>& fields) {
    std::string record = path + '|';
    for (int k = 1; k < kFieldCount; ++k) {
        if (static_cast<size_t>(k - 1) < fields.size()) record += fields[k - 1];
        record += '|';
    }
    return record;
}

std::string TaggedRecord(const std::string& path, const std::string& title,
                         const std::string& keywords, const std::string& ranking) {
    return MakeRecord(path, {"1000", "2000", "640x480", title, keywords, ranking});
}

void PageTest::SetUp() {
    scratch_ = std::make_unique<Scratch>();
    // Moving into the scratch folder makes the relative config and database file names resolve
    // there.
    scratch_->chdir = std::make_unique<ScopedChdir>(scratch_->dir.path());
    SetMainDialog(&scratch_->log);
    {
        std::ofstream config(kConfigFileName);
        config << "owner Ann\nrawfiles nef,cr2\n";
    }
    ASSERT_EQ(LoadConfiguration(), 0);
    ImageFolder = "D:/Photos/";
    // Resets the shared globals, so a test that changed them does not leak into the next one.
    CatalogueBusy = 0;
    std::lock_guard<std::mutex> lock(HistoryLock);
    TitleHistory.clear();
    PlaceHistory.clear();
    KeywordHistory.clear();
    KeyphraseHistory.clear();
    TagHistory.clear();
}

void PageTest::TearDown() {
    // Empties the loaded catalogue while still inside the scratch folder, before scratch_.reset()
    // leaves it.
    LoadRecords({});
    SetMainDialog(nullptr);
    scratch_.reset();
}

void PageTest::LoadRecords(const std::vector<std::string>& records) {
    std::string content;
    for (const std::string& record : records) AppendSlot(content, record);
    {
        std::ofstream file(kDatabaseFileName, std::ios::binary | std::ios::trunc);
        file << content;
    }
    // The ofstream's scope has closed the file, so LoadDatabase reads the complete content.
    ASSERT_EQ(LoadDatabase(), 0);
}

std::string PageTest::Page(const std::string& query, const std::string& cookie) {
    tagHSCATALOGUE page;
    const PageRequest request{"/lum", query, cookie};
    return DoPage(request, page);
}

std::string PageTest::Head(const std::string& root, const std::string& state) {
    return "HTTP/1.0 200 OK\r\nContent-Type: text/xml\r\nCache-Control: no-store\r\n\r\n"
           "<?xml version=\"1.0\" encoding=\"utf-8\"?>\r\n"
           "<?xml-stylesheet type=\"text/xsl\" href=\"" +
           root + ".xsl\"?>\r\n<" + root + ">\r\n<Cookie>" + state + "</Cookie>\r\n";
}

// The `&` separators are written as "&amp;", as they appear inside the page's Cookie element. For
// example, State("r", "2010/") gives "c=r&amp;d=2010/&amp;f1=…&amp;r=".
std::string PageTest::State(const std::string& c, const std::string& d) {
    return "c=" + c + "&amp;d=" + d +
           "&amp;f1=&amp;f2=&amp;f3=&amp;f4=&amp;o1=&amp;o2=&amp;o3=&amp;o4="
           "&amp;q1=&amp;q2=&amp;q3=&amp;q4=&amp;r=";
}

}  // namespace lum::test
