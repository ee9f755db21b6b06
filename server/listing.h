// Directory index pages: a fixed-width listing of a folder, sortable by name, date and size.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "server/connection.h"

namespace lum {

struct tagHSFILNFO {
    std::string name;  // a folder's name ends with "/"
    int64_t size = 0;  // 0 for folders
    int64_t modified = 0;
};

// Sort modes: 1 name, 2 size, 3 modified descending; 4, 5, 6 the same ascending. Ties in size
// and time go by name descending.
bool CompareFileInfo(int mode, const tagHSFILNFO& pivot, const tagHSFILNFO& other);
void SortFileList(std::vector<tagHSFILNFO>& list, int mode);

// Reads the sort mode and the heading-link letter ("A" or "D") from a listing's query.
int ListingSortMode(const std::string& query, std::string& linkOrder);

// The page body for a sorted list (without the response head).
std::string BuildDirectoryPage(const std::string& urlPath, const std::vector<tagHSFILNFO>& list,
                               const std::string& linkOrder);

// Sends the listing of filePath; 1 when a page was sent, 0 when the folder cannot be read (then
// nothing is sent).
int SendDirectoryIndex(tagHSCONNECTION& c);

}  // namespace lum
