// Where code outside the engine plugs into request handling: the web application's handlers
// for exact URL paths. Register them before the server starts; afterwards the table is only
// read.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "server/connection.h"

namespace lum {

// Answers a request by itself through SendResponseHeader and SendData.
using RequestHandler = std::function<void(tagHSCONNECTION&)>;

// Handlers for exact, case-sensitive URL paths (the web application registers its own). A
// registered path is answered by its handler alone, never from a file, and takes no request
// body; every other path is the directories' files.
void RegisterPathHandler(const std::string& urlPath, RequestHandler handler);
void ClearPathHandlers();
const RequestHandler* FindPathHandler(const std::string& urlPath);
// The registered paths: one application, so one set of access rules governs them all.
std::vector<std::string> PathHandlerPaths();

}  // namespace lum
