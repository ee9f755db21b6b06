// The toolkit's start-up and the data locale, shared by Lumora's window and LumServer's tray.
#include "desktop/toolkit.h"

#include <wx/app.h>
#include <wx/init.h>

#include <clocale>
#include <cstdlib>
#include <memory>

namespace lum {
namespace {

class LumApp : public wxApp {
public:
    // The command line is ours ("scan"), not the toolkit's to parse.
    bool OnInit() override { return true; }
};

}  // namespace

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

}  // namespace lum
