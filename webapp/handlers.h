// Hooks the catalogue web application into the web server: the page paths "/lum" and "/"
// and the image path "/image".
#pragma once

namespace lum {

// Registers the application's path handlers with the server. Call once, before the server
// starts.
void RegisterWebAppHandlers();

}  // namespace lum
