// Fuzz target: a server-parsed page through the directive scanner, read in pieces whose size
// comes from the input. A page without a directive must come out unchanged.
#include <algorithm>
#include <cstdint>
#include <string>

#include "core/log.h"
#include "server/ssi.h"

namespace {

// Swallows every log message and fatal notice, so the scanner's logging on bad pages reaches
// nothing.
class QuietLog : public lum::LogReceiver {
public:
    void OnLogMessage(int, const std::string&) override {}
    void ShowFatalNotice(const std::string&) override {}
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static QuietLog quiet;
    lum::SetMainDialog(&quiet);
    if (size == 0) return 0;
    // Piece size comes from the first byte: 0 gives 1-byte reads, 255 gives 1 + 255 * 97 = 24,736.
    const size_t piece = 1 + data[0] * 97;
    const std::string page(reinterpret_cast<const char*>(data) + 1, size - 1);

    lum::SsiCallbacks callbacks;
    std::string sent;
    callbacks.findDirectory = [](const std::string& path, lum::SsiDirectory& directory) {
        if (path.empty() || path[0] != '/') __builtin_trap();
        // Every path maps to the same directory under a root that does not exist.
        directory = {"/", "/nonexistent-lum-fuzz", false};
        return true;
    };
    callbacks.mimeType = [](const std::string& file, const lum::SsiDirectory&) {
        // Names of even length get text/html; odd ones get the other string.
        return file.size() % 2 == 0 ? std::string("text/html") : std::string("!/bin/false");
    };
    callbacks.send = [&](const char* bytes, size_t n) {
        sent.append(bytes, n);
        return true;
    };
    callbacks.runCgi = [](const std::string&, const std::string&, const std::string&) -> int {
        __builtin_trap();  // no directory here allows programs
    };

    size_t at = 0;
    lum::SsiPage ssiPage{"/docs/page.shtml", "/nonexistent-lum-fuzz/docs/page.shtml"};
    const int result = lum::ServeParsedHtml(
        [&](char* out, size_t room) -> long {
            // Each read is the least of the room, the piece and what is left, so it returns 0 once
            // the page is used up.
            const size_t n = std::min({room, piece, page.size() - at});
            std::copy_n(page.data() + at, n, out);
            at += n;
            return static_cast<long>(n);
        },
        ssiPage, callbacks);
    if (result != 1) __builtin_trap();
    // Without a directive, the bytes sent must equal the page, whatever the piece size.
    if (page.find("<!--#") == std::string::npos && sent != page) __builtin_trap();
    return 0;
}
