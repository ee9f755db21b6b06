// The "Lum" window. Controls are placed by hand in dialog units, as the dialog was designed;
// the toolkit's own spacing is trimmed so that each control fits the box it was given.
#include "desktop/main_window.h"

#include <wx/bmpbndl.h>
#include <wx/button.h>
#include <wx/checkbox.h>
#include <wx/dirdlg.h>
#include <wx/filename.h>
#include <wx/gauge.h>
#include <wx/menu.h>
#include <wx/msgdlg.h>
#include <wx/statbmp.h>
#include <wx/statbox.h>
#include <wx/stattext.h>
#include <wx/stdpaths.h>
#include <wx/textctrl.h>

#include <algorithm>

#include "cataloguer/shell.h"
#include "desktop/launch.h"

namespace lum {
namespace {

constexpr int kReapPeriodMs = 1000;
constexpr int kIconPixels = 32;
// Tight spacing, so a 13-unit edit box or a 10-unit check box shows whole.
constexpr const char* kCompactCss =
    "* { min-height: 0; padding-top: 0; padding-bottom: 0; margin-top: 0; margin-bottom: 0; }";

// A sunken box, as the counters and the version text were drawn.
constexpr const char* kSunkenCss =
    "* { border: 1px solid; border-color: #8a8a8a #ffffff #ffffff #8a8a8a; padding: 0 2px; }";

// A control with a style sheet of its own (only the toolkit's own classes may apply one).
template <typename Base>
class Styled : public Base {
public:
    template <typename... Args>
    explicit Styled(const std::string& css, Args&&... args) : Base(std::forward<Args>(args)...) {
        this->GTKApplyCssStyle(css.c_str());
    }
};

// A bar that fills the height it was given, in a sunken frame.
std::string BarCss(int height) {
    int inner = std::max(height - 2, 1);
    return "progressbar trough { min-height: " + std::to_string(inner) +
           "px; border: 1px solid; border-color: #8a8a8a #ffffff #ffffff #8a8a8a; border-radius: "
           "0; }"
           " progressbar progress { min-height: " +
           std::to_string(inner) +
           "px; border-radius: 0; }"
           " * { min-height: 0; }";
}

wxBitmapBundle ProgramIcon() {
    wxFileName svg(wxStandardPaths::Get().GetExecutablePath());
    svg.SetFullName("lumora.svg");
    if (!svg.FileExists()) return {};
    return wxBitmapBundle::FromSVGFile(svg.GetFullPath(), wxSize(kIconPixels, kIconPixels));
}

wxString FromBytes(const std::string& text) { return wxString::FromUTF8(text.data(), text.size()); }

}  // namespace

std::map<int, wxWindow*> BuildControls(wxWindow* parent, const DialogLayout& layout) {
    std::map<int, wxWindow*> items;
    auto place = [parent](int x, int y, int w, int h) {
        wxPoint at = parent->ConvertDialogToPixels(wxPoint(x, y));
        wxSize size =
            (w == 0 && h == 0) ? wxDefaultSize : parent->ConvertDialogToPixels(wxSize(w, h));
        return std::make_pair(at, size);
    };
    // The frames go first, so the controls inside them are drawn above them; the numbered
    // controls follow in tab order, which is their order of creation.
    std::vector<const ControlLayout*> order;
    for (const ControlLayout& c : layout.controls)
        if (c.kind == ControlKind::GroupBox) order.push_back(&c);
    for (const ControlLayout& c : layout.controls)
        if (c.kind != ControlKind::GroupBox) order.push_back(&c);

    for (const ControlLayout* c : order) {
        auto [at, size] = place(c->x, c->y, c->w, c->h);
        wxString text = FromBytes(c->text);
        wxWindowID id = c->id == 0 ? wxID_ANY : c->id;
        wxWindow* made = nullptr;
        switch (c->kind) {
            case ControlKind::Edit:
                made = new Styled<wxTextCtrl>(kCompactCss, parent, id, text, at, size,
                                              wxBORDER_SUNKEN);
                break;
            case ControlKind::Button:
                made = new Styled<wxButton>(kCompactCss, parent, c->id == 1 ? wxID_OK : id, text,
                                            at, size);
                break;
            case ControlKind::CheckBox:
                made = new Styled<wxCheckBox>(kCompactCss, parent, id, text, at, size);
                break;
            case ControlKind::Progress:
            case ControlKind::SmoothProgress:
                made = new Styled<wxGauge>(
                    BarCss(size.GetHeight()), parent, id, kProgressRange, at, size,
                    static_cast<long>(wxGA_HORIZONTAL) | static_cast<long>(wxBORDER_SUNKEN) |
                        (c->kind == ControlKind::SmoothProgress ? wxGA_SMOOTH : 0));
                break;
            case ControlKind::Counter:
                made = new Styled<wxStaticText>(kSunkenCss, parent, id, text, at, size,
                                                wxALIGN_RIGHT | wxST_NO_AUTORESIZE);
                break;
            case ControlKind::SunkenText:
                made = new Styled<wxStaticText>(kSunkenCss, parent, id, text, at, size,
                                                wxST_NO_AUTORESIZE);
                break;
            case ControlKind::Text:
                // The tagging result names a folder: one line, shortened in the middle, so
                // a long path neither wraps out of its box nor loses its last folder.
                made = new wxStaticText(
                    parent, id, text, at, size,
                    wxST_NO_AUTORESIZE | (c->id == IDC_TAG_RESULT ? wxST_ELLIPSIZE_MIDDLE : 0));
                break;
            case ControlKind::Label:
                made = new wxStaticText(parent, id, text, at, size);
                break;
            case ControlKind::GroupBox:
                made = new wxStaticBox(parent, id, text, at, size, wxALIGN_CENTRE_HORIZONTAL);
                break;
            case ControlKind::Icon:
                made = new wxStaticBitmap(parent, id, ProgramIcon(), at);
                break;
        }
        if (c->id != 0) items[c->id] = made;
    }
    return items;
}

MainWindow::MainWindow()
    : wxDialog(nullptr, wxID_ANY, FromBytes(MainDialogLayout().caption), wxDefaultPosition,
               wxDefaultSize, wxCAPTION | wxSYSTEM_MENU | wxMINIMIZE_BOX | wxCLOSE_BOX),
      reapTimer_(this) {
    // The layout was drawn for an 8-point sans-serif face; dialog units follow the font.
    SetFont(wxFontInfo(8).Family(wxFONTFAMILY_SWISS));
    const DialogLayout& layout = MainDialogLayout();
    SetClientSize(ConvertDialogToPixels(wxSize(layout.width, layout.height)));
    items_ = BuildControls(this, layout);
    wxBitmapBundle icon = ProgramIcon();
    if (icon.IsOk()) {
        wxIconBundle icons;
        for (int side : {16, 32, 48, 64}) icons.AddIcon(icon.GetIcon(wxSize(side, side)));
        SetIcons(icons);
    }

    Bind(wxEVT_CHAR_HOOK, &MainWindow::OnCharHook, this);
    Bind(wxEVT_CLOSE_WINDOW, &MainWindow::OnCloseWindow, this);
    Bind(wxEVT_BUTTON, &MainWindow::OnButton, this);
    Bind(wxEVT_CONTEXT_MENU, &MainWindow::OnContextMenu, this);
    Bind(wxEVT_TIMER, &MainWindow::OnReapTimer, this, reapTimer_.GetId());
    Centre();
}

MainWindow::~MainWindow() {
    reapTimer_.Stop();
    for (int pid : children_) ReapIfEnded(pid);
}

wxWindow* MainWindow::Item(int id) const {
    auto it = items_.find(id);
    return it == items_.end() ? nullptr : it->second;
}

std::string MainWindow::GetItemText(int id) const {
    wxWindow* item = Item(id);
    if (item == nullptr) return {};
    if (auto* text = dynamic_cast<wxTextCtrl*>(item)) return text->GetValue().utf8_string();
    return item->GetLabel().utf8_string();
}

void MainWindow::SetItemText(int id, const std::string& text) {
    wxWindow* item = Item(id);
    if (item == nullptr) return;
    if (auto* edit = dynamic_cast<wxTextCtrl*>(item))
        edit->ChangeValue(FromBytes(text));
    else if (auto* label = dynamic_cast<wxStaticText*>(item))
        label->SetLabelText(FromBytes(text));  // '&' shows as it is
    else
        item->SetLabel(FromBytes(text));
    item->Refresh();
}

void MainWindow::EnableItem(int id, bool enable) {
    wxWindow* item = Item(id);
    if (item == nullptr) return;
    // A control that loses the focus this way leaves the window without one, and then keys
    // (Escape, Enter) reach nothing: the focus moves on first.
    if (!enable && wxWindow::FindFocus() == item) MoveFocus(1);
    item->Enable(enable);
}

bool MainWindow::IsItemEnabled(int id) const {
    wxWindow* item = Item(id);
    return item != nullptr && item->IsEnabled();
}

void MainWindow::SetProgress(int id, int position) {
    auto* gauge = dynamic_cast<wxGauge*>(Item(id));
    if (gauge == nullptr) return;
    int kept = std::clamp(position, 0, kProgressRange);
    if (gauge->GetValue() != kept) gauge->SetValue(kept);
}

int MainWindow::Progress(int id) const {
    auto* gauge = dynamic_cast<wxGauge*>(Item(id));
    return gauge == nullptr ? 0 : gauge->GetValue();
}

void MainWindow::ShowFatalBox(const std::string& text) {
    wxMessageDialog box(this, FromBytes(text), "Fatal Error", wxOK | wxICON_ERROR);
    box.ShowModal();
}

void MainWindow::ShowAbout() {
    const DialogLayout& layout = AboutDialogLayout();
    wxDialog about(this, wxID_ANY, FromBytes(layout.caption), wxDefaultPosition, wxDefaultSize,
                   wxCAPTION | wxSYSTEM_MENU | wxCLOSE_BOX);
    about.SetFont(GetFont());
    about.SetClientSize(about.ConvertDialogToPixels(wxSize(layout.width, layout.height)));
    BuildControls(&about, layout);
    about.SetAffirmativeId(wxID_OK);
    about.CentreOnParent();
    about.ShowModal();
}

void MainWindow::OpenAddress(const std::string& address) {
    int pid = LaunchDefaultBrowser(address);
    if (pid <= 0) return;  // not reported, as with any other failure to open it
    children_.push_back(pid);
    if (!reapTimer_.IsRunning()) reapTimer_.Start(kReapPeriodMs);
}

bool MainWindow::IsItemChecked(int id) const {
    auto* box = dynamic_cast<wxCheckBox*>(Item(id));
    return box != nullptr && box->GetValue();
}

void MainWindow::SetItemChecked(int id, bool checked) {
    if (auto* box = dynamic_cast<wxCheckBox*>(Item(id))) box->SetValue(checked);
}

bool MainWindow::ConfirmBox(const std::string& caption, const std::string& text) {
    // The focus goes back where it was, so a button that the answer disables hands it on.
    wxWindow* focus = wxWindow::FindFocus();
    wxMessageDialog box(this, FromBytes(text), FromBytes(caption), wxOK | wxCANCEL | wxICON_NONE);
    const bool ok = box.ShowModal() == wxID_OK;
    if (focus != nullptr) focus->SetFocus();
    return ok;
}

std::string MainWindow::BrowseForFolder(const std::string& title, const std::string& start) {
    // The toolkit's own chooser; a start folder that is gone leaves it at its default place.
    wxDirDialog chooser(this, FromBytes(title), FromBytes(start),
                        wxDD_DEFAULT_STYLE | wxDD_DIR_MUST_EXIST);
    wxWindow* focus = wxWindow::FindFocus();
    const bool chosen = chooser.ShowModal() == wxID_OK;
    if (focus != nullptr) focus->SetFocus();
    return chosen ? chooser.GetPath().utf8_string() : std::string();
}

void MainWindow::OnReapTimer(wxTimerEvent&) {
    std::erase_if(children_, [](int pid) { return ReapIfEnded(pid); });
    if (children_.empty()) reapTimer_.Stop();
}

void MainWindow::OnCharHook(wxKeyEvent& event) {
    switch (event.GetKeyCode()) {
        case WXK_RETURN:
        case WXK_NUMPAD_ENTER:
            // Enter moves on like Tab and presses no button.
            MoveFocus(event.ShiftDown() ? -1 : 1);
            return;
        case WXK_ESCAPE:
            if (dialog_ != nullptr) dialog_->OnCancel();
            return;
        default:
            event.Skip();
    }
}

void MainWindow::ShowDialog() {
    Show();
    MoveFocus(0);
}

void MainWindow::MoveFocus(int step) {
    // The toolkit keeps its own focus chain; this walks the dialog's tab order, which is the
    // order of the numbered controls, skipping the ones that cannot take the focus now.
    std::vector<wxWindow*> order;
    for (const ControlLayout& c : MainDialogLayout().controls) {
        wxWindow* item = Item(c.id);
        if (item != nullptr && item->IsShown() && item->IsEnabled() && item->AcceptsFocus())
            order.push_back(item);
    }
    if (order.empty()) return;
    auto at = std::find(order.begin(), order.end(), wxWindow::FindFocus());
    const int count = static_cast<int>(order.size());
    int next = 0;
    if (at != order.end() && step != 0) {
        int here = static_cast<int>(at - order.begin());
        next = ((here + step) % count + count) % count;
    }
    order[static_cast<size_t>(next)]->SetFocus();
}

void MainWindow::OnCloseWindow(wxCloseEvent& event) {
    if (dialog_ == nullptr) {
        event.Skip();
        return;
    }
    if (!dialog_->OnClose() && event.CanVeto()) event.Veto();
}

void MainWindow::OnButton(wxCommandEvent& event) {
    if (dialog_ == nullptr) return;
    switch (event.GetId()) {
        case IDC_RESCAN:
            dialog_->OnRescan();
            break;
        case IDC_BROWSER:
            dialog_->OnBrowser();
            break;
        case IDC_PICK_FOLDER:
            dialog_->OnBrowseFolder();
            break;
        case IDC_TAG_IMAGES:
            dialog_->OnTagImages();
            break;
        default:
            event.Skip();
    }
}

void MainWindow::OnContextMenu(wxContextMenuEvent&) {
    // The window manager's menu cannot take items of ours, so the About command lives here.
    wxMenu menu;
    menu.Append(ID_SYS_ABOUT, "&About Lum...");
    if (GetPopupMenuSelectionFromUser(menu) == ID_SYS_ABOUT && dialog_ != nullptr)
        dialog_->OnSysCommand(ID_SYS_ABOUT);
}

}  // namespace lum
