// The web server engine: start and stop, the listener with its client-address check, one
// client thread per connection with the graceful close, and the access log.
#pragma once

namespace lum {

// Fills the status and CGI-variable tables and starts the server from ServerConfig and
// RulesByDir. 0 when it runs, 3 when the start failed (then it is stopped again).
int StartWebServer();
// Stops accepting, waits for the client threads, writes the rest of the access log.
void StopWebServer();
// The port the server listens on (the system's pick when ServerConfig.port is 0); 0 when stopped.
int WebServerPort();
// Client threads that have started and not yet finished.
int WebServerClientCount();

}  // namespace lum
