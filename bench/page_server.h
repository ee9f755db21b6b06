// The web server with the catalogue pages inside a benchmark's own process, as LumServer runs
// it: over the settings and catalogue of the current folder, on 127.0.0.1 at a port the system
// picks; and the pages a second that clients at once get from it.
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <string>
#include <thread>
#include <vector>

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

// clients threads fetch pages at once for seconds; page() fetches one and says whether it came
// whole. The whole pages a second.
inline double PagesPerSecond(int clients, double seconds, const std::function<bool()>& page) {
    std::atomic<long> pages{0};
    std::atomic<bool> stop{false};
    std::vector<std::thread> threads;
    const auto start = std::chrono::steady_clock::now();
    for (int c = 0; c < clients; ++c) {
        threads.emplace_back([&] {
            while (!stop) {
                if (page()) ++pages;
            }
        });
    }
    std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
    stop = true;
    for (auto& t : threads) t.join();
    return static_cast<double>(pages) /
           std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

}  // namespace lum::bench
