// The names this server answers to. A request whose Host names another server (a name an
// attacker's DNS has pointed at this machine) gets no page, so no other site's script can read
// or drive the catalogue through its own name.
#pragma once

#include <string_view>

#include "server/connection.h"

namespace lum {

// True when the Host value (host, optionally ":port") names this server: the configured
// serverhost, a serveraliases name, localhost, a loopback address, the machine's own host name
// (also with ".local" and as its canonical name) or one of its interface addresses. The port is
// not compared: a forwarded port still reaches the same server. An empty value is true, as is
// a request without Host (HTTP/1.0).
bool IsOwnHostName(std::string_view host);

// True when every Host header of the request names this server.
bool HasOwnHost(const tagHSCONNECTION& c);

}  // namespace lum
