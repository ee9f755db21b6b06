// Server-side includes: a server-parsed page goes out unchanged except for its include virtual,
// include file and exec cgi directives, which are replaced by a file or a program's output.
#pragma once

#include <cstddef>
#include <functional>
#include <string>
#include <string_view>

namespace lum {

inline constexpr std::size_t kSsiBlockSize = 16416;     // a directive must lie within one block
inline constexpr std::size_t kSsiIncludeBlock = 16384;  // reads of an included file

// Directive results other than success.
inline constexpr const char* kSsiBadTag = "Bad tag";
inline constexpr const char* kSsiNoExec = "No exec";
inline constexpr const char* kSsiExecFailed = "Exec failed";
inline constexpr const char* kSsiNotFound = "Not found";
inline constexpr const char* kSsiDisconnect = "Disconnect";

// A virtual directory, as far as includes need one.
struct SsiDirectory {
    std::string key;       // its key, "/inc/"
    std::string pathName;  // its folder
    bool execute = false;  // CGI programs may run
};

// The server's side of one page.
struct SsiCallbacks {
    // Finds the virtual directory of a canonical URL path; false when none holds it.
    std::function<bool(const std::string& urlPath, SsiDirectory& directory)> findDirectory;
    // The MIME type of a file in a virtual directory, as the server picks it for a request.
    std::function<std::string(const std::string& filePath, const SsiDirectory& directory)> mimeType;
    // Sends bytes of the page; false when the client is gone.
    std::function<bool(const char* data, std::size_t size)> send;
    // Runs a CGI program in included mode with this working folder; 1 when it ran, 0 when it
    // could not be started.
    std::function<int(const std::string& filePath, const std::string& interpreter,
                      const std::string& workDir)>
        runCgi;
};

struct SsiPage {
    std::string urlPath;   // the page's URL path, canonical
    std::string filePath;  // the page's file
};

// Reads up to size bytes of the page; 0 at its end, negative on an error.
using SsiReader = std::function<long(char* data, std::size_t size)>;
SsiReader ReadFromFd(int fd);

// Sends the processed page. Returns 1 when it was sent to its end, 0 when a send failed.
int ServeParsedHtml(const SsiReader& read, const SsiPage& page, const SsiCallbacks& callbacks);

// Carries out one directive ("<!--#" up to its '>'); returns "" or one of the kSsi texts.
std::string DoSsiDirective(std::string directive, const SsiPage& page,
                           const SsiCallbacks& callbacks);

// Where a directive's value leads: the file path and the virtual directory it lies in.
struct SsiTarget {
    std::string filePath;
    SsiDirectory directory;
};
// Decodes the value, puts the page's folder before a relative one, makes it canonical and maps
// it through its virtual directory. False when no directory holds it or it names no file.
bool MapVirtualPath(std::string_view value, std::string_view pageUrlPath,
                    const SsiCallbacks& callbacks, SsiTarget& target);

}  // namespace lum
