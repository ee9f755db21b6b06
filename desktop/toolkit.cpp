// The wxWidgets application around the main dialog.
#include "desktop/toolkit.h"

#include <wx/app.h>
#include <wx/init.h>

#include <clocale>
#include <cstdlib>
#include <memory>

#include "cataloguer/shell.h"
#include "desktop/main_window.h"
#include "desktop/wx_host.h"

namespace lum {
namespace {

class LumApp : public wxApp {
public:
    // The command line is ours ("scan"), not the toolkit's to parse.
    bool OnInit() override { return true; }
};

}  // namespace

bool HasGraphicalSession() {
    for (const char* name : {"DISPLAY", "WAYLAND_DISPLAY"}) {
        const char* value = std::getenv(name);
        if (value != nullptr && *value != '\0') return true;
    }
    return false;
}

void KeepCLocaleForData() {
    std::setlocale(LC_NUMERIC, "C");
    std::setlocale(LC_COLLATE, "C");
    std::setlocale(LC_TIME, "C");
    std::setlocale(LC_MONETARY, "C");
}

int RunDesktop(int argc, char** argv, const std::vector<std::string>& args) {
    wxApp::SetInstance(new LumApp);
    if (!wxEntryStart(argc, argv)) {
        // The display named in the environment cannot be opened: as without one.
        return RunLumora(args);
    }
    KeepCLocaleForData();
    int code = 1;
    if (wxTheApp->CallOnInit()) {
        PrepareProcess();
        WxUiHost host;
        auto* window = new MainWindow;
        {
            CLumDlg dialog(host, window);
            window->Attach(&dialog);
            if (dialog.OnInitDialog(args)) {
                window->Show();
                code = host.Run();
                window->Hide();
            } else {
                code = dialog.ExitCode();
            }
            // A scan ending just now still sends its end: it is answered here while we wait.
            host.Finish([&dialog] { dialog.WaitForScan(); });
            window->Attach(nullptr);
        }
        window->Destroy();
        wxTheApp->OnExit();
    }
    wxEntryCleanup();
    return code;
}

}  // namespace lum
