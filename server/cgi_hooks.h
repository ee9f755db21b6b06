// Plugs CGI programs and server-parsed pages into request handling: the glue between the
// connection record and the CGI runner and include processor.
#pragma once

namespace lum {

// Sets the server's CGI runner and server-parsed page sender. Call before the server starts.
void InstallCgiAndIncludes();

}  // namespace lum
