// The page dispatcher: picks the page by c, writes the frame, runs the selection and the
// page's writers under CatalogueLock, and keeps the Wait, text and error answers.
#include "webapp/page.h"

#include <mutex>
#include <shared_mutex>

#include "core/catalogue.h"
#include "core/config.h"
#include "core/log.h"
#include "core/text.h"
#include "core/version.h"
#include "server/own_host.h"
#include "server/response.h"
#include "webapp/browse.h"
#include "webapp/page_text.h"
#include "webapp/query_map.h"
#include "webapp/record_pages.h"
#include "webapp/search.h"
#include "webapp/tag_write.h"

namespace lum {

namespace {

constexpr const char* kSoftwareName = "Lumora Server";

enum class PageKind { Untagged, View, Tag, Update, Compare, Search, Browse };

struct PageEntry {
    const char* c;
    PageKind kind;
    const char* root;
};

constexpr PageEntry kPages[] = {
    {"e", PageKind::Untagged, "Untagged"}, {"v", PageKind::View, "View"},
    {"t", PageKind::Tag, "Tag"},           {"u", PageKind::Update, "Update"},
    {"c", PageKind::Compare, "Compare"},   {"s", PageKind::Search, "Search"},
};
constexpr PageEntry kBrowsePage = {"", PageKind::Browse, "Browse"};

const PageEntry& FindPage(const std::string& c) {
    for (const PageEntry& entry : kPages) {
        if (c == entry.c) return entry;
    }
    return kBrowsePage;
}

// Status line, head and the XML prologue naming the stylesheet.
void StartXmlPage(std::string& out, std::string_view root) {
    // The pages show catalogue values that a save changes: Back and Forward ask again.
    out = ResponseHead("200 OK", {"Content-Type: text/xml", "Cache-Control: no-store"});
    out += "<?xml version=\"1.0\" encoding=\"utf-8\"?>\r\n";
    out += "<?xml-stylesheet type=\"text/xsl\" href=\"";
    out += root;
    out += ".xsl\"?>\r\n";
}

void WriteWaitPage(tagHSCATALOGUE& page) {
    StartXmlPage(page.response, "Wait");
    page.response += "<Wait>\r\n";
    AppendTextElement(page.response, "Owner", OwnerName);
    page.response += "</Wait>\r\n";
}

// What a record page answers when the browser sent no stored state (a bookmark, cookies
// off): it cannot know which images to show, so it says so and offers the way back.
void WriteNoStatePage(tagHSCATALOGUE& page) {
    std::string& out = page.response;
    out = ResponseHead("200 OK", {"Content-Type: text/html; charset=utf-8"});
    out +=
        "<!DOCTYPE html>\r\n<html lang=\"en\"><head><meta charset=\"utf-8\"/>"
        "<meta name=\"viewport\" content=\"width=device-width, initial-scale=1\"/>"
        "<title>No images chosen \xC2\xB7 Lumora</title>"
        "<link rel=\"stylesheet\" href=\"/common/lum.css\"/></head>\r\n"
        "<body data-page=\"nostate\"><header class=\"topbar\">"
        "<a class=\"brand\" href=\"/lum\">Lumora</a></header>\r\n<main><div class=\"card notice\">"
        "<h1>Which images?</h1>\r\n"
        "<p>This page shows the images of the folder or search you opened last, but your "
        "browser did not say which that was: the address may come from a bookmark, or "
        "cookies may be off for this site.</p>\r\n<p class=\"actions\">";
    if (!page.folder.empty()) {
        out += "<a class=\"button primary\" href=\"/lum?d=";
        out += XmlText(LinkEscape(page.folder));
        out += "\">Open the folder ";
        out += XmlText(page.folder);
        out += "</a> ";
    }
    out += "<a class=\"button";
    if (page.folder.empty()) out += " primary";
    out += "\" href=\"/lum\">Browse the catalogue</a></p></div></main></body></html>\r\n";
}

// The selection of the record pages: the search or the folder that the browser's cookie holds;
// on View and Tag (namesPhoto) the photo the address names decides where the page opens.
// False when there is nothing to show; the answer is then the page that says so.
bool SelectRecords(const PageRequest& request, tagHSCATALOGUE& page, bool namesPhoto = false) {
    if (StateCookieValue(request.cookie).empty()) {
        // A bookmark of one photo still shows it, or says that it is gone.
        if (namesPhoto) PlaceNamedPhoto(page);
        if (page.shown > 0 || page.namedMissing) return true;
        WriteNoStatePage(page);
        return false;
    }
    if (MapCookie(page, request)) {
        DoSearch(page);
    } else {
        SelectFolderRecords(page);
    }
    if (namesPhoto) PlaceNamedPhoto(page);
    return true;
}

// A write that had our pages' proof but was refused for its origin is logged with the origin
// seen and the setting that would admit it: a front on another port or name refuses every save
// until it is named. (A page of another site gives no proof, and fills no log.)
void LogWriteRefusal(const PageRequest& request) {
    if (request.foreignSource.empty()) return;
    const std::string origin = OriginOf(request.foreignSource);
    std::string seen = request.foreignSource.substr(0, 200);
    LogString(origin.empty()
                  ? "Tag write refused: its origin " + EscapeControls(seen) +
                        " is no web origin a browser and this server read alike, and no "
                        "serveraliases line admits it"
                  : "Tag write refused: its origin " + EscapeControls(origin) +
                        " is not one of this server's; if it is your own front, the line "
                        "\"serveraliases " + EscapeControls(origin) +
                        "\" in lumora.cfg admits it",
              LogWarning);
}

}  // namespace

const std::string& tagHSCATALOGUE::Param(const std::string& key) const {
    static const std::string kEmpty;
    const std::string* value = params.Find(key);
    return value != nullptr ? *value : kEmpty;
}

void DoErrorPage(const PageRequest& request, tagHSCATALOGUE& page, std::string_view message) {
    const std::string planned = std::move(page.response);
    std::string& out = page.response;
    out = ResponseHead("200 OK", {"Content-Type: text/html"});
    out +=
        "<html><head><meta name=\"viewport\" content=\"width=device-width, initial-scale=1\">"
        "<title>Error</title></head><body>\r\n";
    out += "<h4>Error: " + XmlEscape(message) + "</h4>\r\n";
    out += std::string("<h4>Software: ") + kSoftwareName + " Version: " + kVersion +
           "</h4>\r\n";
    out += "<h4>Query: " + XmlEscape(request.query) + "</h4>\r\n";
    out += "<h4>Cookie: " + XmlEscape(request.cookie) + "</h4>\r\n";
    out += "<h4>Planned Response:\r\n";
    out += "<p><pre>\r\n" + XmlEscape(planned) + "</pre></p></body></html>\r\n";
}

const std::string& DoPage(const PageRequest& request, tagHSCATALOGUE& page) {
    page.StateString = MapQuery(page, request.query);
    if (const std::string& c = page.Param("c"); c == "ts" || c == "us") {
        // A write is checked before anything else, and never answered with the Wait page:
        // the page's reload would send it again as a request of our own origin; its own text
        // answer lets the Update page wait and send it again.
        const char* refusal = request.crossSite             ? kCrossSiteAnswer
                              : CatalogueBusy.load() != 0 ? kCatalogueBusyAnswer
                                                          : nullptr;
        if (refusal != nullptr) {
            if (request.crossSite) LogWriteRefusal(request);
            page.response = ResponseHead("200 OK", {"Content-Type: text/plain"});
            page.response += refusal;
            return page.response;
        }
    }
    if (CatalogueBusy.load() != 0) {
        WriteWaitPage(page);
        return page.response;
    }
    page.clientGone = request.clientGone;
    if (page.Param("c") == "r") {
        // The state placed in the page is the stored one, so storing it again keeps it.
        // Without a stored state the page is the Browse page of the request, with its state.
        const std::string stored = StoredState(StateCookieValue(request.cookie));
        if (!stored.empty()) page.StateString = XmlText(stored);
        MapCookie(page, request);
    }
    const std::string& c = page.Param("c");
    if (c == "ts" || c == "us") {
        // The tag write and the update answer plain text.
        page.response = ResponseHead("200 OK", {"Content-Type: text/plain"});
        page.response += c == "ts" ? DoWriteTags(request, page) : DoUpdate(request, page);
        return page.response;
    }
    const PageEntry& entry = FindPage(c);
    StartXmlPage(page.response, entry.root);
    page.response += '<';
    page.response += entry.root;
    page.response += ">\r\n<Cookie>";
    page.response += page.StateString;
    page.response += "</Cookie>\r\n";
    {
        std::shared_lock<std::shared_mutex> lock(CatalogueLock);
        switch (entry.kind) {
            case PageKind::Untagged:
                WriteUntaggedPage(page);
                break;
            case PageKind::View:
                if (!SelectRecords(request, page, true)) return page.response;
                WriteViewPage(page);
                break;
            case PageKind::Tag:
                if (!SelectRecords(request, page, true)) return page.response;
                WriteTagPage(page);
                break;
            case PageKind::Update:
                if (!SelectRecords(request, page)) return page.response;
                WriteUpdatePage(page);
                break;
            case PageKind::Compare:
                if (!SelectRecords(request, page)) return page.response;
                WriteComparePage(page);
                break;
            case PageKind::Search:
                DoSearch(page);
                WriteSearchForm(page);
                WriteFiles(page);
                break;
            case PageKind::Browse:
                WriteFolders(page);
                SelectFolderRecords(page);
                WriteFiles(page);
                break;
        }
    }
    page.response += "</";
    page.response += entry.root;
    page.response += ">\r\n";
    return page.response;
}

}  // namespace lum
