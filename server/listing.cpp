// Directory index pages.
#include "server/listing.h"

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>
#include <sys/stat.h>

#include <algorithm>
#include <cinttypes>
#include <cstdio>
#include <ctime>
#include <memory>

#include "core/text.h"
#include "core/web.h"
#include "server/response.h"

namespace lum {

namespace {
// Names shorter than this are padded to it, so the date column starts at one place for most rows;
// a longer name pushes its row's date and size to the right.
constexpr size_t kLabelWidth = 40;

// Formats the modification time as a fixed-width column; when localtime_r fails, blanks of the
// same width keep the columns aligned, and the month index is taken modulo 12 so it cannot leave
// the name table.
std::string ListingTime(int64_t modified) {
    std::time_t t = static_cast<std::time_t>(modified);
    std::tm tm{};
    if (!localtime_r(&t, &tm)) return "                   ";
    char text[40];
    std::snprintf(text, sizeof text, " %02d-%s-%04d %02d:%02d ", tm.tm_mday,
                  kMonthNames[tm.tm_mon % 12], tm.tm_year + 1900, tm.tm_hour, tm.tm_min);
    return text;
}
}  // namespace

// True when other sorts before pivot: in mode 1 a greater name comes first (descending), in mode 4
// a smaller one. Every size and time tie, in either direction, falls back to name descending. An
// unknown mode makes all entries equivalent.
bool CompareFileInfo(int mode, const tagHSFILNFO& p, const tagHSFILNFO& x) {
    switch (mode) {
        case 1:
            return x.name > p.name;
        case 2:
            return x.size > p.size || (x.size == p.size && x.name > p.name);
        case 3:
            return x.modified > p.modified || (x.modified == p.modified && x.name > p.name);
        case 4:
            return x.name < p.name;
        case 5:
            return x.size < p.size || (x.size == p.size && x.name > p.name);
        case 6:
            return x.modified < p.modified || (x.modified == p.modified && x.name > p.name);
        default:
            return false;
    }
}

void SortFileList(std::vector<tagHSFILNFO>& list, int mode) {
    // Names in one folder are unique, so every mode is a total order and any sort gives the
    // same result.
    std::sort(list.begin(), list.end(), [mode](const tagHSFILNFO& a, const tagHSFILNFO& b) {
        // The arguments are swapped on purpose: a is passed as other, so the comparator answers
        // whether a goes before b.
        return CompareFileInfo(mode, b, a);
    });
}

// The key is everything before the first '=', the value what follows a run of '='. For example,
// "s=d" gives key S and value D: mode 2 with links "A"; "m=a" gives 3+3 = 6 with links "D"; an
// empty or '='-less query gives mode 4, name ascending.
int ListingSortMode(const std::string& query, std::string& linkOrder) {
    std::string upper = query;
    for (char& ch : upper) ch = ToUpperAscii(ch);
    size_t eq = upper.find('=');
    std::string key = upper.substr(0, eq);
    std::string value;
    if (eq != std::string::npos) {
        size_t v = eq;
        while (v < upper.size() && upper[v] == '=') ++v;
        value = upper.substr(v);
    }
    int mode = key == "S" ? 2 : key == "M" ? 3 : 1;
    if (value == "D") {
        linkOrder = "A";
        return mode;
    }
    linkOrder = "D";
    return mode + 3;
}

std::string BuildDirectoryPage(const std::string& urlPath, const std::vector<tagHSFILNFO>& list,
                               const std::string& linkOrder) {
    const std::string e = XmlEscape(UrlEncode(urlPath));
    std::string page = MakePageHead(XmlEscape("Index of: " + urlPath));
    // On a phone the fixed columns would run off the screen: an entry's columns close up
    // and a long name wraps instead.
    page += "<style>@media (max-width: 640px) { pre { white-space: pre-line; "
            "overflow-wrap: break-word; } h1 { font-size: 1.4em; overflow-wrap: anywhere; } "
            "}</style>\n";
    // The heading links carry the opposite order letter, so clicking a heading again flips the
    // sort; the 41 and 7 blanks line the headings up over the columns below.
    page += "<pre>\n<a href=\"" + e + "?N=" + linkOrder + "\">Name</a>";
    page += std::string(41, ' ');
    page += "<a href=\"" + e + "?M=" + linkOrder + "\">Last Modified</a>";
    page += std::string(7, ' ');
    page += "<a href=\"" + e + "?S=" + linkOrder + "\">Size</a>\n<hr>\n";
    char size[48];
    for (const auto& f : list) {
        // readdir's ".." entry becomes "../" once stat sees a folder, and is shown under a
        // readable label.
        const std::string label = f.name == "../" ? "Parent Directory" : f.name;
        page += "<a href=\"" + e + XmlEscape(UrlEncode(f.name)) + "\">" + XmlEscape(label) + "</a>";
        if (label.size() < kLabelWidth) page.append(kLabelWidth - label.size(), ' ');
        page += ListingTime(f.modified);
        // Folders, empty files and entries whose stat failed all have size 0 and show a dash.
        if (f.size < 1)
            std::snprintf(size, sizeof size, "%10s <br>\n", "-");
        else
            std::snprintf(size, sizeof size, "%10" PRId64 " <br>\n", f.size);
        page += size;
    }
    page += "</pre>\n" + MakePageFoot();
    return page;
}

int SendDirectoryIndex(tagHSCONNECTION& c) {
    std::string linkOrder;
    const int mode = ListingSortMode(c.query, linkOrder);

    // Non-blocking and folders only: whatever replaced the folder since the lookup cannot hold
    // the thread in open().
    const int folder =
        ::open(c.filePath.c_str(), O_RDONLY | O_DIRECTORY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
    if (folder < 0) return 0;
    // Once fdopendir succeeds the DIR owns the descriptor and closedir releases it; on failure the
    // descriptor is still ours and is closed by hand.
    std::unique_ptr<DIR, int (*)(DIR*)> dir(::fdopendir(folder), ::closedir);
    if (!dir) {
        ::close(folder);
        return 0;
    }
    const size_t cap = GetServerLimits().maxListingEntries;
    std::vector<tagHSFILNFO> list;
    std::string base = c.filePath;
    if (base.empty() || base.back() != '/') base += '/';
    while (dirent* d = ::readdir(dir.get())) {
        std::string name = d->d_name;
        if (name == ".") continue;
        // The cap is applied in readdir order, before sorting, so a folder larger than the cap
        // shows whichever entries came first, not the first ones in sort order.
        if (list.size() >= cap) break;
        struct stat st {};
        tagHSFILNFO info;
        // stat follows links, so a link to a folder is listed as a folder; a failed stat leaves
        // the name without a slash and size and time at 0.
        const bool ok = ::stat((base + name).c_str(), &st) == 0;
        const bool isDir = ok && S_ISDIR(st.st_mode);
        info.name = isDir ? name + "/" : name;
        info.size = ok && !isDir ? static_cast<int64_t>(st.st_size) : 0;
        info.modified = ok ? static_cast<int64_t>(st.st_mtime) : 0;
        list.push_back(std::move(info));
    }
    SortFileList(list, mode);

    c.contentType = "text/html";
    c.lastModified = 0;
    const std::string page = BuildDirectoryPage(c.urlPath, list, linkOrder);
    // The page goes out without a length; a HEAD is told the length it stands for.
    c.sendLength = c.headOnly ? static_cast<int64_t>(page.size()) : 0;
    RefuseFraming(c);
    SendResponseHeader(c, 200);
    // A HEAD gets only the response head, sent with the length computed above.
    if (c.headOnly) return 1;
    SendData(page.data(), static_cast<int64_t>(page.size()), c);
    return 1;
}

}  // namespace lum
