// The "Lum" window: the main dialog's controls as wxWidgets controls at their places in dialog
// units, and the events that reach the dialog's handlers.
#pragma once

#include <wx/dialog.h>
#include <wx/timer.h>

#include <map>
#include <string>
#include <vector>

#include "cataloguer/main_dialog.h"

class wxGauge;

namespace lum {

class CLumDlg;
class UiHost;

class MainWindow : public wxDialog, public DialogView {
public:
    MainWindow();
    ~MainWindow() override;

    // The dialog whose handlers the window's events call; set before the window is shown.
    void Attach(CLumDlg* dialog) { dialog_ = dialog; }
    // Shows the window with the focus on the first control of the tab order.
    void ShowDialog();

    std::string GetItemText(int id) const override;
    void SetItemText(int id, const std::string& text) override;
    void EnableItem(int id, bool enable) override;
    bool IsItemEnabled(int id) const override;
    void SetProgress(int id, int position) override;
    int Progress(int id) const override;
    void ShowFatalBox(const std::string& text) override;
    void ShowAbout() override;
    void OpenAddress(const std::string& address) override;
    bool IsItemChecked(int id) const override;
    void SetItemChecked(int id, bool checked) override;
    bool ConfirmBox(const std::string& caption, const std::string& text) override;
    std::string BrowseForFolder(const std::string& title, const std::string& start) override;

private:
    void OnCharHook(wxKeyEvent& event);
    void OnCloseWindow(wxCloseEvent& event);
    void OnButton(wxCommandEvent& event);
    void OnContextMenu(wxContextMenuEvent& event);
    void OnReapTimer(wxTimerEvent& event);
    wxWindow* Item(int id) const;
    // Moves the focus step places along the tab order (0: to its first control).
    void MoveFocus(int step);

    CLumDlg* dialog_ = nullptr;
    std::map<int, wxWindow*> items_;
    std::vector<int> children_;  // browser launchers not yet reaped
    wxTimer reapTimer_;
};

// Builds the controls of layout into parent, converting dialog units with the parent's font;
// returns the numbered ones by number.
std::map<int, wxWindow*> BuildControls(wxWindow* parent, const DialogLayout& layout);

}  // namespace lum
