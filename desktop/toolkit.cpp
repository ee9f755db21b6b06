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

bool StartToolkit(int argc, char** argv) {
    wxApp::SetInstance(new LumApp);
    if (!wxEntryStart(argc, argv)) return false;
    KeepCLocaleForData();
    if (wxTheApp->CallOnInit()) return true;
    wxEntryCleanup();
    return false;
}

void StopToolkit() {
    wxTheApp->OnExit();
    wxEntryCleanup();
}

int RunDesktop(int argc, char** argv, const std::vector<std::string>& args) {
    // A display named in the environment that cannot be opened counts as none.
    if (!StartToolkit(argc, argv)) return RunLumora(args);
    int code = 1;
    {
        PrepareProcess();
        WxUiHost host;
        auto* window = new MainWindow;
        {
            CLumDlg dialog(host, window);
            window->Attach(&dialog);
            if (dialog.OnInitDialog(args)) {
                window->ShowDialog();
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
    }
    StopToolkit();
    return code;
}

}  // namespace lum
