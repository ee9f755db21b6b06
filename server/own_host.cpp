// The server's own names, addresses and origins, for the Host check of every request and the
// origin check of every write.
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
#include <vector>

#include "core/config.h"
#include "core/text.h"
#include "server/kept_values.h"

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

struct Origin {
    std::string scheme;  // "http" or "https"
    std::string host;    // as HostPart gives it
    int port = 0;
};

// The characters a host may hold where this server and a browser read it alike: a name or an
// IPv4 address, or an IPv6 address in brackets.
bool IsPlainHost(std::string_view host) {
    if (host.empty()) return false;
    if (host.front() == '[')
        return host.size() > 2 && host.back() == ']' &&
               host.substr(1, host.size() - 2).find_first_not_of("0123456789abcdefABCDEF:.") ==
                   std::string_view::npos;
    for (const char ch : host) {
        const bool plain = (ch >= 'a' && ch <= 'z') || (ch >= 'A' && ch <= 'Z') ||
                           (ch >= '0' && ch <= '9') || ch == '-' || ch == '.' || ch == '_';
        if (!plain) return false;
    }
    return true;
}

// The origin of an absolute http or https URL; false for any other, and for any URL a browser
// might read another way: user information, a backslash (a browser reads it as a slash, so
// "http://evil.test\@ours" is evil.test), a percent sign, blanks or controls, or any other
// byte outside a plain host and port.
bool ParseOrigin(std::string_view url, Origin& out) {
    const size_t mark = url.find("://");
    if (mark == std::string_view::npos) return false;
    out.scheme = ToLowerAscii(url.substr(0, mark));
    if (out.scheme != "http" && out.scheme != "https") return false;
    std::string_view authority = url.substr(mark + 3);
    authority = authority.substr(0, authority.find_first_of("/?#"));
    out.port = out.scheme == "https" ? 443 : 80;
    const size_t bracket = authority.rfind(']');
    const size_t colon = authority.rfind(':');
    if (colon != std::string_view::npos && (bracket == std::string_view::npos || colon > bracket)) {
        const std::string_view digits = authority.substr(colon + 1);
        authority = authority.substr(0, colon);
        if (!digits.empty()) {
            if (digits.size() > 5 || digits.find_first_not_of("0123456789") != std::string_view::npos)
                return false;
            out.port = std::stoi(std::string(digits));
            if (out.port > 65535) return false;
        }
    }
    if (!IsPlainHost(authority)) return false;
    out.host = HostPart(authority);
    return !out.host.empty();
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

struct InterfaceAddresses {
    std::vector<in_addr> v4;
    std::vector<in6_addr> v6;
};

InterfaceAddresses ReadInterfaceAddresses(int) {
    InterfaceAddresses out;
    ifaddrs* list = nullptr;
    if (::getifaddrs(&list) != 0) return out;
    for (const ifaddrs* at = list; at != nullptr; at = at->ifa_next) {
        if (at->ifa_addr == nullptr) continue;
        if (at->ifa_addr->sa_family == AF_INET)
            out.v4.push_back(reinterpret_cast<const sockaddr_in*>(at->ifa_addr)->sin_addr);
        else if (at->ifa_addr->sa_family == AF_INET6)
            out.v6.push_back(reinterpret_cast<const sockaddr_in6*>(at->ifa_addr)->sin6_addr);
    }
    ::freeifaddrs(list);
    return out;
}

// The interfaces' addresses, read again every few seconds: a client that reaches the server
// by its LAN address must not cost a read of them per request, and an address the machine
// takes later (DHCP) is ours soon after.
std::shared_ptr<const InterfaceAddresses> OwnInterfaceAddresses() {
    static KeptValues<int, InterfaceAddresses> kept;
    return kept.Get(0, ReadInterfaceAddresses);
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
    const auto own = OwnInterfaceAddresses();
    if (isV4) {
        for (const in_addr& at : own->v4)
            if (at.s_addr == v4.s_addr) return true;
        return false;
    }
    for (const in6_addr& at : own->v6)
        if (std::memcmp(&at, &v6, sizeof v6) == 0) return true;
    return false;
}

// Whether host (as HostPart gives it) is one of our names. An alias written as an origin
// counts only with withOriginAliases: it names that one origin, not its host on any port.
bool IsOwnName(const std::string& host, bool withOriginAliases) {
    if (host.empty()) return false;
    if (host == "localhost") return true;
    const tagHSSERVERCONFIG& config = CurrentSettings().server;
    if (!config.host.empty() && host == HostPart(config.host)) return true;
    for (const std::string& alias : config.aliases) {
        Origin origin;
        if (ParseOrigin(alias, origin) ? withOriginAliases && host == origin.host
                                       : host == HostPart(alias))
            return true;
    }
    if (IsOwnAddress(host)) return true;
    const std::string machine = MachineName();
    if (!machine.empty() && (host == machine || host == machine + ".local")) return true;
    const std::string& canonical = CanonicalName();
    return !canonical.empty() && host == canonical;
}

}  // namespace

bool IsOwnHostName(std::string_view value) {
    const std::string host = HostPart(value);
    return host.empty() || IsOwnName(host, true);
}

const std::string* ForeignHostName(const tagHSCONNECTION& c) {
    if (!c.targetHost.empty() && !IsOwnHostName(c.targetHost)) return &c.targetHost;
    for (const auto& [name, value] : c.cgiVars)
        if (name == "HTTP_HOST" && !IsOwnHostName(value)) return &value;
    return nullptr;
}

bool IsOwnOrigin(std::string_view url) {
    Origin origin;
    if (!ParseOrigin(url, origin)) return false;
    for (const std::string& alias : CurrentSettings().server.aliases) {
        Origin own;
        if (ParseOrigin(alias, own) && own.scheme == origin.scheme && own.host == origin.host &&
            own.port == origin.port)
            return true;
    }
    return IsOwnName(origin.host, false);
}

std::string OriginOf(std::string_view url) {
    Origin origin;
    std::string text(url);
    Trim(text);
    if (!ParseOrigin(text, origin)) return std::string();
    const bool ipv6 = origin.host.find(':') != std::string::npos;
    std::string out = origin.scheme + "://" + (ipv6 ? "[" + origin.host + "]" : origin.host);
    if (origin.port != (origin.scheme == "https" ? 443 : 80))
        out += ":" + std::to_string(origin.port);
    return out;
}

}  // namespace lum
