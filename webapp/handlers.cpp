// The catalogue application's request handlers: each takes the server's connection record,
// builds the whole answer in memory and sends it in one go.
#include "webapp/handlers.h"

#include "server/connection.h"
#include "server/dispatch.h"
#include "server/response.h"
#include "webapp/image_delivery.h"
#include "webapp/page.h"
#include "webapp/tag_write.h"

namespace lum {

namespace {

void HandlePageRequest(tagHSCONNECTION& c) {
    // The page's selection lives for this request only; the connection's own catalogue
    // members stay unused.
    tagHSCATALOGUE page;
    const PageRequest request{c.urlPath, c.query, c.cookie, IsCrossSiteRequest(c.header)};
    const std::string& answer = DoPage(request, page);
    // Every catalogue answer is a 200; the access log shows it. Catalogue pages are not
    // counted in bytesSent, and a client that went away ends nothing here.
    c.statusCode = 200;
    SendData(answer.data(), static_cast<int64_t>(answer.size()), c);
}

}  // namespace

void RegisterWebAppHandlers() {
    RegisterPathHandler("/lum", HandlePageRequest);
    RegisterPathHandler("/", HandlePageRequest);
    RegisterPathHandler("/image", HandleImageRequest);
}

}  // namespace lum
