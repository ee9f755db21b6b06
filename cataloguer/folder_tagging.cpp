// Folder tagging without a toolkit: the files of a folder, the texts and lines of a run.
#include "cataloguer/folder_tagging.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <cstdio>
#include <map>
#include <utility>

#include "core/text.h"

namespace lum {

// Replacement is in place on the copy, so the length stays the same: "a|b\nc" becomes "a$b c".
std::string CleanTagText(std::string text) {
    for (char& c : text) {
        if (c == '|') c = '$';
        if (c == '\r' || c == '\n') c = ' ';
    }
    return text;
}

bool HasImageExtension(const std::string& name, const CMapEx<std::string, int>& extensions) {
    // rfind takes the last dot: "IMG.1.JPG" gives "JPG", lowered to "jpg"; a name ending in '.'
    // gives an empty extension.
    const size_t dot = name.rfind('.');
    std::string extension = dot == std::string::npos ? name : name.substr(dot + 1);
    for (char& c : extension)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    // Only A to Z are lowered, so the keys of extensions must be lower case to match.
    return extensions.find(extension) != extensions.end();
}

bool CanGoIntoALine(const std::string& text) {
    return text.find_first_of("|\r\n") == std::string::npos;
}

FolderImages ListFolderImages(const std::string& folder,
                              const CMapEx<std::string, int>& extensions) {
    FolderImages out;
    DIR* dir = ::opendir(folder.c_str());
    if (dir == nullptr) return out;
    // listed turns true as soon as the folder opens, so an empty but readable folder gives listed
    // true with no names.
    out.listed = true;
    // fstatat works relative to the open folder, so no path has to be built for each entry.
    const int dirFd = ::dirfd(dir);
    // Each file once, by device and inode, under its own name rather than a link's.
    struct Seen {
        size_t index;
        bool link;
    };
    std::map<std::pair<dev_t, ino_t>, Seen> seen;
    while (const dirent* entry = ::readdir(dir)) {
        const std::string name = entry->d_name;
        if (name == "." || name == ".." || !HasImageExtension(name, extensions)) continue;
        struct stat st {};
        // Flags 0 follow links: a link to a regular file counts, while a dangling link or one to a
        // folder is dropped.
        if (::fstatat(dirFd, name.c_str(), &st, 0) != 0 || !S_ISREG(st.st_mode)) continue;
        // This test comes after the regular-file test, so skipped names only image files that
        // would otherwise have been tagged.
        if (!CanGoIntoALine(name)) {
            out.skipped.push_back(name);
            continue;
        }
        struct stat own {};
        const bool link = ::fstatat(dirFd, name.c_str(), &own, AT_SYMLINK_NOFOLLOW) == 0 &&
                          S_ISLNK(own.st_mode);
        // The index recorded is the slot the name is about to take in names.
        const auto [at, added] = seen.try_emplace({st.st_dev, st.st_ino}, Seen{out.names.size(), link});
        if (!added) {
            // When the first name seen was a link and the real name turns up, it takes the link's
            // slot and keeps its place. With "a.jpg" a link to "b.jpg", names[0] goes from "a.jpg"
            // to "b.jpg". Further links to an entry already under its real name are dropped.
            if (at->second.link && !link) {
                out.names[at->second.index] = name;
                at->second.link = false;
            }
            continue;
        }
        out.names.push_back(name);
    }
    ::closedir(dir);
    return out;
}

std::string FolderFilePath(const std::string& folder, const std::string& name) {
    // An empty folder gives "/" + name: ("", "x.jpg") becomes "/x.jpg".
    if (!folder.empty() && folder.back() == '/') return folder + name;
    return folder + "/" + name;
}

std::string TaggingConfirmText(int count, const std::string& folder, const FolderTags& tags,
                               bool addGps) {
    std::string text = "Please Confirm Before Tagging " + std::to_string(count) +
                       " files:\n\nFolder: " + folder + " \n";
    text += "Headline: " + tags.title + "\nKeywords: " + tags.keywords + " \n";
    text += "City: " + tags.city + "\nState: " + tags.state + "\nCountry: " + tags.country + "\n";
    if (addGps) text += "GPS Default Coordinates will be written to each image\n";
    return text;
}

std::string FolderTxLine(const std::string& path, const FolderTags& tags, bool addCopyright,
                         const std::string& copyright, bool addGps) {
    std::string line = path + "|" + tags.title + "|" + tags.keywords + "|3|" + tags.city + "|" +
                       tags.state + "|" + tags.country + "|";
    // A copyright the file holds anywhere (IPTC, Exif, XMP) is the photographer's: kept.
    if (addCopyright) line += copyright + "|2|";
    line += addGps ? "1|\n" : "0|\n";
    return line;
}

std::string FolderRefusedText(const std::string& folder) {
    // The folder text goes through EscapeControls before it is shown.
    return "Not tagged, the folder's name holds '|' or a line break: " + EscapeControls(folder);
}

std::string TaggingResultText(int tagged, const std::string& folder, int failed,
                              const std::string& firstReason) {
    std::string text = "Tagged " + std::to_string(tagged) + " images in " + folder;
    // With failed zero or below, firstReason is not used and only the count is given.
    if (failed > 0) {
        text += "; the tag writer failed on " + std::to_string(failed) + ": " + firstReason;
    }
    return text;
}

}  // namespace lum
