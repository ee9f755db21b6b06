// A notification-area icon with the menu "About." and "Exit", for a program that has no window
// of its own, and the "Fatal Error" box such a program shows.
#pragma once

#include <functional>
#include <memory>
#include <string>

namespace lum {

// What the About box shows: its caption and two lines beside the program icon.
struct TrayAbout {
    std::string caption;
    std::string line1;
    std::string line2;
};

class TrayIcon {
public:
    // Adds the icon on the dialog thread (the toolkit must be started). A right-button press on
    // it opens the menu; "Exit" calls onExit, "About." shows the About box.
    TrayIcon(TrayAbout about, std::function<void()> onExit);
    ~TrayIcon();
    TrayIcon(const TrayIcon&) = delete;
    TrayIcon& operator=(const TrayIcon&) = delete;

    // False when the session has no notification area to put it in.
    bool Shown() const;

private:
    class Impl;
    Impl* impl_;  // a toolkit object: it is destroyed by the toolkit, not deleted
};

// The modal "Fatal Error" box with the text and an OK button; on the dialog thread only.
void ShowFatalErrorBox(const std::string& text);

}  // namespace lum
