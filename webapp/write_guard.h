// Who may change an image, and which image may be changed: the proof that a tag write comes
// from our own pages' script, the check that the file is a plain file of the image folder,
// and the cleaning of typed texts.
#pragma once

#include <string>
#include <string_view>

namespace lum {

// The header the Tag and Update pages' script sends with every write. A page of another
// origin cannot send it without a CORS preflight, which this server never grants.
inline constexpr const char* kWriteProofHeader = "X-Lumora-Write";

// True when a request head (header lines as received) proves that our own page's script sent
// it: "Sec-Fetch-Site: same-origin", or, where the browser sends no Sec-Fetch-Site at all (a
// plain-HTTP host name), "X-Lumora-Write: 1". Every Origin and Referer present must moreover
// be one of this server's own origins (IsOwnOrigin), whatever Host a proxy in front passed. A
// navigation, an image, a form or a no-cors fetch from another page can give none of this.
// foreignSource, when given, is set to the first Origin or Referer value that is not ours when
// that alone refused a request that had the proof (a front whose origin is not named yet).
bool IsWriteProven(std::string_view head, std::string* foreignSource = nullptr);

enum class ImageFileState {
    kPlain,    // a regular file whose real path lies inside the image folder
    kMissing,  // nothing there: the write goes on as for a file that is gone
    kRefused,  // a link, a folder, a device, or a path that leads out of the image folder
};
ImageFileState CheckImageFile(const std::string& path);

// True (and logged as who's refusal) when the image path names something other than a plain
// file of the image folder; a missing file is not refused.
bool RefuseImageFile(const char* who, const std::string& path);

// A typed or configured text as the record, the transaction line and the file get it: cleaned
// and trimmed as the scan does with what it reads, so a rescan reads back the same text.
void CleanTypedText(std::string& text);

}  // namespace lum
