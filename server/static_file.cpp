// Static files, with the hand-over to CGI and server-parsed pages.
#include "server/static_file.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "core/image_files.h"
#include "core/text.h"
#include "server/cgi_hooks.h"
#include "server/handler.h"
#include "server/photo_folders.h"
#include "server/response.h"

namespace lum {

std::string LookupMimeType(const std::string& filePath, const tagHSRULESBYDIR& rules) {
    const size_t dot = filePath.rfind('.');
    const std::string ext =
        ToLowerAscii(dot == std::string::npos ? std::string_view(filePath)
                                              : std::string_view(filePath).substr(dot + 1));
    std::string type;
    if (const std::string* global = ServerConfig.mimes.Find(ext)) type = *global;
    if (const std::string* local = rules.mime.Find(ext)) type = *local;
    if (type.empty())
        if (const std::string* any = ServerConfig.mimes.Find("*")) type = *any;
    if (type.empty()) type = "application/octet-stream";
    return type;
}

int StatusForOpenError(int error) {
    switch (error) {
        case EMFILE:
        case ENFILE:
        case ENOMEM:
            return 503;  // the file is there; the server is short of descriptors or memory
        case EACCES:
        case EPERM:
            return 403;
        default:
            return 404;
    }
}

void ServeFile(tagHSCONNECTION& c, const tagHSRULESBYDIR& rules) {
    c.sendLength = c.stat.size;
    c.lastModified = c.stat.modified;
    const std::string type = LookupMimeType(c.filePath, rules);

    if (!type.empty() && type[0] == '!') {
        c.interpreter = type.substr(1);
        c.contentType = c.interpreter;
        if (!rules.execute) {
            SendResponseHeader(c, 4031);
            return;
        }
        if (c.method == "HEAD") {
            // A program is not run for a head: what it would answer is unknown until it runs.
            c.contentType.clear();
            c.sendLength = 0;
            c.lastModified = 0;
            SendResponseHeader(c, 200);
            return;
        }
        RunCgiRequest(c);
        return;
    }

    if (HasRequestBody(c)) {
        SendResponseHeader(c, 413);
        return;
    }
    c.contentType = type;
    if (type == "server-parsed") {
        c.contentType = "text/html";
        c.parsed = 1;
    }
    // Non-blocking, so that a FIFO or device cannot hold the thread in open(); only a regular
    // file is served.
    constexpr int kFlags = O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY;
    // Where the walk to the file passed no link, its place is known without asking for its real
    // path; the file must then still be no link when it is opened.
    int file = ::open(c.filePath.c_str(), kFlags | (c.placeSure ? O_NOFOLLOW : 0));
    if (file < 0 && errno == ELOOP && c.placeSure) {
        c.placeSure = false;
        file = ::open(c.filePath.c_str(), kFlags);
    }
    const int openError = file < 0 ? errno : 0;
    struct stat st {};
    if (file < 0 || ::fstat(file, &st) != 0 || !S_ISREG(st.st_mode)) {
        if (file >= 0) ::close(file);
        c.sendLength = 0;
        SendResponseHeader(c, StatusForOpenError(openError));
        return;
    }
    if (!c.placeSure) {
        // Reached through a link: the file opened decides, whatever was checked before.
        const GuardedPlace opened = PlaceOfRealPath(OpenedPath(file));
        if (opened.program || (opened.thumbnail && !c.place.thumbnail)) {
            ::close(file);
            c.sendLength = 0;
            SendResponseHeader(c, 403);
            return;
        }
        c.place |= opened;
    }
    if (c.place.photo) {
        c.respHeaders.Set("x-content-type-options", kNoSniffLine);
        c.respHeaders.Set("content-security-policy", kSandboxLine);
    }
    // The length and date are those of the file opened: it may have been replaced since the
    // lookup.
    c.sendLength = c.parsed ? 0 : static_cast<int64_t>(st.st_size);
    c.lastModified = static_cast<int64_t>(st.st_mtime);
    if (c.method == "HEAD") {
        SendResponseHeader(c, 200);
    } else if (c.parsed) {
        SendResponseHeader(c, 200);
        SendParsedPage(c, file);
    } else {
        SendFileAfterHead(c, BuildResponseHead(c, 200), file, c.sendLength);
    }
    ::close(file);
}

}  // namespace lum
