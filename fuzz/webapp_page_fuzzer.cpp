// Fuzzes the catalogue pages with outside input: the first line is the query, the rest the
// Cookie header. Every XML page must come out as valid UTF-8 without control characters. The
// tag write and the update (c=ts, c=us) run over a catalogue file in a temporary folder, with
// no tag writer: their answer must end in one of the answer lines, and every slot of the file
// must stay one record of 1,024 bytes.
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <string_view>

#include "core/catalogue.h"
#include "core/config.h"
#include "core/tx_log.h"
#include "platform/file.h"
#include "webapp/page.h"
#include "webapp/page_text.h"
#include "webapp/query_map.h"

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
    PerlExifCommand.clear();
}

// The folder that holds the catalogue file and the transaction log of the writing requests;
// the current folder only while one runs, so the fuzzer's own files stay where they were.
const std::string& DataFolder() {
    static const std::string folder = [] {
        std::string pattern = (std::filesystem::temp_directory_path() / "lum-fuzz-XXXXXX").string();
        if (::mkdtemp(pattern.data()) == nullptr) std::abort();
        std::string content;
        for (const std::string& record : lum::CatalogueRecords) lum::AppendSlot(content, record);
        std::string error;
        if (!lum::WriteFileAtomically(pattern + "/" + lum::kDatabaseFileName, content, error)) {
            std::abort();
        }
        return pattern;
    }();
    static const bool cleanup = (std::atexit([] {
                                     std::error_code ignored;
                                     std::filesystem::remove_all(DataFolder(), ignored);
                                 }),
                                 true);
    (void)cleanup;
    return folder;
}

bool IsAnswerLine(std::string_view line) {
    for (std::string_view known : {"X200 OK ", "X204 NO DATA\r\n", "X404 NOT FOUND ",
                                   "X500 Opening database\r\n", "X500 Writing transaction log\r\n",
                                   "X500 Tag writer timed out\r\n",
                                   "X403 Cross-site request refused\r\n"}) {
        if (line.substr(0, known.size()) == known) return true;
    }
    return false;
}

void CheckWrite(const std::string& answer, bool tagWrite) {
    const std::string textHead = "HTTP/1.0 200 OK\r\nContent-Type: text/plain\r\n\r\n";
    if (answer.compare(0, textHead.size(), textHead) != 0) std::abort();
    // The body: 80 history lines for a tag write, then the answer line; nothing else.
    size_t at = textHead.size();
    for (int line = 0; tagWrite && line < 80; ++line) {
        const size_t end = answer.find("\r\n", at);
        if (end == std::string::npos) std::abort();
        at = end + 2;
    }
    const std::string_view last = std::string_view(answer).substr(at);
    if (!IsAnswerLine(last) || last.size() < 2 || last.find("\r\n") != last.size() - 2) std::abort();

    std::string content;
    if (lum::ReadWholeFile(lum::kDatabaseFileName, content) != 0) std::abort();
    if (content.size() % lum::kSlotSize != 0) std::abort();
    for (size_t slot = 0; slot < content.size(); slot += lum::kSlotSize) {
        if (content.find('\n', slot) != slot + lum::kSlotSize - 1) std::abort();
    }
    ::unlink(lum::kTxLogPath);  // kept from growing over a long run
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
    // A write is recognised the way the page code does it: its c value after decoding.
    lum::tagHSCATALOGUE probe;
    lum::MapQuery(probe, query);
    const std::string& command = probe.Param("c");
    if (command == "ts" || command == "us") {
        const std::string back = std::filesystem::current_path().string();
        if (::chdir(DataFolder().c_str()) != 0) std::abort();
        CheckWrite(lum::DoPage({"/lum", query, cookie}, page), command == "ts");
        if (::chdir(back.c_str()) != 0) std::abort();
        return 0;
    }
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
