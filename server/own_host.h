// The names and origins of this server. A request whose Host names another server (a name an
// attacker's DNS has pointed at this machine) gets no page, so no other site's script can read
// or drive the catalogue through its own name; a write must come from one of our own origins.
#pragma once

#include <string>
#include <string_view>

#include "server/connection.h"

namespace lum {

// True when the Host value (host, optionally ":port") names this server: the configured
// serverhost, a serveraliases name (of an alias written as an origin, its host), localhost, a
// loopback address, the machine's own host name (also with ".local" and as its canonical
// name) or one of its interface addresses. The port is not compared: a forwarded port still
// reaches the same server. An empty value is true, as is a request without Host (HTTP/1.0).
bool IsOwnHostName(std::string_view host);

// The first name the request came by that is not this server's: the host of a target sent as
// an absolute URL, then each Host value; null when every one is ours.
const std::string* ForeignHostName(const tagHSCONNECTION& c);

// True when url (an Origin, or a Referer, of which only the origin counts) is one of this
// server's own origins: http or https on any port of one of its own names, or exactly an
// origin written in serveraliases ("https://photos.example.org", the public name behind a
// reverse proxy). The Host a request came by is not compared: a proxy in front may pass
// another one, or drop the port. "null" and URLs without a host are never ours.
bool IsOwnOrigin(std::string_view url);

// The origin of an http or https URL as written in serveraliases ("https://name:8443", the
// port only where it is not the scheme's own); empty for a URL a browser might read otherwise.
std::string OriginOf(std::string_view url);

}  // namespace lum
