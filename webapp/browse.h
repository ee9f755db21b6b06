// Folder browsing and result lists: the folder part of the Browse page, the records of one
// folder, the list of shown images, and the folders that hold untagged images.
// All run while the caller holds CatalogueLock (shared).
#pragma once

#include "webapp/page.h"

namespace lum {

void WriteFolders(tagHSCATALOGUE& page);
void SelectFolderRecords(tagHSCATALOGUE& page);
void WriteFiles(tagHSCATALOGUE& page);
void WriteUntaggedPage(tagHSCATALOGUE& page);

// Shared with the record pages: the text of a path after the image folder's length.
std::string_view RelativeForm(std::string_view path);
// The text element <name>text</name> on its own line, the text made XML text.
void AppendTextElement(std::string& out, std::string_view name, std::string_view text);
void AppendNumberElement(std::string& out, std::string_view name, long long number);

}  // namespace lum
