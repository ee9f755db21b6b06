// Folder browsing, the result list and the untagged folders of the catalogue pages.
#include "webapp/browse.h"

#include <algorithm>
#include <string>
#include <vector>

#include "core/catalogue.h"
#include "core/config.h"
#include "core/text.h"
#include "webapp/page_text.h"
#include "webapp/query_map.h"

namespace lum {

namespace {

// The text before the first '|', or the whole record when it has none; for "a/b.jpg|x|y" it is
// "a/b.jpg".
std::string_view PathOf(std::string_view record) {
    return record.substr(0, std::min(record.find('|'), record.size()));
}

// Catalogue field k of a record (0 is the path); empty when the record has fewer fields.
std::string_view FieldOf(std::string_view record, int k) {
    // Drops one '|'-ended part per step, then keeps what lies before the next '|'; for k = 2 on
    // "p|a|b|c" it drops "p|" and "a|" and gives "b".
    for (; k > 0; --k) {
        const size_t bar = record.find('|');
        if (bar == std::string_view::npos) return {};
        record.remove_prefix(bar + 1);
    }
    return PathOf(record);
}

// The fifth '|'-separated part, written as each file's Title.
constexpr int kTitleField = 4;

}  // namespace

std::string_view RelativeForm(std::string_view path) {
    // Cuts by length only, without comparing text: with a five-character ImageFolder,
    // "/img/a/b.jpg" gives "a/b.jpg", and a path no longer than ImageFolder gives empty.
    return path.size() > ImageFolder.size() ? path.substr(ImageFolder.size()) : std::string_view();
}

void AppendTextElement(std::string& out, std::string_view name, std::string_view text) {
    out += '<';
    out += name;
    out += '>';
    AppendXmlText(out, text);
    out += "</";
    out += name;
    out += ">\r\n";
}

void AppendNumberElement(std::string& out, std::string_view name, long long number) {
    AppendTextElement(out, name, std::to_string(number));
}

void WriteFolders(tagHSCATALOGUE& page) {
    SetFolderFromParams(page);
    std::string& out = page.response;
    AppendTextElement(out, "Owner", OwnerName);
    AppendTextElement(out, "Listing", page.folder.empty() ? "Root/" : page.folder);
    out += "<Folders>\r\n";
    // At the root there is no parent, so the "../" entry is written only inside a folder.
    if (!page.folder.empty()) {
        out += "<Folder Name=\"../\" Link=\"/lum?d=";
        out += LinkEscape(RelativeForm(ParentPath(page.folderPath)));
        out += "\"  Thumb=\"/common/folderup.gif\" Count=\"\"/>\r\n";
    }
    const std::string_view folderPath = page.folderPath;
    // Direct subfolders are entries that start with folderPath and have one slash more: under
    // "/img/a/" (three slashes), "/img/a/b/" is listed and "/img/a/b/c/" is not.
    const int depth = CountSlashes(folderPath);
    for (const std::string& path : FolderList) {
        if (path.compare(0, folderPath.size(), folderPath) != 0) continue;
        if (CountSlashes(path) != depth + 1) continue;
        const int* count = FolderCounts.Find(path);
        const std::string_view relative = RelativeForm(path);
        out += "<Folder Name=\"";
        AppendXmlText(out, relative);
        out += "\"  Link=\"/lum?d=";
        out += LinkEscape(relative);
        out += "\"  Thumb=\"/common/folder.gif\" Count=\"";
        // A folder with no entry in FolderCounts shows 0.
        out += std::to_string(count != nullptr ? *count : 0);
        out += "\"/>\r\n";
    }
    out += "</Folders>\r\n";
}

void SelectFolderRecords(tagHSCATALOGUE& page) {
    // hits counts every match; shown counts only those stored in shownRecords.
    page.hits = 0;
    page.shown = 0;
    const std::string_view folderPath = page.folderPath;
    if (!folderPath.empty() && folderPath.back() == '/') {
        // For a folder path ending in '/', lying directly in it means having it as the part up
        // to the last '/': the records the load indexed under it.
        const std::vector<int>* records = FolderRecords.Find(page.folderPath);
        if (records == nullptr) return;
        page.hits = static_cast<int>(records->size());
        // hits keeps the full count; at most kMaxShownRecords indexes are copied.
        page.shown = std::min(page.hits, kMaxShownRecords);
        std::copy_n(records->begin(), page.shown, page.shownRecords.begin());
        return;
    }
    // Without a trailing '/', a record matches when it starts with folderPath and has the same
    // number of slashes: "/img/a" takes "/img/ab.jpg" but not "/img/a/b.jpg".
    const int depth = CountSlashes(folderPath);
    for (size_t n = 0; n < CatalogueRecords.size(); ++n) {
        const std::string_view path = PathOf(CatalogueRecords[n]);
        if (path.substr(0, folderPath.size()) != folderPath) continue;
        if (CountSlashes(path) != depth) continue;
        ++page.hits;
        // Past the cap, matches still raise hits but are not stored.
        if (page.hits <= kMaxShownRecords) page.shownRecords[page.shown++] = static_cast<int>(n);
    }
}

void WriteFiles(tagHSCATALOGUE& page) {
    std::string& out = page.response;
    out += "<Files>\r\n";
    // Escaped once and reused in every file link.
    const std::string folderLink = LinkEscape(page.folder);
    for (int k = 0; k < page.shown; ++k) {
        const std::string_view record = CatalogueRecords[static_cast<size_t>(page.shownRecords[k])];
        const std::string_view relative = RelativeForm(PathOf(record));
        out += "<File Name=\"";
        AppendXmlText(out, relative);
        out += "\" Thumb=\"";
        out += ThumbUrl(relative);
        out += "\" Link=\"/lum?c=v&amp;n=";
        // n is the file's position in the shown list, not its catalogue index.
        out += std::to_string(k);
        out += "&amp;d=";
        out += folderLink;
        // The photo itself, so the address means it whatever selection is stored later.
        out += "&amp;p=";
        out += LinkEscape(relative);
        // The title, for the thumbnail's caption.
        out += "\" Title=\"";
        AppendXmlText(out, FieldOf(record, kTitleField));
        out += "\"/>\r\n";
    }
    out += "</Files>\r\n";
    AppendNumberElement(out, "Hits", page.hits);
    AppendNumberElement(out, "Shown", page.shown);
}

void WriteUntaggedPage(tagHSCATALOGUE& page) {
    CMapEx<std::string, int> counts;
    for (const std::string& record : CatalogueRecords) {
        const std::string_view text =
            std::string_view(record).substr(0, std::min(record.size(), kRecordWorkArea));
        // Keywords are empty when a '|' follows the fifth '|' at once.
        size_t at = std::string_view::npos;
        int bars = 0;
        for (size_t i = 0; i < text.size() && bars < 5; ++i) {
            if (text[i] == '|' && ++bars == 5) at = i;
        }
        // Skips records with fewer than five bars, a nonempty part after the fifth, or nothing at
        // all after it.
        if (at == std::string_view::npos || at + 1 >= text.size() || text[at + 1] != '|') continue;
        const std::string_view path = PathOf(text);
        const size_t slash = path.rfind('/');
        const std::string_view folder =
            slash == std::string_view::npos ? std::string_view() : path.substr(0, slash + 1);
        ++counts[std::string(RelativeForm(folder))];
    }
    std::vector<std::string> folders;
    folders.reserve(counts.size());
    for (const auto& entry : counts) folders.push_back(entry.first);
    // Folders are listed in case-insensitive order, not in the map's own order.
    std::sort(folders.begin(), folders.end(), [](const std::string& a, const std::string& b) {
        return CompareNoCaseForSort(a, b) < 0;
    });
    std::string& out = page.response;
    out += "<Records>\r\n";
    for (const std::string& folder : folders) {
        out += "<Rec Folder=\"";
        AppendXmlText(out, folder);
        out += "\" Link=\"";
        out += LinkEscape(folder);
        out += "\" Count=\"";
        // Every name in folders came from counts, so Find always succeeds here.
        out += std::to_string(*counts.Find(folder));
        out += "\"/>\r\n";
    }
    out += "</Records>\r\n";
    AppendTextElement(out, "Owner", OwnerName);
}

}  // namespace lum
