// Fuzzes the request-head parser and the URL helpers it uses: any head must parse without
// fault, a path that parses must never climb above its root or hold a control byte, and a
// CGI program would see only the server's own variables.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "core/config.h"
#include "core/text.h"
#include "core/web.h"
#include "fuzz/cgi_env_check.h"
#include "server/auth.h"
#include "server/handler.h"
#include "server/request.h"

namespace {

void Check(bool ok) {
    if (!ok) std::abort();
}

void CheckCanonical(const std::string& path) {
    Check(!path.empty() && path[0] == '/');
    Check(path.find("//") == std::string::npos);
    Check(path.find("/../") == std::string::npos);
    Check(path.find("/./") == std::string::npos);
    Check(path.find('\\') == std::string::npos);
    Check(!path.ends_with("/..") && !path.ends_with("/."));
    Check(!lum::HasControlBytes(path));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static const bool ready = [] {
        lum::FillServerTables();
        lum::ServerDirKeys = {"/", "/docs/", "/thumbs/"};
        return true;
    }();
    (void)ready;
    const std::string_view input(reinterpret_cast<const char*>(data), size);

    lum::HeadScanner scanner;
    const size_t end = scanner.Scan(input);
    Check(end == std::string_view::npos || (end >= 2 && end <= input.size()));

    lum::tagHSCONNECTION c;
    const lum::RequestError error = lum::ParseRequestHead(input.substr(0, end), c);
    Check(c.header.find('\r') == std::string::npos);
    if (error == lum::RequestError::None) {
        CheckCanonical(c.urlPath);
        Check(c.method == "GET" || c.method == "HEAD" || c.method == "POST");
        Check(c.contentLength >= 0);
        const std::string dir = lum::FindServerDir(c.urlPath);
        Check(!dir.empty());
        std::string user;
        lum::CMapEx<std::string, std::string> users;
        users["ann"] = "pw";
        if (lum::CheckBasicAuth(c.authorization, users, user)) Check(user == "ann");
        lum::fuzz::CheckCgiEnvironment(c);
    }

    // The URL helpers on the raw input as a target.
    std::string path, query;
    if (lum::MapTarget(input, path, query) == lum::RequestError::None) CheckCanonical(path);
    std::string decoded(input);
    lum::UrlDecode(decoded);
    Check(decoded.size() <= input.size());
    const std::string encoded = lum::UrlEncode(input);
    std::string roundTrip = encoded;
    lum::UrlDecode(roundTrip);
    Check(roundTrip == input);
    std::string b64;
    lum::Base64Decode(input, b64);
    Check(b64.size() <= input.size());
    return 0;
}
