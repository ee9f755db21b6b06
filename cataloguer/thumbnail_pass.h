// The thumbnail pass of a rescan: makes missing and stale thumbnails on a pool of workers,
// then sweeps the thumbnail tree of files whose image has no record and of empty folders.
#pragma once

#include <string>
#include <string_view>

namespace lum {

// Most thumbnail workers a pass runs, whatever "threads" says.
inline constexpr int kMaxThumbWorkers = 12;

// The worker count for a "threads" value: below 1 gives 1, above the most gives the most.
int ThumbWorkerCount(int threads);

// Replaces the first occurrence of find in text, found without regard to ASCII case, by
// replacement. Returns whether it occurred (text unchanged when not).
bool ReplaceFirst(std::string& text, std::string_view find, std::string_view replacement);

// The thumbnail path of an image: ImageFolder replaced by ThumbFolder, ".jpg" appended.
std::string ThumbPathFor(std::string_view imagePath);

// Whether a file name is a thumbnail's: an image extension of the configuration, then ".jpg".
// The sweep deletes no other name.
bool IsThumbnailName(std::string_view name);

// Empty when the folder settings are safe for a pass that deletes files, else the reason:
// ThumbFolder empty or "/", the image folder missing, or the image and thumbnail folders the same
// or one inside the other (by their texts, or as folders by device and inode, whatever road
// leads to them).
std::string ThumbFolderProblem();

// Sweeps folder (ending in '/', inside ThumbFolder): deletes regular files with thumbnail names
// whose image has no record (and temp files left by killed thumbnail writers), removes folders
// left empty; the thumbnail folders of image folders the scan could not list are left alone.
// Links are never followed nor deleted. Returns 1 when the folder was found empty and its
// removal requested, 0 otherwise.
int PruneThumbs(std::string folder);

}  // namespace lum
