// The main dialog of Lumora without a toolkit: its controls and layout in dialog units, the view
// that a backend (a real window, or texts kept in memory) puts behind them, and the texts and
// positions the display shows.
#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <string>
#include <vector>

namespace lum {

enum ControlId : int {
    IDC_TAG_IMAGES = 1000,
    IDC_RESCAN = 1001,
    IDC_SCAN_PROGRESS = 1002,
    IDC_THUMB_PROGRESS = 1003,
    IDC_SCAN_TIME = 1004,
    IDC_FILES_SCANNED = 1005,
    IDC_FILES_UPDATED = 1006,
    IDC_THUMBS_CHECKED = 1007,
    IDC_TAG_FOLDER = 1008,
    IDC_PICK_FOLDER = 1009,
    IDC_TITLE = 1010,
    IDC_KEYWORDS = 1011,
    IDC_CITY = 1012,
    IDC_STATE = 1013,
    IDC_COUNTRY = 1014,
    IDC_TAG_PROGRESS = 1015,
    IDC_THUMBS_UPDATED = 1016,
    IDC_ERRORS = 1017,
    IDC_BROWSER = 1018,
    IDC_VERSION = 1019,
    IDC_TAG_RESULT = 1020,
    IDC_ADD_GPS = 1021,
    IDC_ADD_COPYRIGHT = 1022,
};

// The system-menu command of the About box; the low four bits are not looked at.
inline constexpr int ID_SYS_ABOUT = 0x10;

enum class ControlKind {
    Edit,  // one line, border, scrolls horizontally
    Button,
    CheckBox,        // toggles itself
    Progress,        // border
    SmoothProgress,  // border, smooth
    Counter,         // sunken box, right-aligned text
    Text,            // plain text
    SunkenText,
    Label,     // unnumbered; a size of 0 means as large as its text
    GroupBox,  // centred caption; an empty caption draws a plain frame
    Icon,      // the program icon, at its own size
};

struct ControlLayout {
    int id;  // 0 for the unnumbered ones
    ControlKind kind;
    const char* text;
    int x, y, w, h;  // dialog units
};

struct DialogLayout {
    const char* caption;
    int width, height;                    // dialog units
    std::vector<ControlLayout> controls;  // numbered ones in tab order, then the rest
};

// "Lum": every control at its place.
const DialogLayout& MainDialogLayout();
// "About Lum".
const DialogLayout& AboutDialogLayout();

inline constexpr int kTimerPeriodMs = 100;
inline constexpr int kProgressRange = 100;

// 1 from a Tag Images click until the tagging run ends.
extern std::atomic<int> TagBusy;

// What the display shows.
std::string CounterText(int value);                // "%8d "
std::string ScanTimeText(int64_t elapsedSeconds);  // "%H:%M:%S ", hours within the day
int ProgressPosition(int done, int total);         // done * 100 / total, 0 without a total
std::string ErrorsText(int errorCount);
std::string VersionText();
// The catalogue address of the Browser button; machineName stands in for an empty host.
std::string BrowserAddress(const std::string& host, int port, const std::string& portText,
                           const std::string& machineName);
// This machine's host name; empty when the system cannot tell.
std::string MachineName();

// The controls of the main dialog as a backend holds them. Called on the dialog thread only.
class DialogView {
public:
    virtual ~DialogView() = default;
    virtual std::string GetItemText(int id) const = 0;
    // Sets the text and repaints the control.
    virtual void SetItemText(int id, const std::string& text) = 0;
    virtual void EnableItem(int id, bool enable) = 0;
    virtual bool IsItemEnabled(int id) const = 0;
    // Kept within 0 to kProgressRange.
    virtual void SetProgress(int id, int position) = 0;
    virtual int Progress(int id) const = 0;
    // The modal "Fatal Error" box with an OK button.
    virtual void ShowFatalBox(const std::string& text) = 0;
    virtual void ShowAbout() = 0;
    // Hands the address to the desktop's default browser; failures are not reported.
    virtual void OpenAddress(const std::string& address) = 0;
    // Whether a check box is ticked.
    virtual bool IsItemChecked(int id) const = 0;
    virtual void SetItemChecked(int id, bool checked) = 0;
    // A modal box with OK and Cancel and no icon; true for OK.
    virtual bool ConfirmBox(const std::string& caption, const std::string& text) = 0;
    // The toolkit's folder chooser opened at start; the chosen folder, or "" when none was.
    virtual std::string BrowseForFolder(const std::string& title, const std::string& start) = 0;
};

// Sets the text only when it differs, so a timer that refreshes unchanged values repaints nothing.
void SetItemTextIfChanged(DialogView& view, const std::string& text, int id);

// The headless view: control texts, enabled states and bar positions kept in memory, starting
// from the initial texts; a fatal box goes to stderr and never blocks.
class MemoryView : public DialogView {
public:
    MemoryView();
    std::string GetItemText(int id) const override;
    void SetItemText(int id, const std::string& text) override;
    void EnableItem(int id, bool enable) override;
    bool IsItemEnabled(int id) const override;
    void SetProgress(int id, int position) override;
    int Progress(int id) const override;
    void ShowFatalBox(const std::string& text) override;
    void ShowAbout() override { ++aboutShown; }
    void OpenAddress(const std::string& address) override { addresses.push_back(address); }
    bool IsItemChecked(int id) const override;
    void SetItemChecked(int id, bool checked) override { checked_[id] = checked; }
    // Answers with confirmAnswer and keeps the text.
    bool ConfirmBox(const std::string& caption, const std::string& text) override;
    // Answers with folderChoice and keeps where it opened.
    std::string BrowseForFolder(const std::string& title, const std::string& start) override;

    int textSets = 0;  // SetItemText calls
    int aboutShown = 0;
    std::vector<std::string> addresses;
    bool confirmAnswer = true;
    std::vector<std::string> confirmTexts;  // caption + "\n" + text of each box
    std::string folderChoice;
    std::vector<std::string> browseStarts;  // title + "\n" + start folder of each chooser

private:
    std::map<int, std::string> texts_;
    std::map<int, bool> enabled_;
    std::map<int, int> progress_;
    std::map<int, bool> checked_;
};

}  // namespace lum
