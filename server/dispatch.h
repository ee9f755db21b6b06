// Where code outside the engine plugs into request handling: the web application's handlers
// for exact URL paths, the CGI runner and the server-parsed page sender. Register everything
// before the server starts; afterwards the tables are only read.
#pragma once

#include <functional>
#include <string>

#include "server/connection.h"

namespace lum {

// Answers a request by itself through SendResponseHeader and SendData.
using RequestHandler = std::function<void(tagHSCONNECTION&)>;

// Handlers for exact, case-sensitive URL paths ("/lum", "/", "/image"). A path without a
// handler is answered 404.
void RegisterPathHandler(const std::string& urlPath, RequestHandler handler);
void ClearPathHandlers();
const RequestHandler* FindPathHandler(const std::string& urlPath);

// Runs a CGI program for a request whose type names an interpreter in a directory that allows
// execution (interpreter, filePath, scriptPath, extraPath and translatedPath are set). Without
// a runner such requests are answered 500.
void SetCgiRunner(RequestHandler runner);
const RequestHandler* GetCgiRunner();

// Sends a server-parsed page after its 200 head went out; file is the open page, which the
// caller closes. Without a sender the page goes out as it is stored.
using ParsedPageSender = std::function<void(tagHSCONNECTION&, int file)>;
void SetParsedPageSender(ParsedPageSender sender);
const ParsedPageSender* GetParsedPageSender();

}  // namespace lum
