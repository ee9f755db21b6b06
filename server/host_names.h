// Client host names for the access log and CGI programs. A reverse lookup can take far longer
// than an answer (a stalled name server: seconds), so no request waits for one: names are
// looked up once per address on a resolver thread of their own and kept for a while; until a
// name is known the numeric address stands for the client.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

namespace lum {

inline constexpr int kHostNameKeepSeconds = 60;
inline constexpr size_t kHostNamesKept = 4096;
// Addresses waiting for the resolver; beyond it an address keeps its number until asked again.
inline constexpr size_t kHostLookupsQueued = 256;

// The name of an IPv4 address (network order) when it is known; empty when it has none or is
// not known yet (its lookup is then queued). Never waits for a lookup.
std::string ClientHostName(uint32_t addr);

// Tests: the function that looks a name up (empty: the system's reverse lookup), and forgets
// every kept name.
void SetHostNameLookup(std::function<std::string(uint32_t)> lookup);
void ForgetHostNames();

}  // namespace lum
