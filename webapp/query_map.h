// The query map and the page state: a request's query becomes the parameter map and the state
// text; the state stored in the browser's cookie "LUM" comes back into the map.
#pragma once

#include <string>
#include <string_view>

#include "webapp/page.h"

namespace lum {

// Fills page.params with exactly the pairs of the query (the state keys "" where missing),
// sets folder and folderPath from d, and returns the state text (pairs joined by "&amp;").
std::string MapQuery(tagHSCATALOGUE& page, std::string_view query);

// Adds the page-state pairs of the "LUM" cookie (see StoredState) to page.params (the request keeps c unless it was "r"),
// sets folder and folderPath again; true when the restored state holds any query text.
// Without a usable "LUM" cookie it writes the error page and returns false.
bool MapCookie(tagHSCATALOGUE& page, const PageRequest& request);

// The pairs of a stored state that may be restored, as written: the keys of the page state
// only, and c only when it names a page kind, never a write.
std::string StoredState(std::string_view cookieValue);

// The value of the cookie named exactly "LUM" in a Cookie header text (the last one wins);
// empty when there is none.
std::string StateCookieValue(std::string_view cookieText);

// Sets folder from d and folderPath as ImageFolder followed by it.
void SetFolderFromParams(tagHSCATALOGUE& page);

}  // namespace lum
