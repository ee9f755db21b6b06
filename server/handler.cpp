// The request pipeline.
#include "server/handler.h"

#include <vector>

#include "core/config.h"
#include "core/image_files.h"
#include "core/log.h"
#include "core/text.h"
#include "core/web.h"
#include "platform/net.h"
#include "server/auth.h"
#include "server/dispatch.h"
#include "server/host_names.h"
#include "server/listing.h"
#include "server/own_host.h"
#include "server/photo_folders.h"
#include "server/request.h"
#include "server/response.h"
#include "server/static_file.h"

namespace lum {

namespace {

// Finds the file or folder of relPath by walking it segment by segment; false when a segment
// does not exist. Sets filePath, stat, scriptPath and extraPath.
// Also sets place from the block's folder and the steps of the walk; placeSure is false when
// a step was a link.
bool LocateFile(tagHSCONNECTION& c, const tagHSRULESBYDIR& rules) {
    const std::string& rel = c.relPath;
    size_t pos = 0;
    size_t end = 0;
    c.place = BlockFolderPlace(rules.pathName);
    c.placeSure = true;
    for (;;) {
        size_t slash = rel.find('/', pos);
        end = slash == std::string::npos ? rel.size() : slash;
        c.filePath = FileStat(rules.pathName + "/" + rel.substr(0, end), c.stat);
        if (!c.stat.exists) return false;
        if (c.stat.isLink) c.placeSure = false;
        if (c.stat.isDir)
            StepIntoFolder(c.place, c.stat);
        else
            StepToFile(c.place, std::string_view(rel).substr(pos, end - pos), c.stat);
        if (c.stat.isDir && end < rel.size()) {
            pos = end + 1;
            continue;
        }
        break;
    }
    c.scriptPath = rel.substr(0, end);
    c.extraPath = rel.substr(end);
    c.translatedPath.clear();
    if (!c.extraPath.empty()) {
        const std::string key = FindServerDir(c.extraPath);
        const tagHSRULESBYDIR* other = RulesByDir.Find(key);
        c.translatedPath =
            (other ? other->pathName : std::string()) + "/" +
            c.extraPath.substr(key.size() < c.extraPath.size() ? key.size() : c.extraPath.size());
    }
    return true;
}

// Whether the request's credentials satisfy every block with users that covers one of the
// paths: a block's rules cover everything below it, its other blocks (the thumbnails) included.
bool IsAuthorized(tagHSCONNECTION& c, const std::vector<std::string>& urlPaths) {
    for (const std::string& key : ServerDirKeys) {
        const tagHSRULESBYDIR* rules = RulesByDir.Find(key);
        if (rules == nullptr || rules->userPass.empty()) continue;
        bool covers = false;
        for (const std::string& path : urlPaths)
            covers = covers || ToLowerAscii(path + "/").starts_with(key);
        if (covers && !CheckBasicAuth(c.authorization, rules->userPass, c.user)) return false;
    }
    return true;
}

// Refuses what the place of the file or folder found forbids, whatever block or link reached
// it: the program's own files (403, logged), and the thumbnails without the catalogue's users
// (401). False when refused; the answer is then sent. After a link, the real path decides.
bool GuardPlace(tagHSCONNECTION& c) {
    if (!c.placeSure) c.place |= PlaceOfRealPath(RealPath(c.filePath));
    if (c.place.program) {
        LogString("Refused to serve one of the program's own files: " +
                      EscapeControls(c.filePath),
                  LogWarning);
        SendResponseHeader(c, 403);
        return false;
    }
    if (c.place.thumbnail && !IsAuthorized(c, PathHandlerPaths())) {
        SendResponseHeader(c, 401);
        return false;
    }
    return true;
}

}  // namespace

std::string FindServerDir(const std::string& urlPath) {
    const std::string path = urlPath + "/";
    std::string found;
    for (const std::string& key : ServerDirKeys) {
        if (key.size() > path.size()) continue;
        if (ToLowerAscii(std::string_view(path).substr(0, key.size())) == key) found = key;
    }
    return found;
}

void AnswerRequest(tagHSCONNECTION& c) {
    // Whatever answers, a HEAD request gets the head alone.
    c.headOnly = c.method == "HEAD";
    c.dir = FindServerDir(c.urlPath);
    const tagHSRULESBYDIR* rules = RulesByDir.Find(c.dir);
    // A name that is not one of ours (a rebound DNS name) gets nothing of this server, only
    // the owner's way to admit it.
    if (const std::string* foreign = ForeignHostName(c)) {
        SendResponseHeader(c, 421,
                           "<p>This server does not answer to the name " + XmlEscape(*foreign) +
                               ". Its owner can admit a name by adding it to the setting "
                               "<code>serveraliases</code> in lumora.cfg and restarting the "
                               "server.</p>\n");
        return;
    }
    if (!rules) {
        SendResponseHeader(c, 404);
        return;
    }
    // The application's paths (pages, writes, images) are one whole: one rule governs them
    // wherever they are reached, and its thumbnails too.
    const RequestHandler* handler = FindPathHandler(c.urlPath);
    std::vector<std::string> governing{c.urlPath};
    if (handler) {
        governing = PathHandlerPaths();
    } else if (IsThumbnailFolder(rules->pathName)) {
        for (std::string& path : PathHandlerPaths()) governing.push_back(std::move(path));
    }
    if (!IsAuthorized(c, governing)) {
        SendResponseHeader(c, 401);
        return;
    }
    if (handler) {
        if (HasRequestBody(c)) {
            SendResponseHeader(c, 413);
            return;
        }
        (*handler)(c);
        return;
    }
    if (c.urlPath.size() < c.dir.size()) {
        c.location = UrlEncode(c.urlPath + "/");
        SendResponseHeader(c, 301);
        return;
    }

    c.relPath = c.urlPath.substr(c.dir.size());
    if (!LocateFile(c, *rules)) {
        SendResponseHeader(c, 404);
        return;
    }
    if (!GuardPlace(c)) return;
    if (c.stat.isDir) {
        if (c.urlPath.back() != '/') {
            c.location = UrlEncode(c.urlPath + "/");
            SendResponseHeader(c, 301);
            return;
        }
        bool found = false;
        for (const std::string& page : rules->indexPages) {
            tagHSFILESTAT st;
            std::string path = FileStat(c.filePath + "/" + page, st);
            if (st.exists && !st.isDir) {
                c.filePath = path;
                c.stat = st;
                if (st.isLink) c.placeSure = false;
                StepToFile(c.place, page, st);
                found = true;
                break;
            }
        }
        if (found && !GuardPlace(c)) return;
        if (!found) {
            if (rules->indexOptions && HasRequestBody(c))
                SendResponseHeader(c, 413);
            else if (rules->indexOptions)
                SendDirectoryIndex(c);
            else
                SendResponseHeader(c, 4032);
            return;
        }
    }
    ServeFile(c, *rules);
}

void HandleRequest(tagHSCONNECTION& c, std::string_view raw, HeadRead read) {
    const ServerLimits& limits = GetServerLimits();
    net::SetNoDelay(c.sock);

    c.remoteHost = c.remoteAddr;
    // A connection that is only being closed is not worth a lookup.
    if (read == HeadRead::TimedOut || read == HeadRead::Nothing) return;
    std::string name = ClientHostName(c.addr);
    if (!name.empty()) c.remoteHost = name;

    if (read == HeadRead::TooLarge || read == HeadRead::LineTooLong) {
        c.header.clear();
        SendResponseHeader(c, StatusForError(read == HeadRead::TooLarge
                                                 ? RequestError::HeadTooLarge
                                                 : RequestError::LineTooLong));
        return;
    }
    if (read == HeadRead::Truncated || read == HeadRead::Malformed) {
        // Never run: only its first line is kept, for the log.
        c.requestLine.assign(raw.substr(0, raw.find_first_of("\r\n")));
        SendResponseHeader(c, 400);
        return;
    }
    RequestError error = ParseRequestHead(raw, c);
    if (error == RequestError::None && c.method == "POST" && c.contentLength > limits.maxBodyBytes)
        error = RequestError::BodyTooLarge;
    if (error != RequestError::None) {
        c.headOnly = c.method == "HEAD";
        SendResponseHeader(c, StatusForError(error));
        return;
    }
    // The body is left unread here: only a CGI program's run takes it, as the program reads.
    AnswerRequest(c);
}

}  // namespace lum
