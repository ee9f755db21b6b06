// The registration tables of dispatch.h.
#include "server/dispatch.h"

#include "core/collections.h"

namespace lum {

namespace {
CMapEx<std::string, RequestHandler> PathHandlers;
}  // namespace

void RegisterPathHandler(const std::string& urlPath, RequestHandler handler) {
    PathHandlers[urlPath] = std::move(handler);
}

void ClearPathHandlers() { PathHandlers.clear(); }

const RequestHandler* FindPathHandler(const std::string& urlPath) {
    const RequestHandler* h = PathHandlers.Find(urlPath);
    return h && *h ? h : nullptr;
}

}  // namespace lum
