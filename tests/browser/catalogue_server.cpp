// A test stand-in for the server program: serves the catalogue pages of an app folder (its
// lumora.cfg, mimes.dat, database.dat and www/) on 127.0.0.1 for the browser tests, until its
// standard input closes. Prints the port it listens on as the first line of its output.
#include <unistd.h>

#include <cstdio>
#include <iostream>
#include <string>

#include "core/catalogue.h"
#include "core/config.h"
#include "core/datafiles.h"
#include "server/engine.h"
#include "webapp/handlers.h"

int main(int argc, char** argv) {
    using namespace lum;
    if (argc < 2 || chdir(argv[1]) != 0) {
        std::cerr << "usage: catalogue_server <app folder> [port]\n";
        return 2;
    }
    if (LoadConfiguration() != 0 || LoadMimes() != 0) return 3;
    LoadDatabase();
    ServerConfig.address = "127.0.0.1";
    ServerConfig.port = argc > 2 ? std::stoi(argv[2]) : 0;
    const std::string app = argv[1];
    for (const auto& [key, folder] :
         {std::pair<std::string, std::string>{"/", app + "/www/"}, {"/thumbs/", ThumbFolder}}) {
        tagHSRULESBYDIR& rules = RulesByDir[key];
        rules.dir = key;
        rules.pathName = folder;
        rules.indexOptions = 1;
        rules.indexPages.push_back("index.html");
    }
    RegisterWebAppHandlers();
    if (StartWebServer() != 0) return 3;
    std::cout << WebServerPort() << std::endl;
    // Runs until the parent closes our input (or goes away).
    char buffer[256];
    while (read(0, buffer, sizeof buffer) > 0) {
    }
    StopWebServer();
    return 0;
}
