// The main dialog's layout and display texts, and the in-memory view of the headless host.
#include "cataloguer/main_dialog.h"

#include <unistd.h>

#include <algorithm>
#include <climits>
#include <cstdio>
#include <string>

#include "core/version.h"

namespace lum {

// Atomic so it can be read and changed from more than one thread; it starts at zero.
std::atomic<int> TagBusy{0};

namespace {
// Shared by the About box and VersionText, so both show the same line.
constexpr const char* kCopyright = "Copyright (c) Lumora developers";
}

const DialogLayout& MainDialogLayout() {
    using K = ControlKind;
    // A function-local static, built once on the first call; every caller gets the same layout by
    // reference. Entries with id 0 (frames, labels, the icon) are not tracked by MemoryView.
    static const DialogLayout layout{
        "Lum",
        468,
        375,
        {
            // Tab order.
            {IDC_TAG_FOLDER, K::Edit, "", 16, 102, 188, 13},
            {IDC_PICK_FOLDER, K::Button, "...", 209, 102, 23, 12},
            {IDC_TITLE, K::Edit, "", 16, 137, 217, 13},
            {IDC_KEYWORDS, K::Edit, "", 16, 164, 217, 13},
            {IDC_CITY, K::Edit, "", 16, 191, 217, 13},
            {IDC_STATE, K::Edit, "", 16, 218, 217, 13},
            {IDC_COUNTRY, K::Edit, "", 16, 245, 217, 13},
            {IDC_ADD_GPS, K::CheckBox, "Add Defaut GPS Coordinates", 18, 283, 212, 10},
            {IDC_TAG_IMAGES, K::Button, "Tag Images", 93, 337, 67, 17},
            {IDC_BROWSER, K::Button, "Browser", 330, 30, 63, 21},
            {IDC_RESCAN, K::Button, "Rescan Collection", 328, 331, 69, 23},
            {IDC_SCAN_PROGRESS, K::SmoothProgress, "", 292, 147, 131, 16},
            {IDC_THUMB_PROGRESS, K::Progress, "", 292, 237, 131, 15},
            {IDC_SCAN_TIME, K::Counter, "", 341, 103, 36, 10},
            {IDC_FILES_SCANNED, K::Counter, "Static", 292, 182, 36, 10},
            {IDC_FILES_UPDATED, K::Counter, "Static", 387, 183, 36, 10},
            {IDC_THUMBS_CHECKED, K::Counter, "Static", 292, 272, 36, 10},
            {IDC_TAG_PROGRESS, K::Progress, "", 17, 301, 216, 13},
            {IDC_ERRORS, K::Text, "", 283, 301, 155, 16},
            {IDC_VERSION, K::SunkenText, "Version", 7, 7, 129, 20},
            {IDC_THUMBS_UPDATED, K::Counter, "Static", 387, 273, 36, 10},
            {IDC_TAG_RESULT, K::Text, "", 17, 321, 215, 13},
            {IDC_ADD_COPYRIGHT, K::CheckBox, "Add Default Copyright", 18, 265, 216, 12},
            // Frames first, so the controls inside stand above them.
            {0, K::GroupBox, "Tag Images in Folder:", 7, 76, 248, 293},
            {0, K::GroupBox, "Maintain Database:", 262, 76, 199, 292},
            {0, K::GroupBox, "", 276, 122, 165, 82},
            {0, K::GroupBox, "", 276, 214, 165, 80},
            {0, K::Label, "Folder to Register:", 16, 92, 0, 0},
            {0, K::Label, "Title:", 16, 127, 0, 0},
            {0, K::Label, "Keywords:", 16, 154, 0, 0},
            {0, K::Label, "City:", 16, 179, 0, 0},
            {0, K::Label, "State:", 16, 207, 0, 0},
            {0, K::Label, "Country:", 16, 234, 0, 0},
            {0, K::Label, "Cataloging Images:", 299, 137, 0, 0},
            {0, K::Label, "Making Thumbnails:", 297, 227, 0, 0},
            {0, K::Label, "Scan Time:", 342, 93, 0, 0},
            {0, K::Label, "Scanned:", 294, 172, 0, 0},
            {0, K::Label, "Updated:", 390, 172, 0, 0},
            {0, K::Label, "Scanned:", 295, 262, 0, 0},
            {0, K::Label, "Updated:", 390, 263, 0, 0},
            {0, K::Icon, "", 22, 40, 0, 0},
            {0, K::Label, "Catalogues your photographs for the Lum server.", 55, 46, 191, 11},
        },
    };
    return layout;
}

const DialogLayout& AboutDialogLayout() {
    using K = ControlKind;
    // Static because the layout keeps versionLine.c_str(); a local string would leave that pointer
    // dangling once the function returned.
    static const std::string versionLine = std::string("Lum, Version ") + kVersion;
    static const DialogLayout layout{
        "About Lum",
        170,
        62,
        {
            {0, K::Icon, "", 11, 17, 0, 0},
            {0, K::Label, versionLine.c_str(), 42, 14, 0, 0},
            {0, K::Label, kCopyright, 42, 26, 0, 0},
            {1, K::Button, "OK", 113, 41, 50, 14},
        },
    };
    return layout;
}

std::string CounterText(int value) {
    char text[32];
    // The number is right-aligned in eight places with a blank after it: 42 becomes "      42 ".
    std::snprintf(text, sizeof text, "%8d ", value);
    return text;
}

std::string ScanTimeText(int64_t elapsedSeconds) {
    // A clock set back during the scan shows 00:00:00 rather than negative fields.
    int64_t s = std::max<int64_t>(elapsedSeconds, 0);
    char text[32];
    // 3725 seconds give "01:02:05 "; hours wrap at 24, so 90000 seconds (25 hours) show "01:00:00
    // ".
    std::snprintf(text, sizeof text, "%02d:%02d:%02d ", static_cast<int>(s / 3600 % 24),
                  static_cast<int>(s / 60 % 60), static_cast<int>(s % 60));
    return text;
}

int ProgressPosition(int done, int total) {
    // A total of zero or below gives 0 rather than a division by zero.
    if (total <= 0) return 0;
    // In 64 bits, so a count past INT_MAX / 100 cannot overflow.
    int64_t position = static_cast<int64_t>(done) * 100 / total;
    // Clamped so that a result outside the int range, such as a large done over a total of 1,
    // still converts to a defined int.
    return static_cast<int>(std::clamp<int64_t>(position, INT_MIN, INT_MAX));
}

std::string ErrorsText(int errorCount) {
    return std::to_string(errorCount) + " Errors Reported. See event log for details.";
}

std::string VersionText() {
    return std::string(" Lumora") + "  Version: " + kVersion + "\n" + kCopyright;
}

std::string BrowserAddress(const std::string& host, int port, const std::string& portText,
                           const std::string& machineName) {
    std::string address = "http://" + (host.empty() ? machineName : host);
    if (port != 80) address += ":" + portText;
    return address + "/lum";
}

std::string MachineName() {
    // The buffer is zeroed and one byte is held back, so the name stays terminated even when
    // gethostname cuts it short. On failure the result is empty.
    char name[256] = {};
    if (::gethostname(name, sizeof name - 1) != 0) return {};
    return name;
}

void SetItemTextIfChanged(DialogView& view, const std::string& text, int id) {
    // Equal text is not set again, so in MemoryView textSets counts only real changes.
    if (view.GetItemText(id) != text) view.SetItemText(id, text);
}

// Every control with a non-zero id starts with its layout text, enabled, at progress 0; checked_
// starts empty, so each control reads as unchecked.
MemoryView::MemoryView() {
    for (const ControlLayout& c : MainDialogLayout().controls) {
        if (c.id == 0) continue;
        texts_[c.id] = c.text;
        enabled_[c.id] = true;
        progress_[c.id] = 0;
    }
}

std::string MemoryView::GetItemText(int id) const {
    auto it = texts_.find(id);
    // An id never set reads as empty text.
    return it == texts_.end() ? std::string() : it->second;
}

void MemoryView::SetItemText(int id, const std::string& text) {
    // Every call counts, so a test can see how many sets a step made.
    ++textSets;
    texts_[id] = text;
}

// An unknown id gets an entry too.
void MemoryView::EnableItem(int id, bool enable) { enabled_[id] = enable; }

bool MemoryView::IsItemEnabled(int id) const {
    auto it = enabled_.find(id);
    // An id with no entry reads as disabled.
    return it != enabled_.end() && it->second;
}

void MemoryView::SetProgress(int id, int position) {
    // A position outside 0 to kProgressRange is stored at the nearer end.
    progress_[id] = std::clamp(position, 0, kProgressRange);
}

int MemoryView::Progress(int id) const {
    auto it = progress_.find(id);
    // An id never set reads as position 0.
    return it == progress_.end() ? 0 : it->second;
}

void MemoryView::ShowFatalBox(const std::string& text) {
    // Nobody can answer a box here, so it goes to stderr and never blocks.
    std::string line = "Fatal Error: " + text + "\n";
    std::fwrite(line.data(), 1, line.size(), stderr);
    // Flushed right away, so the text is out even if the process ends just after.
    std::fflush(stderr);
}

bool MemoryView::IsItemChecked(int id) const {
    auto it = checked_.find(id);
    // An id with no entry reads as unchecked.
    return it != checked_.end() && it->second;
}

bool MemoryView::ConfirmBox(const std::string& caption, const std::string& text) {
    // The caption and text are kept, joined by a line feed, and the preset confirmAnswer is
    // returned, so a test chooses the answer beforehand and checks what was asked.
    confirmTexts.push_back(caption + "\n" + text);
    return confirmAnswer;
}

std::string MemoryView::BrowseForFolder(const std::string& title, const std::string& start) {
    // The title and starting folder are kept, and the preset folderChoice is returned as the
    // user's pick.
    browseStarts.push_back(title + "\n" + start);
    return folderChoice;
}

}  // namespace lum
