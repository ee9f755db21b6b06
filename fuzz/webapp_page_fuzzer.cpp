// Fuzzes the catalogue pages with outside input: the first line is the query, the rest the
// Cookie header. Every XML page must come out as valid UTF-8 without control characters.
#include <cstdint>
#include <cstdlib>
#include <string>

#include "core/catalogue.h"
#include "core/config.h"
#include "webapp/page.h"
#include "webapp/page_text.h"

namespace {

void SetUpCatalogue() {
    using namespace lum;
    ImageFolder = "D:/Photos/";
    OwnerName = "Owner";
    SearchFields = {"",           "Pathname", "DTM",      "File Size",
                    "Image Size", "Title",    "Keywords", "Ranking"};
    SearchOperators = {"",          "Matches",   "Does Not Match", "Equals",
                       "Not Equal", "Less Than", "Greater Than"};
    RawExtensions["nef"] = 1;
    const std::string tail(43, '|');
    CatalogueRecords = {
        "D:/Photos/a.jpg|1|2|3|Beach|sun|3|" + tail,
        "D:/Photos/2010/b\xE9.nef|1|2|3|S\x01"
        "ea||5|" +
            tail,
        "D:/Photos/2010/May/c&d.jpg|1|2|3|||" + tail,
    };
    FolderCounts = {{"D:/Photos/", 1}, {"D:/Photos/2010/", 1}, {"D:/Photos/2010/May/", 1}};
    FolderList = {"D:/Photos/", "D:/Photos/2010/", "D:/Photos/2010/May/"};
    FolderRecords = IndexFolderRecords(CatalogueRecords);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static const bool ready = (SetUpCatalogue(), true);
    (void)ready;
    const std::string input(reinterpret_cast<const char*>(data), size);
    const size_t newline = input.find('\n');
    const std::string query = input.substr(0, newline);
    const std::string cookie = newline == std::string::npos ? "" : input.substr(newline + 1);
    lum::tagHSCATALOGUE page;
    const std::string& answer = lum::DoPage({"/lum", query, cookie}, page);
    const std::string xmlHead = "HTTP/1.0 200 OK\r\nContent-Type: text/xml\r\n\r\n";
    if (answer.compare(0, xmlHead.size(), xmlHead) != 0) return 0;
    for (size_t at = xmlHead.size(); at < answer.size();) {
        const unsigned char c = static_cast<unsigned char>(answer[at]);
        if (c < 0x20 && c != '\t' && c != '\r' && c != '\n') std::abort();
        const size_t length = lum::Utf8CharLength(answer, at);
        if (length == 0) std::abort();
        at += length;
    }
    return 0;
}
