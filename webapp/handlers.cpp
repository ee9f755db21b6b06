// The catalogue application's request handlers: each takes the server's connection record,
// builds the whole answer in memory and sends it in one go.
#include "webapp/handlers.h"

#include <string_view>

#include "core/config.h"
#include "server/connection.h"
#include "server/dispatch.h"
#include "server/response.h"
#include "webapp/image_delivery.h"
#include "webapp/page.h"
#include "webapp/page_transform.h"
#include "webapp/write_guard.h"

namespace lum {

namespace {

// No catalogue page may be shown inside another page's frame, where a click meant for that
// page could land on Save. None of our pages frames another.
constexpr std::string_view kFrameLines[] = {"X-Frame-Options: DENY",
                                            "Content-Security-Policy: frame-ancestors 'none'"};

// The values of the request's Accept headers, joined with ','.
std::string AcceptOf(const tagHSCONNECTION& c) {
    std::string accept;
    for (const auto& [name, value] : c.cgiVars) {
        if (name != "HTTP_ACCEPT") continue;
        if (!accept.empty()) accept += ',';
        accept += value;
    }
    return accept;
}

// A browser's page navigation gets the page as HTML, made with the page's own stylesheet;
// every other request gets the XML page as it is. False when the answer is already sent (500,
// or 503 when the server has no room for the transform now).
bool ServeAsHtml(tagHSCONNECTION& c, const std::string& answer, std::string& html) {
    if (CurrentSettings().pageTransform == "browser" || !AcceptsHtml(AcceptOf(c))) return false;
    const size_t bodyAt = answer.find("\r\n\r\n");
    if (bodyAt == std::string::npos) return false;
    const std::string_view head = std::string_view(answer).substr(0, bodyAt);
    if (head.find("\r\nContent-Type: text/xml") == std::string_view::npos) return false;
    const std::string_view xml = std::string_view(answer).substr(bodyAt + 4);
    const tagHSRULESBYDIR* root = CurrentSettings().rulesByDir.Find("/");
    std::string body;
    std::string error;
    const PageTransformResult result =
        root == nullptr ? PageTransformResult::kFailed
                        : TransformPage(xml, root->pathName, StylesheetOfPage(xml), body, error);
    if (result != PageTransformResult::kDone) {
        // Logged by the transform; the browser gets the server's error page, never a half page.
        SendResponseHeader(c, result == PageTransformResult::kBusy ? 503 : 500);
        return true;
    }
    html = ResponseHead("200 OK", {"Content-Type: text/html; charset=utf-8", "Vary: Accept",
                                   "Cache-Control: no-store"});
    html += body;
    return false;
}

void HandlePageRequest(tagHSCONNECTION& c) {
    // The page's selection lives for this request only; the connection's own catalogue
    // members stay unused.
    tagHSCATALOGUE page;
    c.respHeaders.Set("x-frame-options", kFrameLines[0]);
    c.respHeaders.Set("content-security-policy", kFrameLines[1]);
    std::string foreignSource;
    const bool proven = IsWriteProven(c.header, &foreignSource);
    const PageRequest request{c.urlPath, c.query, c.cookie, !proven,
                              [&c] { return ClientGone(c); }, std::move(foreignSource)};
    const std::string& xmlAnswer = DoPage(request, page);
    std::string html;
    if (ServeAsHtml(c, xmlAnswer, html)) return;
    const std::string answer = WithHeadLines(html.empty() ? xmlAnswer : html, kFrameLines);
    // Every catalogue answer is a 200; the access log shows it with the bytes sent. A client
    // that went away ends nothing here.
    c.statusCode = 200;
    SendAnswer(answer, c);
}

}  // namespace

void RegisterWebAppHandlers() {
    InitPageTransform();
    RegisterPathHandler("/lum", HandlePageRequest);
    RegisterPathHandler("/", HandlePageRequest);
    RegisterPathHandler("/image", HandleImageRequest);
}

}  // namespace lum
