// The catalogue web application's entry point: one request for "/lum" or "/" in, the whole
// HTTP answer (head and XML page) out. This is the seam to the server's connection record.
//
// Wiring it into the server takes a few lines on the client thread:
//     tagHSCATALOGUE page;                       // or a member of the connection record
//     PageRequest request{urlPath, query, cookie};
//     const std::string& answer = DoPage(request, page);
//     SendData(answer.data(), answer.size(), connection);
// DoPage reads nothing of the server; it reads the catalogue (under CatalogueLock, shared),
// the settings and the history lists of core, and CatalogueBusy (core/server_state.h).
#pragma once

#include <array>
#include <atomic>
#include <functional>
#include <string>
#include <string_view>

#include "core/collections.h"
#include "core/server_state.h"
#include "webapp/limits.h"

namespace lum {

// What the page code takes from a request.
struct PageRequest {
    std::string_view path;   // "/lum" or "/": both give the same pages, so it is not looked at
    std::string_view query;  // the text after the first '?', not decoded
    // The Cookie header values. Browsers send one Cookie header; should a client send
    // several, join them with "; " so that no two cookies run together.
    std::string_view cookie;
    // The request does not prove that our own page's script sent it (see IsWriteProven): the
    // requests that change data refuse it.
    bool crossSite = false;
    // True once the client has gone away, so a long search can stop; empty when unknown.
    std::function<bool()> clientGone;
    // The Origin or Referer value that alone made crossSite true; empty otherwise.
    std::string foreignSource;
};

// The catalogue part of the connection record: the per-request selection and the answer.
// One per request: it starts empty and one DoPage call fills it.
struct tagHSCATALOGUE {
    CMapEx<std::string, std::string> params;           // lower-case query key to its decoded value
    int hits = 0;                                      // records the selection matched, all counted
    int shown = 0;                                     // entries of shownRecords in use (<= 1,000)
    std::string folderPath;                            // ImageFolder followed by folder
    std::string folder;                                // the value of d: relative to ImageFolder
    std::string response;                              // the whole answer: head and body
    std::array<int, kMaxShownRecords> shownRecords{};  // record numbers, catalogue order
    std::string StateString;  // the page state as placed in the Cookie element (XML text)
    bool cutShort = false;    // the search ran out of time: the selection is what it found
    std::function<bool()> clientGone;  // from the request; a search stops when it says so
    // The photo the View or Tag address names (p): its ordinal in the shown list, -1 when the
    // address names none; namedAlone when the selection lacked it and it is shown by itself.
    int namedAt = -1;
    bool namedAlone = false;
    // p names no catalogued photo (renamed, moved or deleted since): the page shows none.
    bool namedMissing = false;

    // The value of a key; the empty text when the key is missing.
    const std::string& Param(const std::string& key) const;
};

// Builds the answer for the request into page.response and returns it (the reference stays
// valid while page lives). Never fails: every answer is "200 OK" (an XML page, the Wait page,
// a text answer or the error page). Any number of calls may run at once on client threads.
const std::string& DoPage(const PageRequest& request, tagHSCATALOGUE& page);

// Replaces page.response with the HTML error page for the message; what the response held is
// shown in it as the planned response.
void DoErrorPage(const PageRequest& request, tagHSCATALOGUE& page, std::string_view message);

}  // namespace lum
