// The IPTC digest of a JPEG's Photoshop resources: an MD5 of the IPTC block that tells readers
// whether the IPTC data still matches the XMP written beside it. Kept true after a write.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

namespace lum::tagwriter {

// The MD5 of data.
std::array<uint8_t, 16> Md5(std::string_view data);

// In the JPEG bytes jpeg: when a Photoshop segment holds both an IPTC block and an IPTC
// digest that is not the block's MD5, true with at set to the digest's offset and digest to
// the MD5 it should hold. False for anything else, or anything it cannot follow.
bool FindStaleIptcDigest(std::string_view jpeg, size_t& at, std::array<uint8_t, 16>& digest);

}  // namespace lum::tagwriter
