// The registration tables of dispatch.h.
#include "server/dispatch.h"

#include "core/collections.h"

namespace lum {

namespace {
CMapEx<std::string, RequestHandler> PathHandlers;
}  // namespace

void RegisterPathHandler(const std::string& urlPath, RequestHandler handler) {
    // Registering a path again replaces its earlier handler.
    PathHandlers[urlPath] = std::move(handler);
}

void ClearPathHandlers() { PathHandlers.clear(); }

const RequestHandler* FindPathHandler(const std::string& urlPath) {
    const RequestHandler* h = PathHandlers.Find(urlPath);
    // An empty handler stored under a path counts as no handler, so the lookup returns null for it
    // and PathHandlerPaths leaves that path out.
    return h && *h ? h : nullptr;
}

std::vector<std::string> PathHandlerPaths() {
    std::vector<std::string> paths;
    for (const auto& [path, handler] : PathHandlers)
        if (handler) paths.push_back(path);
    return paths;
}

}  // namespace lum
