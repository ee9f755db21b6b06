// The kept reverse lookups and the resolver thread that makes them. The thread lives as long
// as the process (its state is never destroyed), so a lookup that hangs at exit or at a stop
// holds nothing anyone waits for.
#include "server/host_names.h"

#include <chrono>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>
#include <unordered_map>
#include <unordered_set>
#include <utility>

#include "platform/net.h"

namespace lum {

namespace {

using Clock = std::chrono::steady_clock;

struct Known {
    std::string name;
    Clock::time_point until;
};

struct Resolver {
    std::mutex lock;
    std::condition_variable work;
    std::unordered_map<uint32_t, Known> names;
    std::deque<uint32_t> queue;
    std::unordered_set<uint32_t> asked;  // queued or being looked up
    std::function<std::string(uint32_t)> lookup;
    bool started = false;
    uint64_t generation = 0;  // a lookup begun before ForgetHostNames is not kept
};

Resolver& TheResolver() {
    static Resolver* resolver = new Resolver;  // never destroyed: see the file head
    return *resolver;
}

void ResolverThread(Resolver& r) {
    std::unique_lock<std::mutex> hold(r.lock);
    for (;;) {
        r.work.wait(hold, [&r] { return !r.queue.empty(); });
        const uint32_t addr = r.queue.front();
        r.queue.pop_front();
        const auto lookup = r.lookup;
        const uint64_t generation = r.generation;
        hold.unlock();
        std::string name;
        try {
            name = lookup ? lookup(addr) : net::ReverseLookup(addr);
        } catch (...) {
        }
        hold.lock();
        r.asked.erase(addr);
        if (generation != r.generation) continue;
        // Many clients at once: start over rather than search for the oldest.
        if (r.names.size() >= kHostNamesKept) r.names.clear();
        r.names[addr] =
            Known{std::move(name), Clock::now() + std::chrono::seconds(kHostNameKeepSeconds)};
    }
}

}  // namespace

std::string ClientHostName(uint32_t addr) {
    Resolver& r = TheResolver();
    std::lock_guard<std::mutex> hold(r.lock);
    auto found = r.names.find(addr);
    if (found != r.names.end() && found->second.until > Clock::now()) return found->second.name;
    if (r.asked.count(addr) != 0 || r.queue.size() >= kHostLookupsQueued) return std::string();
    try {
        if (!r.started) {
            std::thread(ResolverThread, std::ref(r)).detach();
            r.started = true;
        }
        r.asked.insert(addr);
        r.queue.push_back(addr);
    } catch (...) {  // no thread or no memory: the number stands for the name
        r.asked.erase(addr);
        return std::string();
    }
    r.work.notify_one();
    return std::string();
}

void SetHostNameLookup(std::function<std::string(uint32_t)> lookup) {
    Resolver& r = TheResolver();
    std::lock_guard<std::mutex> hold(r.lock);
    r.lookup = std::move(lookup);
}

void ForgetHostNames() {
    Resolver& r = TheResolver();
    std::lock_guard<std::mutex> hold(r.lock);
    r.names.clear();
    for (uint32_t addr : r.queue) r.asked.erase(addr);
    r.queue.clear();
    ++r.generation;
}

}  // namespace lum
