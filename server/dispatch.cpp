// The registration tables of dispatch.h.
#include "server/dispatch.h"

#include "core/collections.h"

namespace lum {

namespace {
CMapEx<std::string, RequestHandler> PathHandlers;
RequestHandler CgiRunner;
ParsedPageSender ParsedSender;
}  // namespace

void RegisterPathHandler(const std::string& urlPath, RequestHandler handler) {
    PathHandlers[urlPath] = std::move(handler);
}

void ClearPathHandlers() { PathHandlers.clear(); }

const RequestHandler* FindPathHandler(const std::string& urlPath) {
    const RequestHandler* h = PathHandlers.Find(urlPath);
    return h && *h ? h : nullptr;
}

void SetCgiRunner(RequestHandler runner) { CgiRunner = std::move(runner); }
const RequestHandler* GetCgiRunner() { return CgiRunner ? &CgiRunner : nullptr; }

void SetParsedPageSender(ParsedPageSender sender) { ParsedSender = std::move(sender); }
const ParsedPageSender* GetParsedPageSender() { return ParsedSender ? &ParsedSender : nullptr; }

}  // namespace lum
