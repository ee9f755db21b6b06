// The web server engine: start and stop, the event loop that checks client addresses, gathers
// request heads, awaits closes and sends to slow readers, the bounded pool of client threads
// with the graceful close, and the access log.
#pragma once

namespace lum {

// Fills the status and CGI-variable tables and starts the server from ServerConfig and
// RulesByDir. 0 when it runs, 3 when the start failed (then it is stopped again).
int StartWebServer();
// Stops accepting, gives running answers a grace period, then kills running CGI programs and
// shuts the remaining connections down; joins every thread and writes the rest of the access
// log.
void StopWebServer();
// The port the server listens on (the system's pick when ServerConfig.port is 0); 0 when stopped.
int WebServerPort();
// Connections accepted and not yet closed.
int WebServerClientCount();
// Client threads running (busy or idle).
int WebServerThreadCount();
// Tests: while on, every client thread start fails as if the system had refused it.
void RefuseClientThreadStarts(bool refuse);

}  // namespace lum
