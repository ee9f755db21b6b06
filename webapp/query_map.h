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

// Adds the pairs of the "LUM" cookie to page.params (the request keeps c unless it was "r"),
// sets folder and folderPath again; true when the restored state holds any query text.
// Without a usable "LUM" cookie it writes the error page and returns false.
bool MapCookie(tagHSCATALOGUE& page, const PageRequest& request);

// The value of the cookie named exactly "LUM" in a Cookie header text (the last one wins);
// empty when there is none.
std::string StateCookieValue(std::string_view cookieText);

// Sets folder from d and folderPath as ImageFolder followed by it.
void SetFolderFromParams(tagHSCATALOGUE& page);

}  // namespace lum
