// Folder tagging without a toolkit: which files of a folder are tagged, the confirmation and
// result texts, the transaction line of one image and its file times. The click, the run and
// the dialog's texts are in CLumDlg (cataloguer/shell.*).
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

#include "core/collections.h"

namespace lum {

// A typed text as it may go into a transaction line: '|' becomes '$' (it separates the
// columns) and carriage returns and line feeds become blanks (one image, one line).
std::string CleanTagText(std::string text);

// True when name's extension is one of extensions: the text after the last '.', or the whole
// name without a '.', with A to Z lowered.
bool HasImageExtension(const std::string& name, const CMapEx<std::string, int>& extensions);

// False for a text holding '|', a carriage return or a line feed: it cannot go into a line
// as it is, and cleaning it would name another file or folder.
bool CanGoIntoALine(const std::string& text);

// The folder's own image files (regular files, links followed, with an image extension) in
// the order the system lists them, each file once by device and inode (under its own name
// when a link in the folder names it too); subfolders are not entered. A name holding '|', a
// carriage return or a line feed cannot go into a line: it is left out and named in skipped.
// listed is false when the folder cannot be listed.
struct FolderImages {
    bool listed = false;
    std::vector<std::string> names;
    std::vector<std::string> skipped;
};
FolderImages ListFolderImages(const std::string& folder,
                              const CMapEx<std::string, int>& extensions);

// folder + "/" + name, without doubling a '/' that ends the folder text ("/" or "pics/").
std::string FolderFilePath(const std::string& folder, const std::string& name);

// The texts a run writes, as the boxes hold them (already cleaned).
struct FolderTags {
    std::string title;
    std::string keywords;  // after CleanKeywordList
    std::string city;
    std::string state;
    std::string country;
};

// The "Confirm Tagging" box's text.
std::string TaggingConfirmText(int count, const std::string& folder, const FolderTags& tags,
                               bool addGps);

// One image's line: path, title, keywords, ranking "3", city, state, country, with
// addCopyright the copyright and "2" (the tag writer writes it only where the file holds no
// copyright), then the GPS flag "1" or "0"; each followed by '|', then a line feed.
std::string FolderTxLine(const std::string& path, const FolderTags& tags, bool addCopyright,
                         const std::string& copyright, bool addGps);

// What the log and the dialog say when the folder's name cannot go into a line.
std::string FolderRefusedText(const std::string& folder);

// The run's result: "Tagged N images in FOLDER", and when the tag writer did not apply some
// of the lines, how many and the first reason.
std::string TaggingResultText(int tagged, const std::string& folder, int failed,
                              const std::string& firstReason);

}  // namespace lum
