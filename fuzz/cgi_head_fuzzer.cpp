// Fuzz target: a CGI program's output as the head reader and head parser see it, fed in
// pieces whose sizes come from the input; the same bytes as a request's header lines give a
// program only the server's own variables.
#include <algorithm>
#include <cstdint>
#include <string>

#include "fuzz/cgi_env_check.h"
#include "server/cgi.h"
#include "server/request.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0) return 0;
    const size_t piece = 1 + data[0] % 64;
    const std::string output(reinterpret_cast<const char*>(data) + 1, size - 1);

    lum::CgiHeadReader reader(512);
    size_t at = 0;
    while (at < output.size() && !reader.Done() && !reader.TooLong()) {
        const size_t n = std::min(piece, output.size() - at);
        const size_t used = reader.Feed(output.data() + at, n);
        if (used > n || (used < n && !reader.Done() && !reader.TooLong())) __builtin_trap();
        at += used;
    }
    if (reader.Head().size() > 512 || reader.Head().find('\r') != std::string::npos)
        __builtin_trap();

    const lum::CgiHead head = lum::ParseCgiHead(reader.Head());
    for (const auto& [name, line] : head.headers) {
        if (name.empty() || line.empty()) __builtin_trap();
        for (char c : name) {
            if (c >= 'A' && c <= 'Z') __builtin_trap();
        }
        // Only the joined Set-Cookie entry may hold line breaks, and only as CR LF.
        for (size_t i = line.find('\n'); i != std::string::npos; i = line.find('\n', i + 1)) {
            if (name != "set-cookie" || i == 0 || line[i - 1] != '\r') __builtin_trap();
        }
    }

    static const bool tables = [] {
        lum::FillServerTables();
        return true;
    }();
    (void)tables;
    lum::tagHSCONNECTION c;
    if (lum::ParseRequestHead("POST /cgi/run.sh HTTP/1.0\n" + output, c) ==
        lum::RequestError::None) {
        lum::fuzz::CheckCgiEnvironment(c);
    }
    return 0;
}
