// The web server with the catalogue pages inside a benchmark's own process, as LumServer runs
// it: over the settings and catalogue of the current folder, on 127.0.0.1 at a port the system
// picks.
#pragma once

#include <string>

#include "core/catalogue.h"
#include "core/config.h"
#include "server/engine.h"
#include "webapp/handlers.h"

namespace lum::bench {

// Serves folder as "/". 0 with port set when it serves; 1 when the catalogue did not load, 3
// when the server did not start.
inline int StartPageServer(const std::string& folder, int& port) {
    LoadConfiguration();
    if (LoadDatabase() != 0) return 1;
    ServerConfig.address = "127.0.0.1";
    ServerConfig.port = 0;
    tagHSRULESBYDIR& root = RulesByDir["/"];
    root.dir = "/";
    root.pathName = folder;
    RegisterWebAppHandlers();
    if (StartWebServer() != 0) return 3;
    port = WebServerPort();
    return 0;
}

}  // namespace lum::bench
