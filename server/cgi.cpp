// CGI/1.1 runs: environment, head reading and the relay of a program's output. The child is
// started through the platform spawner, so there is no shell and no inherited descriptor.
#include "server/cgi.h"

#include <algorithm>

#include "core/config.h"
#include "core/log.h"
#include "core/text.h"
#include "core/version.h"
#include "platform/spawn.h"
#include "server/cgi_groups.h"

extern char** environ;

namespace lum {
namespace {

// Variable names a request may set: upper-case letters, digits and '_'.
bool IsRequestVariableName(std::string_view name) {
    return !name.empty() && std::all_of(name.begin(), name.end(), [](char c) {
        return (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
    });
}

// Values that come from request headers go in only when they cannot smuggle line breaks or
// other control bytes into a program's environment.
void SetHeaderValue(CgiEnvironment& env, std::string_view name, std::string_view value) {
    if (IsRequestVariableName(name) && !HasControlBytes(value, "\t")) env.Set(name, value);
}

void Warn(const std::string& text) { LogString(text, LogWarning); }

}  // namespace

void CgiEnvironment::Set(std::string_view name, std::string_view value) {
    auto found = index_.find(std::string(name));
    if (found != index_.end()) {
        entries_[found->second].second.assign(value);
        return;
    }
    index_.emplace(std::string(name), entries_.size());
    entries_.emplace_back(std::string(name), std::string(value));
}

const std::string* CgiEnvironment::Find(std::string_view name) const {
    auto found = index_.find(std::string(name));
    return found == index_.end() ? nullptr : &entries_[found->second].second;
}

CgiEnvironment BuildCgiEnvironment(const CgiRequest& request,
                                   const char* const* processEnvironment) {
    CgiEnvironment env;
    if (!ServerConfig.env.empty()) {
        for (const auto& [name, value] : ServerConfig.env) env.Set(name, value);
    } else if (processEnvironment != nullptr) {
        for (const char* const* entry = processEnvironment; *entry != nullptr; ++entry) {
            const std::string_view text(*entry);
            const size_t equals = text.find('=');
            if (equals == std::string_view::npos || equals == 0) continue;
            env.Set(text.substr(0, equals), text.substr(equals + 1));
        }
    }

    for (const auto& [name, value] : request.cgiVars) {
        // The length is what the program will read, not what the client claimed.
        if (name == "CONTENT_LENGTH") continue;
        SetHeaderValue(env, name, value);
    }
    if (request.method == "POST") {
        env.Set("CONTENT_LENGTH", std::to_string(request.contentLength > 0 ? request.contentLength
                                                                           : 0));
    }
    if (!request.user.empty() && !HasControlBytes(request.user)) {
        env.Set("AUTH_TYPE", "Basic");
        env.Set("REMOTE_USER", request.user);
    }
    if (!request.cookie.empty()) SetHeaderValue(env, "HTTP_COOKIE", request.cookie);

    std::string root = request.dirPathName;
    if (root.empty() || root.back() != '/') root += '/';
    env.Set("DOCUMENT_ROOT", root);
    env.Set("GATEWAY_INTERFACE", "CGI/1.1");
    env.Set("SERVER_ADDR", ServerConfig.address);
    env.Set("SERVER_ADMIN", ServerConfig.admin);
    env.Set("SERVER_NAME", ServerConfig.host);
    env.Set("SERVER_PORT", ServerConfig.portText);
    env.Set("SERVER_SOFTWARE", std::string("Lum/") + kVersion);
    env.Set("REMOTE_ADDR", request.remoteAddr);
    env.Set("REMOTE_HOST", request.remoteHost);
    env.Set("REQUEST_METHOD", request.method);
    env.Set("REQUEST_URI", request.urlPath);
    env.Set("QUERY_STRING", request.query);
    env.Set("SCRIPT_NAME",
            request.urlPath.substr(0, request.dirKey.size() + request.scriptPath.size()));
    env.Set("SCRIPT_FILENAME", request.filePath);
    env.Set("PATH_INFO", request.extraPath);
    env.Set("PATH_TRANSLATED", request.extraPath.empty() ? std::string() : request.translatedPath);
    if (request.included) {
        env.Set("DOCUMENT_NAME", request.extraPath);
        env.Set("DOCUMENT_URI", request.urlPath);
    }
    env.Set("SERVER_PROTOCOL", request.included ? "INCLUDED" : "HTTP/1.0");
    return env;
}

CgiHead ParseCgiHead(std::string_view head) {
    CgiHead parsed;
    std::vector<std::string> cookies;
    std::unordered_map<std::string, size_t> position;
    while (!head.empty()) {
        const size_t end = head.find('\n');
        std::string line(head.substr(0, end));
        head.remove_prefix(end == std::string_view::npos ? head.size() : end + 1);
        Trim(line);
        const size_t split = line.find_first_of(": \t");
        if (line.empty() || split == 0) continue;
        const std::string name = ToLowerAscii(std::string_view(line).substr(0, split));
        if (name == "set-cookie") {
            cookies.push_back(line);
            continue;
        }
        if (name == "content-type") parsed.hasContentType = true;
        if (name == "location") parsed.hasLocation = true;
        auto known = position.find(name);
        if (known != position.end()) {
            parsed.headers[known->second].second = line;
        } else {
            position.emplace(name, parsed.headers.size());
            parsed.headers.emplace_back(name, line);
        }
    }
    if (!cookies.empty()) {
        std::string joined;
        for (const std::string& cookie : cookies) {
            if (!joined.empty()) joined += "\r\n";
            joined += cookie;
        }
        parsed.headers.emplace_back("set-cookie", joined);
    }
    return parsed;
}

size_t CgiHeadReader::Feed(const char* data, size_t size) {
    size_t used = 0;
    while (used < size && !done_ && !tooLong_) {
        const char c = data[used++];
        ++taken_;
        if (c == '\n') {
            if (lastWasLineFeed_) {
                done_ = true;
                break;
            }
            lastWasLineFeed_ = true;
            head_.push_back(c);
        } else if (c != '\r') {
            lastWasLineFeed_ = false;
            head_.push_back(c);
        }
        if (!done_ && taken_ >= maxHead_) tooLong_ = true;
    }
    return used;
}

CgiLimits ConfiguredCgiLimits() {
    CgiLimits limits;
    const int seconds = CgiTimeout > 0 ? CgiTimeout : kCgiDefaultTimeoutSeconds;
    limits.idle = std::chrono::milliseconds(static_cast<long long>(seconds) * 1000);
    return limits;
}

int RunCgi(const CgiRequest& request, const CgiCallbacks& callbacks, const CgiLimits& limits) {
    const bool plain = !request.included;
    SpawnOptions options;
    options.argv = {request.interpreter, request.filePath};
    options.searchPath = true;  // a bare interpreter name ("python3") is looked up in PATH
    options.workDir = request.workDir.empty() ? FolderOf(request.filePath) : request.workDir;
    options.useEnvironment = true;
    options.environment = BuildCgiEnvironment(request, environ).Entries();
    options.stderrTo = SpawnStderr::kStdout;

    ChildProcess child;
    if (request.interpreter.empty() || child.Start(options) != 0) {
        if (plain) callbacks.sendHead(kCgiStartFailed, CgiHead{});
        return 0;
    }
    // Destroyed before child, so the group is never left registered past the child's reaping.
    CgiGroupEntry group(child.Pid());

    // A POST body goes to the program exactly as long as announced: what came with the head,
    // then the rest as it arrives, one piece at a time.
    PumpInput input;
    int64_t bodyLeft = 0;
    if (request.method == "POST" && request.contentLength > 0) {
        input.ready = std::string_view(request.body)
                          .substr(0, static_cast<size_t>(std::min<int64_t>(
                                         request.contentLength,
                                         static_cast<int64_t>(request.body.size()))));
        bodyLeft = request.contentLength - static_cast<int64_t>(input.ready.size());
        input.fd = callbacks.bodyFd;
        input.idle = callbacks.bodyWait;
        input.sourceSize = bodyLeft;
        input.read = [&](char* data, size_t size, int& error) -> long {
            if (bodyLeft <= 0) return 0;
            if (!callbacks.receiveBody) {
                error = EPIPE;
                return -1;
            }
            const size_t want = static_cast<size_t>(std::min<int64_t>(
                bodyLeft, static_cast<int64_t>(size)));
            const long n = callbacks.receiveBody(data, want, error);
            if (n == 0) {
                error = EPIPE;  // the client closed before the whole body came
                return -1;
            }
            if (n > 0) bodyLeft -= n;
            return n;
        };
    }

    CgiHeadReader reader(limits.maxHead);
    bool headSent = false;
    bool clientGone = false;
    // A program that ends its output inside the head, or gives no content type, is ended
    // when its output is over instead of being left to finish.
    bool endChild = false;

    auto finishHead = [&] {
        headSent = true;
        if (!reader.Done()) endChild = true;
        if (!plain) return;
        const CgiHead head = ParseCgiHead(reader.Head());
        if (!head.hasContentType) {
            Warn("CGI Returned Incomplete Headers on " + request.urlPath);
            endChild = true;
        }
        callbacks.sendHead(head.hasLocation ? 302 : 200, head);
    };
    auto relay = [&](const char* data, size_t size) {
        if (size == 0 || callbacks.sendBody(data, size)) return true;
        clientGone = true;
        return false;
    };

    PumpOptions pumpOptions;
    pumpOptions.idle = limits.idle;
    pumpOptions.hangUpFd = callbacks.clientFd;
    // A program killed for its silence is reaped inside the pump: its group leaves the
    // registry first, so a stop can never signal a group id that was given out again.
    pumpOptions.beforeReap = [&group] { group.Release(); };
    const PumpResult result = Pump(
        child, input,
        [&](const char* data, size_t size) {
            if (headSent) return relay(data, size);
            const size_t used = reader.Feed(data, size);
            if (reader.TooLong()) return false;
            if (!reader.Done()) return true;
            finishHead();
            return relay(data + used, size - used);
        },
        pumpOptions);

    switch (result.end) {
        case PumpEnd::kEndOfOutput:
        case PumpEnd::kChildExited:
            if (!headSent) finishHead();
            break;
        case PumpEnd::kReadError:
            Warn("Error Reading from CGI Child on " + request.urlPath);
            if (!headSent) finishHead();
            break;
        case PumpEnd::kHangUp:
            clientGone = true;
            [[fallthrough]];
        case PumpEnd::kStopped:
            endChild = true;
            if (clientGone) {
                Warn("Kill CGI Process -- Client Disconnected on " + request.urlPath);
            } else {
                Warn("CGI Head Too Long on " + request.urlPath);
                if (plain) callbacks.sendHead(kCgiHeadTooLong, CgiHead{});
            }
            break;
        case PumpEnd::kIdleTimeout:
            Warn("CGI Timed Out on " + request.urlPath);
            if (!headSent && plain) callbacks.sendHead(kCgiTimedOut, CgiHead{});
            break;
        case PumpEnd::kInputFailed:
            // The program must not act on a body cut short: it is ended unheard.
            Warn("Request Body Incomplete on " + request.urlPath);
            endChild = true;
            if (!headSent && plain) callbacks.sendHead(kCgiBodyIncomplete, CgiHead{});
            break;
    }

    group.Release();
    if (endChild) {
        child.KillGroup();
        child.Wait();
    } else {
        child.Finish(limits.exitGrace);
    }
    return 1;
}

}  // namespace lum
