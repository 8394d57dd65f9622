/*
 * Decides whether a Host or Origin text names the loopback, from the text alone: no name is
 * resolved. An origin loses its scheme and then goes through the host check. That check drops an
 * optional port and compares the rest with the accepted forms; whatever does not parse is refused.
 */
#include "loopback_names.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <string>

namespace local_http {

namespace {

// Empty text fails, so "localhost:" with nothing after the colon is refused.
bool all_digits(std::string_view s) {
  if (s.empty() || s.size() > 5) return false;
  for (char c : s)
    if (c < '0' || c > '9') return false;
  return true;
}

// Folds only `a`, so `b` must already be in lower case.
bool iequals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

// inet_pton accepts only the four-part dotted decimal form, so
// "2130706433" or "127.1" (names a resolver might still map elsewhere)
// do not pass.
bool is_loopback_ipv4(std::string_view text) {
  if (text.size() > 15) return false;
  in_addr addr{};
  if (::inet_pton(AF_INET, std::string(text).c_str(), &addr) != 1) return false;
  return (ntohl(addr.s_addr) >> 24) == 127;
}

}  // namespace

bool is_loopback_host(std::string_view host) {
  std::string_view name = host;
  // An IPv6 address contains colons itself, so the bracketed form is handled before the search for
  // a port colon.
  if (!host.empty() && host.front() == '[') {
    size_t close = host.find(']');
    if (close == std::string_view::npos) return false;
    name = host.substr(0, close + 1);
    std::string_view rest = host.substr(close + 1);
    if (!rest.empty() && (rest.front() != ':' || !all_digits(rest.substr(1)))) return false;
    in6_addr addr{};
    std::string inner(name.substr(1, name.size() - 2));
    return ::inet_pton(AF_INET6, inner.c_str(), &addr) == 1 && IN6_IS_ADDR_LOOPBACK(&addr);
  }
  size_t colon = host.find(':');
  if (colon != std::string_view::npos) {
    if (!all_digits(host.substr(colon + 1))) return false;
    name = host.substr(0, colon);
  }
  return iequals(name, "localhost") || is_loopback_ipv4(name);
}

bool is_loopback_origin(std::string_view origin) {
  for (std::string_view scheme : {"http://", "https://"}) {
    if (origin.size() > scheme.size() && iequals(origin.substr(0, scheme.size()), scheme))
      return is_loopback_host(origin.substr(scheme.size()));
  }
  return false;
}

}  // namespace local_http
