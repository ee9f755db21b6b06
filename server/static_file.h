// Serving a file found in a virtual directory's folder: its MIME type, the CGI and
// server-parsed hooks, and the file itself (through SendFileAfterHead).
#pragma once

#include <string>

#include "core/config.h"
#include "server/connection.h"

namespace lum {

// The type for a file path: the directory's entry for its extension, else the global one,
// else the global "*", else "application/octet-stream".
std::string LookupMimeType(const std::string& filePath, const tagHSRULESBYDIR& rules);

// The answer to a file that was found but could not be opened, by the open's errno: 503 when
// the server is short of descriptors or memory, 403 when the system refuses access, else 404.
int StatusForOpenError(int error);

// Answers a request for the regular file at filePath (stat already filled).
void ServeFile(tagHSCONNECTION& c, const tagHSRULESBYDIR& rules);

}  // namespace lum
