// The image files of the image folder as both programs touch them after a tag write: whether a
// path lies inside the image folder, and the file times set on the file itself.
#pragma once

#include <ctime>
#include <optional>
#include <string>

namespace lum {

// The real path of a folder or file (links and dot segments resolved); empty when it cannot be
// resolved.
std::string RealPath(const std::string& path);

// The real path of what the descriptor has open, wherever the folders on the way lead now;
// empty when it cannot be told.
std::string OpenedPath(int fd);

// True when path lies below folder (both real paths; "/" holds every other absolute path).
bool IsBelowFolder(const std::string& folder, const std::string& path);

// True when realFile, a real path, lies below the real path of ImageFolder.
bool InsideImageFolder(const std::string& realFile);

// The time an image takes after a tag write, by the timestamps setting: 1 its old
// modification time, 2 five seconds later; any other setting leaves the times as the tag
// writer left them (nullopt).
std::optional<std::time_t> TaggedFileTime(std::time_t modified, int timestampMode);

// Sets both times of the image file to when, on the file opened without following a link and
// only when what was opened is a regular file inside the image folder. False when nothing was
// changed; a link or a file out of the image folder is logged as a warning, a missing one not.
bool SetImageFileTimes(const std::string& path, std::time_t when);

// After a tag write: the times TaggedFileTime gives, set by SetImageFileTimes. False only when
// the times were to be set and were not.
bool RestoreTaggedFileTimes(const std::string& path, std::time_t modified, int timestampMode);

}  // namespace lum
