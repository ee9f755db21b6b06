// The server's own names and addresses, for the Host check of every request.
#include "server/own_host.h"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <mutex>
#include <string>

#include "core/config.h"
#include "core/text.h"

namespace lum {

namespace {

// The host of a Host value, lower-cased, without port, brackets or a final dot.
std::string HostPart(std::string_view value) {
    std::string host(value);
    Trim(host);
    if (!host.empty() && host[0] == '[') {
        const size_t close = host.find(']');
        host = close == std::string::npos ? host.substr(1) : host.substr(1, close - 1);
    } else if (const size_t colon = host.find(':');
               colon != std::string::npos && host.find(':', colon + 1) == std::string::npos) {
        host.erase(colon);
    }
    MakeLowerAscii(host);
    if (!host.empty() && host.back() == '.') host.pop_back();
    return host;
}

std::string MachineName() {
    char name[256] = {};
    if (::gethostname(name, sizeof name - 1) != 0) return std::string();
    return ToLowerAscii(name);
}

// The canonical name of the machine's host name (its name with the domain, as /etc/hosts or
// the name service give it); looked up once, when a request first needs it.
const std::string& CanonicalName() {
    static std::once_flag once;
    static std::string canonical;
    std::call_once(once, [] {
        const std::string name = MachineName();
        if (name.empty()) return;
        addrinfo hints{};
        hints.ai_flags = AI_CANONNAME;
        hints.ai_socktype = SOCK_STREAM;
        addrinfo* found = nullptr;
        if (::getaddrinfo(name.c_str(), nullptr, &hints, &found) != 0 || found == nullptr) return;
        if (found->ai_canonname != nullptr) canonical = ToLowerAscii(found->ai_canonname);
        ::freeaddrinfo(found);
    });
    return canonical;
}

// Whether an address literal is a loopback address or one of this machine's interfaces.
bool IsOwnAddress(const std::string& host) {
    in_addr v4{};
    in6_addr v6{};
    const bool isV4 = ::inet_pton(AF_INET, host.c_str(), &v4) == 1;
    const bool isV6 = !isV4 && ::inet_pton(AF_INET6, host.c_str(), &v6) == 1;
    if (!isV4 && !isV6) return false;
    if (isV4 && (ntohl(v4.s_addr) >> 24) == 127) return true;
    if (isV6 && IN6_IS_ADDR_LOOPBACK(&v6)) return true;
    ifaddrs* list = nullptr;
    if (::getifaddrs(&list) != 0) return false;
    bool own = false;
    for (const ifaddrs* at = list; at != nullptr && !own; at = at->ifa_next) {
        if (at->ifa_addr == nullptr) continue;
        if (isV4 && at->ifa_addr->sa_family == AF_INET) {
            const auto* in = reinterpret_cast<const sockaddr_in*>(at->ifa_addr);
            own = in->sin_addr.s_addr == v4.s_addr;
        } else if (isV6 && at->ifa_addr->sa_family == AF_INET6) {
            const auto* in = reinterpret_cast<const sockaddr_in6*>(at->ifa_addr);
            own = std::memcmp(&in->sin6_addr, &v6, sizeof v6) == 0;
        }
    }
    ::freeifaddrs(list);
    return own;
}

}  // namespace

bool IsOwnHostName(std::string_view value) {
    const std::string host = HostPart(value);
    if (host.empty() || host == "localhost") return true;
    const tagHSSERVERCONFIG& config = CurrentSettings().server;
    if (!config.host.empty() && host == HostPart(config.host)) return true;
    for (const std::string& alias : config.aliases)
        if (host == HostPart(alias)) return true;
    if (IsOwnAddress(host)) return true;
    const std::string machine = MachineName();
    if (!machine.empty() && (host == machine || host == machine + ".local")) return true;
    const std::string& canonical = CanonicalName();
    return !canonical.empty() && host == canonical;
}

bool HasOwnHost(const tagHSCONNECTION& c) {
    for (const auto& [name, value] : c.cgiVars)
        if (name == "HTTP_HOST" && !IsOwnHostName(value)) return false;
    return true;
}

}  // namespace lum
