// The folders the server guards whatever virtual directory maps them. The image folder and the
// thumbnail folder: their files may come from anywhere (a synced folder, an unpacked archive),
// so none is sent as a page that could act as the catalogue, and the thumbnails are the
// catalogue's, under its access rules. The program's own files (its settings with their
// password hashes, the catalogue, the history lists, the logs): never sent at all.
#pragma once

#include <string>
#include <string_view>

#include "core/web.h"

namespace lum {

// The head lines that keep a file from acting as a page of this origin: no type guessing, and
// a sandbox in which it runs no script.
inline constexpr std::string_view kNoSniffLine = "X-Content-Type-Options: nosniff";
inline constexpr std::string_view kSandboxLine = "Content-Security-Policy: sandbox";

// The real path of a folder (links and dot segments resolved), kept for a few seconds; empty
// when it cannot be resolved.
std::string KeptRealPath(const std::string& folder);

// True when the folder (a virtual directory's) is the thumbnail folder or lies inside it.
bool IsThumbnailFolder(const std::string& folder);

// Where a file or folder lies among the guarded folders.
struct GuardedPlace {
    bool photo = false;      // in the image folder or the thumbnail folder: sent sandboxed
    bool thumbnail = false;  // in the thumbnail folder: under the catalogue's users
    bool program = false;    // one of the program's own files: never sent
    bool inProgramFolder = false;  // (a folder) the program's folder itself

    GuardedPlace& operator|=(const GuardedPlace& other);
};

// The place of a block's folder, by its real path and its identity (a folder mounted there
// is the folder it shows); kept for a few seconds, so a request pays no system call for it.
GuardedPlace BlockFolderPlace(const std::string& folder);

// A walk from a block's folder down to a file, one step per path segment, with what each step's
// FileStat gave: without links on the way, the place is known from the folders' identities
// alone; after a link only the real path tells (RealPath, or OpenedPath once the file is open).
void StepIntoFolder(GuardedPlace& place, const tagHSFILESTAT& folder);
void StepToFile(GuardedPlace& place, std::string_view name, const tagHSFILESTAT& file);

// The place of a real path (empty: nowhere guarded).
GuardedPlace PlaceOfRealPath(const std::string& real);

}  // namespace lum
