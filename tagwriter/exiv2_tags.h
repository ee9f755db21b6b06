// Writes the tags of one transaction line into an image held in memory. The only file of the
// tag writer that talks to Exiv2.
#pragma once

#include <cstddef>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "tagwriter/gps.h"
#include "tagwriter/tx_line.h"

namespace lum::tagwriter {

// Once per process: mutes Exiv2's own console messages.
void InitialiseExiv2();

// What RewriteTags did.
enum class Rewrite {
    kStored,       // the new bytes went to store, which took them
    kUnchanged,    // the image already holds what the edit asks for; store was not called
    kStoreFailed,  // store refused the new bytes (it says why)
    kFailed,       // the image cannot be read or written, or writing would lose metadata
};

// What a "where none" edit found in the file and so left as it was.
struct KeptValues {
    bool position = false;   // GpsAction::AddWhereNone found a latitude or longitude
    bool copyright = false;  // a copyright where none found one in IPTC, Exif or XMP
};

// Applies edit to the image whose file bytes are data: IPTC Headline, Keywords (one entry per
// non-empty comma-separated keyword, old ones replaced), Urgency, City, Province/State,
// Country Name, the IPTC Copyright Notice and the Exif Copyright; for GpsAction::Add the tags
// in gps in place of every Exif GPS tag, for GpsAction::Remove no Exif GPS tag; a position added
// or removed takes every XMP position property (exif:GPS...) with it. GpsAction::AddWhereNone
// adds the position only where the file holds no latitude or longitude in Exif or XMP, and
// a copyright with copyrightWhereNone is written only where the file holds no copyright in
// IPTC, Exif or XMP; kept, when given, says which of them the file kept. A JPEG with more
// than one Exif segment takes no copyright or position edit. Where the image
// already carries the XMP counterpart of an item (photoshop:Headline, dc:subject,
// photoshop:Urgency, City, State, Country, dc:rights), that is written too; no XMP is added
// to an image without it. When the UTF-8 declaration is added to IPTC texts that had none,
// the existing texts that are not UTF-8 are read as Latin-1 and converted. Only metadata
// segments change, never the pixel data; in a JPEG only the segments whose entries the edit
// changes (XMP, Photoshop/IPTC, Exif), every other byte kept: every IPTC dataset whose value
// the edit leaves keeps its bytes, an edit without Exif items never reads the Exif block,
// and an Exif edit is appended to the file's own Exif block, whose bytes all stay where they
// were (old values zeroed, the room of earlier edits reused). The result is read back before
// store sees it: nothing is stored when it does not read as meant, when an Exif or maker-note
// entry that the edit did not mean to remove is missing, or when the maker note moved or
// changed (as a rewritten TIFF or PNG Exif block may move it). data may be changed in place.
// error says why for kFailed.
using StoreBytes = std::function<bool(const char* bytes, size_t size)>;
Rewrite RewriteTags(char* data, size_t size, const TagEdit& edit,
                    const std::vector<ExifTag>& gps, const StoreBytes& store, std::string& error,
                    KeptValues* kept = nullptr);
// The same, the new file's bytes handed over as head followed by tail: a JPEG's new
// metadata and its pixels as they lie in data, which then need not be copied.
using StorePieces = std::function<bool(std::string_view head, std::string_view tail)>;
Rewrite RewriteTags(char* data, size_t size, const TagEdit& edit,
                    const std::vector<ExifTag>& gps, const StorePieces& store,
                    std::string& error, KeptValues* kept = nullptr);

}  // namespace lum::tagwriter
