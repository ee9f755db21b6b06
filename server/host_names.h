// Client host names for the access log and CGI programs. A reverse lookup costs far more than
// answering a small request, so names (and failed lookups) are kept for a while.
#pragma once

#include <cstdint>
#include <string>

namespace lum {

inline constexpr int kHostNameKeepSeconds = 60;
inline constexpr size_t kHostNamesKept = 4096;

// The name of an IPv4 address (network order); empty when it has none.
std::string ClientHostName(uint32_t addr);

}  // namespace lum
