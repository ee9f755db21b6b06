// The rebuild status shared by the two programs: a small file beside "database.dat" holding
// one decimal number. Written through a temp file and rename; read-modify-write under flock.
#pragma once

#include <string>

namespace lum {

enum StatusValue : int { StatusIdle = 0, StatusRebuilding = 1, StatusRebuilt = 2 };

inline constexpr const char* kStatusFileName = "status.dat";
// The cataloguer's single-instance guard, beside the status file: held while a rebuild can be
// under way, so a 1 without it held was left by a cataloguer that was killed.
inline constexpr const char* kCataloguerGuardFileName = "lumora.lock";

// Writes the value (to the target of a symbolic link, keeping the link); false when it could
// not be written.
[[nodiscard]] bool WriteStatus(int value, const std::string& path = kStatusFileName);
// WriteStatus for the programs: a failure is posted as a warning ("Cannot write status file: ").
void WriteStatusOrWarn(int value, const std::string& path = kStatusFileName);
// Whether a cataloguer holds its single-instance guard. The test takes a shared lock for an
// instant and drops it (a cataloguer starting at that instant tries its guard again). A guard
// file that cannot be opened for a reason other than its absence counts as held.
[[nodiscard]] bool CataloguerGuardHeld(const std::string& path = kCataloguerGuardFileName);
// Reads the value; false when the file is missing or unreadable ("nothing changes").
[[nodiscard]] bool ReadStatus(int& value, const std::string& path = kStatusFileName);
// Under the lock: when the stored value equals expected, writes replacement and returns true.
[[nodiscard]] bool ExchangeStatus(int expected, int replacement, const std::string& path = kStatusFileName);

}  // namespace lum
