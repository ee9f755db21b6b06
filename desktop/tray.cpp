// The notification-area icon on wxWidgets (wxTaskBarIcon) with its About box, and the
// "Fatal Error" box of a program without a window.
#include "desktop/tray.h"

#include <wx/button.h>
#include <wx/dcmemory.h>
#include <wx/dialog.h>
#include <wx/icon.h>
#include <wx/menu.h>
#include <wx/msgdlg.h>
#include <wx/statbmp.h>
#include <wx/stattext.h>
#include <wx/taskbar.h>

namespace lum {
namespace {

enum : int { ID_TRAY_ABOUT = 1045, ID_TRAY_EXIT = 1046 };

wxString FromBytes(const std::string& text) { return wxString::FromUTF8(text.data(), text.size()); }

// Drawn here, so the icon needs no file beside the program.
wxIcon TrayIconImage(int pixels) {
    wxBitmap bitmap(pixels, pixels);
    {
        wxMemoryDC dc(bitmap);
        dc.SetBackground(wxBrush(wxColour(0x2b, 0x4c, 0x7e)));
        dc.Clear();
        dc.SetTextForeground(*wxWHITE);
        wxFont font(wxFontInfo(pixels * 2 / 3).Bold());
        dc.SetFont(font);
        const wxSize size = dc.GetTextExtent("L");
        dc.DrawText("L", (pixels - size.x) / 2, (pixels - size.y) / 2);
    }
    wxIcon icon;
    icon.CopyFromBitmap(bitmap);
    return icon;
}

void ShowAboutBox(const TrayAbout& about) {
    wxDialog box(nullptr, wxID_ANY, FromBytes(about.caption), wxDefaultPosition, wxDefaultSize,
                 wxCAPTION | wxSYSTEM_MENU | wxCLOSE_BOX);
    // Laid out in dialog units: 170 x 62, the icon and two lines of text, OK at the bottom.
    box.SetClientSize(box.ConvertDialogToPixels(wxSize(170, 62)));
    auto at = [&box](int x, int y) { return box.ConvertDialogToPixels(wxPoint(x, y)); };
    new wxStaticBitmap(&box, wxID_ANY, TrayIconImage(32), at(14, 14));
    new wxStaticText(&box, wxID_ANY, FromBytes(about.line1), at(42, 14),
                     box.ConvertDialogToPixels(wxSize(114, 8)));
    new wxStaticText(&box, wxID_ANY, FromBytes(about.line2), at(42, 26),
                     box.ConvertDialogToPixels(wxSize(114, 8)));
    auto* ok =
        new wxButton(&box, wxID_OK, "OK", at(113, 41), box.ConvertDialogToPixels(wxSize(50, 14)));
    ok->SetDefault();
    ok->SetFocus();
    box.SetAffirmativeId(wxID_OK);
    box.Centre();
    box.ShowModal();
}

}  // namespace

class TrayIcon::Impl : public wxTaskBarIcon {
public:
    Impl(TrayAbout about, std::function<void()> onExit)
        : about_(std::move(about)), onExit_(std::move(onExit)) {
        Bind(
            wxEVT_MENU, [this](wxCommandEvent&) { ShowAboutBox(about_); }, ID_TRAY_ABOUT);
        Bind(
            wxEVT_MENU, [this](wxCommandEvent&) { onExit_(); }, ID_TRAY_EXIT);
        shown_ = SetIcon(TrayIconImage(22), wxEmptyString);
    }
    bool Shown() const { return shown_; }

protected:
    // Built on each right-button press; the toolkit deletes it after use.
    wxMenu* CreatePopupMenu() override {
        auto* menu = new wxMenu;
        menu->Append(ID_TRAY_ABOUT, "About.");
        menu->Append(ID_TRAY_EXIT, "Exit");
        return menu;
    }

private:
    TrayAbout about_;
    std::function<void()> onExit_;
    bool shown_ = false;
};

TrayIcon::TrayIcon(TrayAbout about, std::function<void()> onExit)
    : impl_(new Impl(std::move(about), std::move(onExit))) {}

TrayIcon::~TrayIcon() {
    impl_->RemoveIcon();
    impl_->Destroy();
}

bool TrayIcon::Shown() const { return impl_->Shown(); }

void ShowFatalErrorBox(const std::string& text) {
    wxMessageDialog box(nullptr, FromBytes(text), "Fatal Error", wxOK | wxICON_ERROR);
    box.ShowModal();
}

}  // namespace lum
