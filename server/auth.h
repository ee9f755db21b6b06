// Basic authentication against a directory's users, and the client-address check of each
// accepted connection.
#pragma once

#include <string>
#include <string_view>

#include "core/config.h"

namespace lum {

// Checks an Authorization value against the users of a directory. The stored password is
// either a crypt(3) hash ("$y$", "$6$", "$5$", "$2b$") or plain text; both compare in constant
// time. Returns true and the user name on success.
bool CheckBasicAuth(std::string_view authorization,
                    const CMapEx<std::string, std::string>& userPass, std::string& user);
bool IsPasswordHash(std::string_view stored);
// Logs one warning for each plain-text password in the directory rules.
void WarnPlainPasswords();

// True when a client at this dotted address may be served: local clients (127.0.0.1 or the
// server's own address) always; others only with remote on, a matching allow entry and no
// matching deny entry.
bool IsClientAllowed(std::string_view address, const tagHSSERVERCONFIG& config);

}  // namespace lum
