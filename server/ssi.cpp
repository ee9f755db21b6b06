// Server-parsed pages: the block scanner that finds directives (also across block ends) and
// the three directive forms. Includes are confined to the virtual directory they resolve in.
#include "server/ssi.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <vector>

#include "core/log.h"
#include "core/text.h"
#include "core/web.h"

namespace lum {
namespace {

constexpr std::string_view kOpen = "<!--#";

// The real path of an existing file, or "" when it cannot be resolved.
std::string RealPath(const std::string& path) {
    std::unique_ptr<char, decltype(&std::free)> resolved(::realpath(path.c_str(), nullptr),
                                                         &std::free);
    return resolved ? std::string(resolved.get()) : std::string();
}

// The file's real path when it lies inside the folder (links resolved on both sides), else "".
std::string InsideFolder(const std::string& file, const std::string& folder) {
    const std::string real = RealPath(file);
    std::string root = RealPath(folder);
    if (real.empty() || root.empty()) return std::string();
    if (root.back() != '/') root += '/';
    if (real.size() > root.size() && real.compare(0, root.size(), root) == 0) return real;
    return std::string();
}

// Bytes at the end of text that could begin a "<!--#" continued by the next block.
size_t PartialOpenAtEnd(std::string_view text) {
    for (size_t keep = std::min(text.size(), kOpen.size() - 1); keep > 0; --keep) {
        if (text.substr(text.size() - keep) == kOpen.substr(0, keep)) return keep;
    }
    return 0;
}

void CollapseBlanks(std::string& text) {
    text.erase(
        std::unique(text.begin(), text.end(), [](char a, char b) { return a == ' ' && b == ' '; }),
        text.end());
}

// The directive's value: include virtual, else exec cgi, else include file.
std::string DirectiveValue(const std::string& directive) {
    std::string value;
    for (const char* name : {"include virtual", "exec cgi", "include file"}) {
        GetTagAttribute(directive, name, value);
        if (!value.empty()) break;
    }
    return value;
}

std::string SendFile(const std::string& path, const SsiCallbacks& callbacks) {
    // Non-blocking, so that a FIFO cannot hold the thread in open(); regular files only.
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
    if (fd < 0) return kSsiNotFound;
    struct stat info {};
    if (::fstat(fd, &info) != 0 || !S_ISREG(info.st_mode)) {
        ::close(fd);
        return kSsiNotFound;
    }
    std::vector<char> block(kSsiIncludeBlock);
    std::string result;
    for (;;) {
        const ssize_t n = ::read(fd, block.data(), block.size());
        if (n <= 0) break;
        if (!callbacks.send(block.data(), static_cast<size_t>(n))) {
            result = kSsiDisconnect;
            break;
        }
    }
    ::close(fd);
    return result;
}

}  // namespace

SsiReader ReadFromFd(int fd) {
    return [fd](char* data, size_t size) -> long {
        ssize_t n;
        do {
            n = ::read(fd, data, size);
        } while (n < 0 && errno == EINTR);
        return static_cast<long>(n);
    };
}

bool MapVirtualPath(std::string_view value, std::string_view pageUrlPath,
                    const SsiCallbacks& callbacks, SsiTarget& target) {
    std::string path(value);
    UrlDecode(path);
    // A decoded NUL or control byte would cut or bend the file name; the rule of request paths.
    if (HasControlBytes(path)) return false;
    if (path.empty() || (path[0] != '/' && path[0] != '\\')) {
        const size_t slash = pageUrlPath.rfind('/');
        const std::string_view folder = slash == std::string_view::npos
                                            ? std::string_view("/")
                                            : pageUrlPath.substr(0, slash + 1);
        path.insert(0, folder);
    }
    CanonicalUrlPath(path);
    if (!callbacks.findDirectory(path, target.directory)) return false;

    const std::string& key = target.directory.key;
    const std::string rest = path.size() > key.size() ? path.substr(key.size()) : std::string();
    target.filePath = target.directory.pathName;
    if (target.filePath.empty() || target.filePath.back() != '/') target.filePath += '/';
    target.filePath += rest;
    return !rest.empty();
}

std::string DoSsiDirective(std::string directive, const SsiPage& page,
                           const SsiCallbacks& callbacks) {
    CollapseBlanks(directive);
    const std::string value = DirectiveValue(directive);
    if (value.empty()) return kSsiBadTag;

    SsiTarget target;
    if (!MapVirtualPath(value, page.urlPath, callbacks, target)) return kSsiNotFound;
    const std::string type = callbacks.mimeType(target.filePath, target.directory);

    if (!type.empty() && type[0] == '!') {
        // The rules are those of the directory the file really lies in, never of the text
        // as written, so a path through another directory cannot borrow its execute right.
        if (!target.directory.execute) return kSsiNoExec;
        std::string program = target.filePath;
        if (!RealPath(program).empty()) {
            program = InsideFolder(program, target.directory.pathName);
            if (program.empty()) return kSsiNotFound;
        }
        std::string pagePath = RealPath(page.filePath);
        if (pagePath.empty()) pagePath = page.filePath;
        const size_t slash = pagePath.rfind('/');
        const std::string workDir =
            slash == std::string::npos ? std::string() : pagePath.substr(0, slash + 1);
        return callbacks.runCgi(program, type.substr(1), workDir) != 0 ? "" : kSsiExecFailed;
    }

    // Included files are sent as they are, server-parsed ones too.
    const std::string file = InsideFolder(target.filePath, target.directory.pathName);
    if (file.empty()) return kSsiNotFound;
    return SendFile(file, callbacks);
}

int ServeParsedHtml(const SsiReader& read, const SsiPage& page, const SsiCallbacks& callbacks) {
    std::vector<char> block(kSsiBlockSize);
    size_t length = 0;
    bool atEnd = false;
    auto fill = [&] {
        while (!atEnd && length < block.size()) {
            const long n = read(block.data() + length, block.size() - length);
            if (n <= 0) {
                atEnd = true;
            } else {
                length += static_cast<size_t>(n);
            }
        }
    };
    auto send = [&](const char* data, size_t size) {
        return size == 0 || callbacks.send(data, size);
    };

    for (;;) {
        fill();
        const std::string_view text(block.data(), length);
        size_t at = 0;
        for (;;) {
            const size_t start = text.find(kOpen, at);
            if (start == std::string_view::npos) {
                // Hold back what may be the start of a directive split by the block end.
                const size_t keep = atEnd ? 0 : PartialOpenAtEnd(text.substr(at));
                if (!send(text.data() + at, text.size() - at - keep)) return 0;
                at = text.size() - keep;
                break;
            }
            if (!send(text.data() + at, start - at)) return 0;
            const size_t end = text.find('>', start + kOpen.size());
            if (end == std::string_view::npos) {
                if (!atEnd && start > 0) {
                    at = start;  // read more behind the directive's start
                    break;
                }
                // No '>' within a block of the directive's start, or before the page ends:
                // the rest of the page goes out as plain text.
                LogString("Error processing SSI -  on " + page.urlPath, LogWarning);
                if (!send(" [] ", 4) || !send(text.data() + start, text.size() - start)) return 0;
                for (;;) {
                    length = 0;
                    fill();
                    if (length == 0) return 1;
                    if (!send(block.data(), length)) return 0;
                }
            }

            const std::string directive(text.substr(start, end - start + 1));
            const std::string error = DoSsiDirective(directive, page, callbacks);
            if (error == kSsiDisconnect) return 0;
            if (!error.empty()) {
                LogString("Error processing SSI - " + error + " on " + page.urlPath, LogWarning);
                const std::string shown = " [" + error + "] " + directive;
                if (!send(shown.data(), shown.size())) return 0;
            }
            at = end + 1;
        }
        std::memmove(block.data(), block.data() + at, length - at);
        length -= at;
        if (atEnd && length == 0) return 1;
    }
}

}  // namespace lum
