// CGI programs and server-parsed pages in request handling: the glue between the connection
// record and the CGI runner and include processor, which static files call.
#pragma once

#include "server/cgi.h"
#include "server/connection.h"

namespace lum {

// A CGI run's view of the request in the connection record.
CgiRequest CgiRequestOf(const tagHSCONNECTION& c);

// Runs the CGI program of a request whose type names an interpreter in a directory that allows
// execution (interpreter, filePath, scriptPath, extraPath and translatedPath are set).
void RunCgiRequest(tagHSCONNECTION& c);
// Sends a server-parsed page after its 200 head went out; file is the open page, which the
// caller closes.
void SendParsedPage(tagHSCONNECTION& c, int file);

}  // namespace lum
