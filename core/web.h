// Helpers for what arrives over HTTP: percent coding, canonical URL paths, Base64,
// query and SSI attribute lookup, and the file lookup.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace lum {

struct tagHSFILESTAT {
    int32_t exists = 0;
    int32_t isDir = 0;
    int64_t size = 0;      // bytes
    int32_t modified = 0;  // last-write time, seconds since 1970 (low 32 bits)
    int32_t isLink = 0;    // the path itself is a symbolic link (the rest is its target's)
    uint64_t device = 0;   // the identity of what the path leads to
    uint64_t inode = 0;
};

void UrlDecode(std::string& text);
std::string UrlEncode(std::string_view text);
// Rooted at '/', single slashes, "." and ".." segments resolved; never climbs above the root,
// never empty. A path that ends in "." or ".." names a folder and so ends in '/'.
void CanonicalUrlPath(std::string& path);
void Base64Decode(std::string_view encoded, std::string& decoded);
// Matches the name only at the start of the query or right after '&', without regard to case.
int GetQueryParam(std::string_view query, std::string_view name, std::string& value);
int GetTagAttribute(std::string_view directive, std::string_view name, std::string& value);
// Fills the record for the path (links followed, and said) and returns the path with its trailing '/'
// removed ("/" stays "/"). Wildcards are not expanded.
std::string FileStat(std::string_view path, tagHSFILESTAT& stat);

}  // namespace lum
