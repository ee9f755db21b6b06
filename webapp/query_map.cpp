// Query map and state cookie of the catalogue pages.
#include "webapp/query_map.h"

#include <algorithm>
#include <iterator>

#include "core/config.h"
#include "core/text.h"
#include "core/web.h"
#include "webapp/page_text.h"

namespace lum {

namespace {

// The keys of the page state, in the order they are written.
constexpr const char* kStateKeys[] = {"c",  "d",  "f1", "f2", "f3", "f4", "o1", "o2",
                                      "o3", "o4", "q1", "q2", "q3", "q4", "r"};

void PutPair(tagHSCATALOGUE& page, std::string_view pair) {
    std::string name;
    std::string value;
    const size_t equals = pair.find('=');
    if (equals == std::string_view::npos) {
        value.assign(pair);
    } else {
        name.assign(pair.substr(0, equals));
        value.assign(pair.substr(equals + 1));
    }
    MakeLowerAscii(name);
    std::replace(value.begin(), value.end(), '+', ' ');
    UrlDecode(value);
    // '|' separates catalogue fields; query texts keep it, since it is alternation there.
    if (name.empty() || name[0] != 'q') std::replace(value.begin(), value.end(), '|', '$');
    page.params[name] = std::move(value);
}

void PutPairs(tagHSCATALOGUE& page, std::string text) {
    while (!text.empty()) PutPair(page, PopTokenBy(text, "&"));
}

// The values of c that name a page kind: browse, search, untagged, view, compare, tag, update.
constexpr const char* kPageKinds[] = {"", "s", "e", "v", "c", "t", "u"};

// Whether a pair of the stored state may be restored: a key of the page state, and for c a
// page kind. A planted cookie then cannot turn a page into a write or add a write's keys.
bool IsStatePair(std::string_view pair) {
    const size_t equals = pair.find('=');
    if (equals == std::string_view::npos) return false;
    const std::string name = ToLowerAscii(pair.substr(0, equals));
    if (std::find(std::begin(kStateKeys), std::end(kStateKeys), name) == std::end(kStateKeys))
        return false;
    if (name != "c") return true;
    std::string value(pair.substr(equals + 1));
    std::replace(value.begin(), value.end(), '+', ' ');
    UrlDecode(value);
    return std::find(std::begin(kPageKinds), std::end(kPageKinds), value) != std::end(kPageKinds);
}

}  // namespace

void SetFolderFromParams(tagHSCATALOGUE& page) {
    page.folder = page.Param("d");
    page.folderPath = ImageFolder + page.folder;
}

std::string MapQuery(tagHSCATALOGUE& page, std::string_view query) {
    page.params.clear();
    PutPairs(page, std::string(query));
    for (const char* key : kStateKeys) page.params.try_emplace(key);
    SetFolderFromParams(page);
    std::string state;
    for (const char* key : kStateKeys) {
        if (!state.empty()) state += "&amp;";
        state += key;
        state += '=';
        state += LinkEscape(page.Param(key));
    }
    return state;
}

std::string StoredState(std::string_view cookieValue) {
    std::string rest(cookieValue), kept;
    while (!rest.empty()) {
        const std::string pair = PopTokenBy(rest, "&");
        if (!IsStatePair(pair)) continue;
        if (!kept.empty()) kept += '&';
        kept += pair;
    }
    return kept;
}

std::string StateCookieValue(std::string_view cookieText) {
    std::string rest(cookieText);
    std::string value;
    while (!rest.empty()) {
        std::string piece = PopTokenBy(rest, ";");
        Trim(piece);
        const size_t equals = piece.find('=');
        if (equals == std::string::npos) continue;  // the empty name is never "LUM"
        if (piece.compare(0, equals, "LUM") == 0) value = piece.substr(equals + 1);
    }
    return value;
}

bool MapCookie(tagHSCATALOGUE& page, const PageRequest& request) {
    const std::string requestPage = page.Param("c");
    const std::string value = StateCookieValue(request.cookie);
    if (value.empty()) {
        DoErrorPage(request, page, "No Valid Cookie found at MapCookie");
        return false;
    }
    PutPairs(page, StoredState(value));
    SetFolderFromParams(page);
    if (requestPage != "r") page.params["c"] = requestPage;
    return !(page.Param("q1").empty() && page.Param("q2").empty() && page.Param("q3").empty() &&
             page.Param("q4").empty());
}

}  // namespace lum
