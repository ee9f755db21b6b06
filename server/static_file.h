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

// Answers a request for the regular file at filePath (stat already filled).
void ServeFile(tagHSCONNECTION& c, const tagHSRULESBYDIR& rules);

}  // namespace lum
