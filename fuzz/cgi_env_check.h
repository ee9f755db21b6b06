// Shared by the request fuzz targets: the environment a CGI program would get for a parsed
// request holds only the variables the server defines, each a plain name with a value that no
// program can read as more than one entry.
#pragma once

#include <cstdlib>
#include <set>
#include <string>

#include "core/config.h"
#include "server/cgi.h"
#include "server/cgi_hooks.h"
#include "server/connection.h"

namespace lum::fuzz {

inline void CheckCgiEnvironment(const tagHSCONNECTION& c) {
    static const std::set<std::string> kExpected = {
        "CONTENT_LENGTH", "CONTENT_TYPE", "HTTP_ACCEPT", "HTTP_ACCEPT_CHARSET",
        "HTTP_ACCEPT_ENCODING", "HTTP_ACCEPT_LANGUAGE", "HTTP_HOST", "HTTP_REFERER",
        "HTTP_USER_AGENT", "AUTH_TYPE", "REMOTE_USER", "HTTP_COOKIE", "DOCUMENT_ROOT",
        "GATEWAY_INTERFACE", "SERVER_ADDR", "SERVER_ADMIN", "SERVER_NAME", "SERVER_PORT",
        "SERVER_SOFTWARE", "REMOTE_ADDR", "REMOTE_HOST", "REQUEST_METHOD", "REQUEST_URI",
        "QUERY_STRING", "SCRIPT_NAME", "SCRIPT_FILENAME", "PATH_INFO", "PATH_TRANSLATED",
        "DOCUMENT_NAME", "DOCUMENT_URI", "SERVER_PROTOCOL"};
    ServerConfig.env.clear();
    const char* const noProcessEnvironment[] = {nullptr};
    for (bool included : {false, true}) {
        CgiRequest request = CgiRequestOf(c);
        request.included = included;
        const CgiEnvironment env = BuildCgiEnvironment(request, noProcessEnvironment);
        for (const auto& [name, value] : env.Entries()) {
            if (kExpected.count(name) == 0) std::abort();
            if (value.find('\0') != std::string::npos) std::abort();
        }
        const std::string* length = env.Find("CONTENT_LENGTH");
        if (length && (c.method != "POST" || *length != std::to_string(c.contentLength)))
            std::abort();
    }
}

}  // namespace lum::fuzz
