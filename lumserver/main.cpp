// LumServer, the catalogue server: the web server with the catalogue web application, running
// until a stop signal (or the tray's Exit) ends it.
#include <signal.h>

#include "platform/stop_signals.h"
#include "platform/ui_host.h"
#include "server/server_shell.h"

// The web application's pages and the CGI wiring plug into the server when this build has them.
#if __has_include("webapp/handlers.h")
#include "webapp/handlers.h"
#define LUM_HAVE_WEBAPP_HANDLERS 1
#endif
#if __has_include("server/cgi_hooks.h")
#include "server/cgi_hooks.h"
#define LUM_HAVE_CGI_HOOKS 1
#endif

int main() {
    // Before any thread starts, so every thread inherits the block and only the watcher sees
    // them.
    lum::BlockStopSignals();
    // A client that goes away must not end the server; sends are checked instead.
    ::signal(SIGPIPE, SIG_IGN);
#ifdef LUM_HAVE_WEBAPP_HANDLERS
    lum::RegisterWebAppHandlers();
#endif
#ifdef LUM_HAVE_CGI_HOOKS
    lum::InstallCgiAndIncludes();
#endif
    lum::UiHost host;
    return lum::RunLumServer(host);
}
