// View, Tag, Update and Compare page bodies.
#include "webapp/record_pages.h"

#include <algorithm>
#include <mutex>
#include <string>
#include <vector>

#include "core/catalogue.h"
#include "core/catalogue_slot.h"
#include "core/config.h"
#include "core/datafiles.h"
#include "core/text.h"
#include "webapp/browse.h"
#include "webapp/page_text.h"
#include "webapp/tag_write.h"

namespace lum {

namespace {

struct ShownRecord {
    std::string_view path;
    std::string_view metadata;  // fields 1 to 47, each followed by '|'
};

ShownRecord Split(const tagHSCATALOGUE& page, int k) {
    const std::string_view record = CatalogueRecords[static_cast<size_t>(page.shownRecords[k])];
    const size_t bar = record.find('|');
    if (bar == std::string_view::npos) return {record, {}};
    return {record.substr(0, bar), record.substr(bar + 1)};
}

// Catalogue field k (1 to 47) of a record's metadata text; empty when it has fewer.
std::string_view MetadataField(std::string_view metadata, int k) {
    for (; k > 1; --k) {
        const size_t bar = metadata.find('|');
        if (bar == std::string_view::npos) return {};
        metadata.remove_prefix(bar + 1);
    }
    return metadata.substr(0, std::min(metadata.find('|'), metadata.size()));
}

constexpr int kTitleField = 4;

void AppendAttribute(std::string& out, std::string_view name, std::string_view value) {
    out += ' ';
    out += name;
    out += "=\"";
    AppendXmlText(out, value);
    out += '"';
}

// The image's path for the /image links: the stored bytes, percent-encoded where they are not
// valid UTF-8, so the link names the very file even when the shown name was converted.
void AppendPathLink(std::string& out, std::string_view path) {
    out += " Path=\"";
    out += LinkEscape(path);
    out += '"';
}

// The value of p that names this photo in a View or Tag address.
void AppendPhotoRef(std::string& out, std::string_view path) {
    out += " Ref=\"";
    out += LinkEscape(RelativeForm(path));
    out += '"';
}

// The number of the record whose path is the given one; -1 when there is none.
int FindPhoto(const std::string& path) {
    const size_t slash = path.rfind('/');
    if (slash == std::string::npos) return -1;
    const std::vector<int>* folder = FolderRecords.Find(path.substr(0, slash + 1));
    if (folder == nullptr) return -1;
    for (const int number : *folder) {
        if (RecordPath(CatalogueRecords[static_cast<size_t>(number)]) == path) return number;
    }
    return -1;
}

// First: the ordinal the page opens at; a named photo decides it, else n as the address has it.
void AppendFirst(tagHSCATALOGUE& page) {
    if (page.namedAt >= 0) {
        AppendNumberElement(page.response, "First", page.namedAt);
        if (page.namedAlone) page.response += "<Alone/>\r\n";
        return;
    }
    const std::string& first = page.Param("n");
    AppendTextElement(page.response, "First", first.empty() ? "0" : first);
}

// Rec elements of the View and Tag pages; the Tag page's carry their Stamp.
void AppendRecs(tagHSCATALOGUE& page, bool withStamp) {
    std::string& out = page.response;
    out += "<Records>\r\n";
    for (int k = 0; k < page.shown; ++k) {
        const ShownRecord record = Split(page, k);
        out += "<Rec";
        AppendAttribute(out, "Numb", std::to_string(k));
        AppendAttribute(out, "File", record.path);
        AppendPathLink(out, record.path);
        AppendAttribute(out, "Exif", record.metadata);
        // The path as the user knows it, below the image folder.
        AppendAttribute(out, "Short", RelativeForm(record.path));
        AppendPhotoRef(out, record.path);
        if (withStamp) {
            AppendAttribute(
                out, "Stamp",
                RecordStamp(CatalogueRecords[static_cast<size_t>(page.shownRecords[k])]));
        }
        out += "/>\r\n";
    }
    out += "</Records>\r\n";
}

// The photo the address names when the catalogue has no such photo: its name, and its folder
// for a Browse link.
void AppendMissing(tagHSCATALOGUE& page) {
    if (!page.namedMissing) return;
    const std::string& named = page.Param("p");
    const size_t slash = named.rfind('/');
    const std::string folder =
        slash == std::string::npos ? std::string() : named.substr(0, slash + 1);
    std::string& out = page.response;
    out += "<Missing";
    AppendAttribute(out, "Name", named);
    AppendAttribute(out, "Folder", folder);
    out += " FolderLink=\"";
    AppendXmlText(out, LinkEscape(folder));
    out += "\"/>\r\n";
}

// File elements of the Update (with metadata) and Compare pages.
void AppendFiles(tagHSCATALOGUE& page, bool withMetadata) {
    std::string& out = page.response;
    out += "<Files>\r\n";
    for (int k = 0; k < page.shown; ++k) {
        const ShownRecord record = Split(page, k);
        const std::string_view relative = RelativeForm(record.path);
        out += "<File";
        AppendAttribute(out, "Numb", std::to_string(k));
        AppendAttribute(out, "Name", record.path);
        AppendPathLink(out, record.path);
        AppendAttribute(out, "Short", relative);
        out += " Thumb=\"" + ThumbUrl(relative) + '"';
        AppendPhotoRef(out, record.path);
        if (withMetadata) AppendAttribute(out, "Exif", record.metadata);
        // The title, for the caption of the tile.
        AppendAttribute(out, "Title", MetadataField(record.metadata, kTitleField));
        out += "/>\r\n";
    }
    out += "</Files>\r\n";
}

void AppendHistory(std::string& out, std::string_view element, const HistoryList& list,
                   bool titleCase) {
    int i = 0;
    for (const std::string& entry : list) {
        out += '<';
        out += element;
        AppendAttribute(out, "Numb", std::to_string(i++));
        if (titleCase) {
            std::string value = entry;
            TitleCase(value);
            AppendAttribute(out, "Value", value);
        } else {
            AppendAttribute(out, "Value", entry);
        }
        out += "/>\r\n";
    }
}

}  // namespace

void PlaceNamedPhoto(tagHSCATALOGUE& page) {
    const std::string& named = page.Param("p");
    if (named.empty()) return;
    const int number = FindPhoto(ImageFolder + named);
    if (number < 0) {
        // Gone from the catalogue: no other photo stands in for it, its tags least of all.
        page.shown = 0;
        page.hits = 0;
        page.namedMissing = true;
        return;
    }
    for (int k = 0; k < page.shown; ++k) {
        if (page.shownRecords[k] == number) {
            page.namedAt = k;
            return;
        }
    }
    // A bookmark, another tab's search or a save moved it out of the selection: the address
    // still means this photo.
    page.shownRecords[0] = number;
    page.shown = 1;
    page.hits = 1;
    page.namedAt = 0;
    page.namedAlone = true;
}

void WriteViewPage(tagHSCATALOGUE& page) {
    AppendMissing(page);
    AppendRecs(page, false);
    AppendFirst(page);
    AppendNumberElement(page.response, "Number", page.shown);
    AppendTextElement(page.response, "Owner", OwnerName);
}

void WriteTagPage(tagHSCATALOGUE& page) {
    AppendMissing(page);
    AppendRecs(page, true);
    AppendFirst(page);
    AppendNumberElement(page.response, "Number", page.shown);
    AppendTextElement(page.response, "Owner", OwnerName);
}

void WriteUpdatePage(tagHSCATALOGUE& page) {
    std::string& out = page.response;
    AppendTextElement(out, "Owner", OwnerName);
    AppendFiles(page, true);
    {
        std::lock_guard<std::mutex> lock(HistoryLock);
        AppendHistory(out, "TitleHist", TitleHistory, false);
        AppendHistory(out, "PlaceHist", PlaceHistory, false);
        AppendHistory(out, "KeyphraseHist", KeyphraseHistory, true);
        AppendHistory(out, "TagHist", TagHistory, false);
    }
    AppendNumberElement(out, "Hits", page.hits);
    AppendNumberElement(out, "Shown", page.shown);
}

void WriteComparePage(tagHSCATALOGUE& page) {
    std::string& out = page.response;
    AppendTextElement(out, "Owner", OwnerName);
    AppendFiles(page, false);
    AppendNumberElement(out, "Hits", page.hits);
    AppendNumberElement(out, "Shown", page.shown);
}

}  // namespace lum
