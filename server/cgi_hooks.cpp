// The CGI runner and the server-parsed page sender that static files call: each fills the
// run's or the page's view of the request from the connection record and answers through it.
#include "server/cgi_hooks.h"

#include <chrono>

#include "core/config.h"
#include "platform/net.h"
#include "server/cgi.h"
#include "server/connection.h"
#include "server/handler.h"
#include "server/response.h"
#include "server/ssi.h"
#include "server/static_file.h"

namespace lum {

CgiRequest CgiRequestOf(const tagHSCONNECTION& c) {
    CgiRequest r;
    r.filePath = c.filePath;
    r.interpreter = c.interpreter;
    r.included = c.parsed != 0;
    r.method = c.method;
    // Only the bytes that came with the head; the rest is read while the program runs.
    r.body = c.pending;
    r.contentLength = c.contentLength;
    r.user = c.user;
    r.cookie = c.cookie;
    r.dirKey = c.dir;
    if (const tagHSRULESBYDIR* rules = RulesByDir.Find(c.dir)) r.dirPathName = rules->pathName;
    r.remoteAddr = c.remoteAddr;
    r.remoteHost = c.remoteHost;
    r.urlPath = c.urlPath;
    r.query = c.query;
    r.scriptPath = c.scriptPath;
    r.extraPath = c.extraPath;
    r.translatedPath = c.translatedPath;
    r.cgiVars = c.cgiVars;
    return r;
}

namespace {

bool Send(tagHSCONNECTION& c, const char* data, size_t size) {
    return SendData(data, static_cast<int64_t>(size), c) >= 0;
}

CgiCallbacks CallbacksOf(tagHSCONNECTION& c) {
    CgiCallbacks callbacks;
    callbacks.sendHead = [&c](int status, const CgiHead& head) {
        // The answer is the program's: no length, date or type of the file it runs from.
        c.contentType.clear();
        c.sendLength = 0;
        c.lastModified = 0;
        for (const auto& [name, line] : head.headers) c.respHeaders.Set(name, line);
        c.programHead = true;
        SendResponseHeader(c, status);
    };
    callbacks.sendBody = [&c](const char* data, size_t size) { return Send(c, data, size); };
    callbacks.clientFd = c.sock;
    callbacks.bodyFd = c.sock;
    callbacks.bodyWait = std::chrono::milliseconds(GetServerLimits().readWaitMs);
    callbacks.receiveBody = [&c](char* data, size_t size, int& error) -> long {
        return static_cast<long>(net::Receive(c.sock, data, size, error));
    };
    return callbacks;
}

bool FindDirectory(const std::string& urlPath, SsiDirectory& directory) {
    const std::string key = FindServerDir(urlPath);
    const tagHSRULESBYDIR* rules = RulesByDir.Find(key);
    if (!rules) return false;
    directory.key = key;
    directory.pathName = rules->pathName;
    directory.execute = rules->execute != 0;
    return true;
}

std::string MimeTypeIn(const std::string& filePath, const SsiDirectory& directory) {
    static const tagHSRULESBYDIR kNoRules;
    const tagHSRULESBYDIR* rules = RulesByDir.Find(directory.key);
    return LookupMimeType(filePath, rules ? *rules : kNoRules);
}

}  // namespace

void RunCgiRequest(tagHSCONNECTION& c) { RunCgi(CgiRequestOf(c), CallbacksOf(c)); }

void SendParsedPage(tagHSCONNECTION& c, int file) {
    SsiCallbacks callbacks;
    callbacks.findDirectory = FindDirectory;
    callbacks.mimeType = MimeTypeIn;
    callbacks.send = [&c](const char* data, size_t size) { return Send(c, data, size); };
    // A program named by the page runs with the page's request, in included mode.
    callbacks.runCgi = [&c](const std::string& filePath, const std::string& interpreter,
                            const std::string& workDir) {
        CgiRequest request = CgiRequestOf(c);
        request.filePath = filePath;
        request.interpreter = interpreter;
        request.workDir = workDir;
        request.included = true;
        return RunCgi(request, CallbacksOf(c));
    };
    ServeParsedHtml(ReadFromFd(file), SsiPage{c.urlPath, c.filePath}, callbacks);
}

}  // namespace lum
