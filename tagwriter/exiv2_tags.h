// Writes the tags of one transaction line into an image held in memory. The only file of the
// tag writer that talks to Exiv2.
#pragma once

#include <string>
#include <vector>

#include "tagwriter/gps.h"
#include "tagwriter/tx_line.h"

namespace lum::tagwriter {

// Once per process: mutes Exiv2's own console messages.
void InitialiseExiv2();

// Applies edit to the image whose file bytes are in: IPTC Headline, Keywords (one entry per
// comma-separated keyword, old ones replaced), Urgency, City, Province/State, Country Name,
// the IPTC Copyright Notice and the Exif Copyright; for GpsAction::Add the tags in gps (none
// when gps is empty), for GpsAction::Remove every Exif GPS tag. Only metadata segments
// change, never the pixel data. out gets the new file bytes. False, with error set to
// Exiv2's message, when the image cannot be read or written.
bool RewriteTags(const std::string& in, const TagEdit& edit, const std::vector<ExifTag>& gps,
                 std::string& out, std::string& error);

// The tags an image holds, for tests and the log: every IPTC and Exif key with its value
// text, in the containers' order ("Iptc.Application2.Keywords=Sea"). False when Exiv2 cannot
// read the bytes.
bool ListTags(const std::string& in, std::vector<std::string>& tags, std::string& error);

}  // namespace lum::tagwriter
