// Writes the tags of one transaction line into an image held in memory. The only file of the
// tag writer that talks to Exiv2.
#pragma once

#include <cstddef>
#include <functional>
#include <string>
#include <vector>

#include "tagwriter/gps.h"
#include "tagwriter/tx_line.h"

namespace lum::tagwriter {

// Once per process: mutes Exiv2's own console messages.
void InitialiseExiv2();

// Applies edit to the image whose file bytes are data: IPTC Headline, Keywords (one entry per
// comma-separated keyword, old ones replaced), Urgency, City, Province/State, Country Name, the
// IPTC Copyright Notice and the Exif Copyright; for GpsAction::Add the tags in gps (none when
// gps is empty), for GpsAction::Remove every Exif GPS tag. Only metadata segments change,
// never the pixel data. The new file bytes are handed to store, without a copy; its result is
// the result. False, with error set to Exiv2's message, when the image cannot be read or
// written (store is not called then).
using StoreBytes = std::function<bool(const char* bytes, size_t size)>;
bool RewriteTags(const char* data, size_t size, const TagEdit& edit,
                 const std::vector<ExifTag>& gps, const StoreBytes& store, std::string& error);

}  // namespace lum::tagwriter
