// Which names a server bound to a loopback address answers for.
//
// A web page in a local browser can make the browser send requests to
// 127.0.0.1: directly (a cross-site form or fetch, which carries the page's
// Origin) or through a name of its own that it re-points at 127.0.0.1 (DNS
// rebinding, which carries that name as Host). Neither happens when every
// request must name the loopback as its Host and, when it says where it
// comes from, come from a loopback page. Programs (client libraries, curl)
// send a loopback Host and no Origin.
#pragma once

#include <string_view>

namespace local_http {

// A Host header value naming the loopback: "localhost", an IPv4 address
// in 127.0.0.0/8 (dotted quad) or the IPv6 loopback ("[::1]"), each with
// or without ":port".
bool is_loopback_host(std::string_view host);

// An Origin header value ("scheme://host[:port]") whose host is one
// is_loopback_host accepts; never the opaque origin "null".
bool is_loopback_origin(std::string_view origin);

}  // namespace local_http
