// The kept reverse lookups. A lookup runs outside the lock, so a slow name server holds up only
// the thread that asked.
#include "server/host_names.h"

#include <chrono>
#include <mutex>
#include <unordered_map>

#include "platform/net.h"

namespace lum {

namespace {

using Clock = std::chrono::steady_clock;

struct Known {
    std::string name;
    Clock::time_point until;
};

std::mutex& NamesLock() {
    static std::mutex lock;
    return lock;
}

std::unordered_map<uint32_t, Known>& Names() {
    static std::unordered_map<uint32_t, Known> names;
    return names;
}

}  // namespace

std::string ClientHostName(uint32_t addr) {
    const auto now = Clock::now();
    {
        std::lock_guard<std::mutex> hold(NamesLock());
        auto found = Names().find(addr);
        if (found != Names().end() && found->second.until > now) return found->second.name;
    }
    std::string name = net::ReverseLookup(addr);
    std::lock_guard<std::mutex> hold(NamesLock());
    auto& names = Names();
    // Many clients at once: start over rather than search for the oldest.
    if (names.size() >= kHostNamesKept) names.clear();
    names[addr] = Known{name, now + std::chrono::seconds(kHostNameKeepSeconds)};
    return name;
}

}  // namespace lum
