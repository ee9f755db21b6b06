// The catalogue's own folders, the image folder and the thumbnail folder, as the server guards
// them whatever virtual directory maps them: their files may come from anywhere (a synced
// folder, an unpacked archive), so none is sent as a page that could act as the catalogue,
// and the thumbnails are the catalogue's, under its access rules.
#pragma once

#include <string>
#include <string_view>

namespace lum {

// The head lines that keep a file from acting as a page of this origin: no type guessing, and
// a sandbox in which it runs no script.
inline constexpr std::string_view kNoSniffLine = "X-Content-Type-Options: nosniff";
inline constexpr std::string_view kSandboxLine = "Content-Security-Policy: sandbox";

// The real path of a folder (links and dot segments resolved), kept for a few seconds; empty
// when it cannot be resolved.
std::string KeptRealPath(const std::string& folder);

// True when the open file lies inside the image folder or the thumbnail folder.
bool IsPhotoFolderFile(int fd);

// True when the folder (a virtual directory's) is the thumbnail folder or lies inside it.
bool IsThumbnailFolder(const std::string& folder);

}  // namespace lum
