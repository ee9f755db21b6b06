// Lumora with its window: the main dialog on the toolkit's host.
#include "desktop/run_desktop.h"

#include "cataloguer/shell.h"
#include "desktop/main_window.h"
#include "desktop/toolkit.h"
#include "desktop/wx_host.h"

namespace lum {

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
