// LumServer, the catalogue server: the web server with the catalogue web application, running
// until a stop signal or, on a graphical session, the tray icon's Exit ends it.
#include <signal.h>

#include <cstdio>
#include <memory>

#include "core/image_metadata.h"
#include "core/version.h"
#include "desktop/toolkit.h"
#include "desktop/tray.h"
#include "desktop/wx_host.h"
#include "platform/net.h"
#include "platform/stop_signals.h"
#include "platform/ui_host.h"
#include "server/server_shell.h"
#include "webapp/handlers.h"

namespace {

// With the toolkit: the "Fatal Error" box and the tray icon with About and Exit.
int RunWithTray() {
    int code = 1;
    {
        lum::WxUiHost host;
        std::unique_ptr<lum::TrayIcon> tray;
        lum::ServerSession session;
        session.beforeStart = [&host](lum::CServerDlg& dialog) {
            dialog.SetFatalNoticeShower([&host, &dialog](const std::string& text) {
                // While the program ends the dialog thread waits for the server's threads, so
                // one of them must not wait for a box there; the notice goes to stderr then.
                if (dialog.ShuttingDown()) {
                    std::fprintf(stderr, "Fatal Error: %s\n", text.c_str());
                    return;
                }
                host.Send([&text] { lum::ShowFatalErrorBox(text); });
            });
        };
        session.afterStart = [&tray](lum::CServerDlg& dialog) {
            tray = std::make_unique<lum::TrayIcon>(
                lum::TrayAbout{"About Server", std::string("Lumora Server  Version: ") + lum::kVersion,
                               "Copyright (c) Lumora developers"},
                [&dialog] { dialog.OnTrayExit(); });
        };
        session.afterLoop = [&tray] { tray.reset(); };
        code = lum::RunLumServer(host, session);
        host.Finish([] {});
    }
    lum::StopToolkit();
    return code;
}

}  // namespace

int main(int argc, char** argv) {
    // Before any thread starts, so every thread inherits the block and only the watcher sees
    // them.
    lum::BlockStopSignals();
    // Tag writes read the written files back on the client threads.
    lum::InitialiseExiv2();
    // A client that goes away must not end the server; sends are checked instead.
    ::signal(SIGPIPE, SIG_IGN);
    // Idle connections wait as open descriptors; the default soft limit of 1024 would let one
    // busy client starve the others.
    lum::net::RaiseDescriptorLimit();
    lum::RegisterWebAppHandlers();
    // A display named in the environment that cannot be opened counts as none.
    if (lum::HasGraphicalSession() && lum::StartToolkit(argc, argv)) return RunWithTray();
    lum::UiHost host;
    return lum::RunLumServer(host);
}
