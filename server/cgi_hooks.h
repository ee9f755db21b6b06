// Plugs CGI programs and server-parsed pages into request handling: the glue between the
// connection record and the CGI runner and include processor.
#pragma once

#include "server/cgi.h"
#include "server/connection.h"

namespace lum {

// A CGI run's view of the request in the connection record.
CgiRequest CgiRequestOf(const tagHSCONNECTION& c);

// Sets the server's CGI runner and server-parsed page sender. Call before the server starts.
void InstallCgiAndIncludes();

}  // namespace lum
