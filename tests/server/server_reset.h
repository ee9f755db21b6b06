// Puts the web server's process-wide state back as a fresh process has it, so one server test
// cannot leak its folders, limits or handlers into the next.
#pragma once

#include "core/config.h"
#include "core/log.h"
#include "server/dispatch.h"
#include "server/engine.h"
#include "server/limits.h"

namespace lum::test {

inline void StopServerAndResetSettings() {
    StopWebServer();
    SetMainDialog(nullptr);
    ClearPathHandlers();
    SetServerLimits(ServerLimits{});
    RulesByDir.clear();
    ServerConfig = tagHSSERVERCONFIG{};
}

}  // namespace lum::test
