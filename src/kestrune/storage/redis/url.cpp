/*
 * Parses Redis connection URLs into RedisUrl and renders them back as text for messages. parse_url
 * cuts the text in a fixed order: scheme, options after the first '?', userinfo up to the last
 * '@', then the socket path or the host, port and database. Percent-decoding comes after the cuts,
 * so an encoded separator is plain data. Options are applied last and override what the path set.
 * Errors quote the URL through masked(), which finds the userinfo by the same marks.
 */
#include "kestrune/storage/redis/url.hpp"

#include <charconv>
#include <cmath>
#include <stdexcept>

#include "kestrune/core/net/redact.hpp"

namespace kestrune::redis {
namespace {

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Percent-decodes; `ok` turns false on a broken escape.
std::string percent_decode(std::string_view s, bool& ok) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] != '%') {
      out.push_back(s[i]);
      continue;
    }
    // Both digits must lie inside the text, so a trailing %4 is a broken escape. For %2F hi is 2
    // and lo is 15, giving 47, the slash.
    int hi = i + 2 < s.size() ? hex_value(s[i + 1]) : -1;
    int lo = i + 2 < s.size() ? hex_value(s[i + 2]) : -1;
    if (hi < 0 || lo < 0) {
      ok = false;
      return out;
    }
    out.push_back(static_cast<char>(hi * 16 + lo));
    i += 2;
  }
  return out;
}

// Accepts a minus sign, so callers check the range. Text such as 12x returns false but leaves 12
// in out.
bool parse_int(std::string_view s, int& out) {
  if (s.empty()) return false;
  auto [ptr, ec] = std::from_chars(s.data(), s.data() + s.size(), out);
  return ec == std::errc() && ptr == s.data() + s.size();
}

bool parse_seconds(std::string_view s, double& out) {
  std::string text(s);
  if (text.empty()) return false;
  char* end = nullptr;
  double v = std::strtod(text.c_str(), &end);
  // strtod reads nan and inf as numbers, so they are refused here, and trailing text as in 5s
  // leaves end short. A negative value passes; out is written only on success.
  if (end != text.c_str() + text.size() || !std::isfinite(v)) return false;
  out = v;
  return true;
}

// The URL text with any password masked. The userinfo ends at the last '@'
// before the options, as parse_url reads it, so a password holding '/' or
// ':' is masked whole.
std::string masked(std::string_view url) {
  std::string out(url);
  size_t scheme_end = out.find("://");
  if (scheme_end != std::string::npos) {
    size_t start = scheme_end + 3;
    size_t stop = out.find('?', start);
    size_t at = out.rfind('@', stop == std::string::npos ? std::string::npos : stop);
    if (at != std::string::npos && at >= start) {
      size_t sep = out.find(':', start);
      // The first ':' starts the password: in u:a/b@h the three characters between it and '@'
      // become ***. A ':' after the '@' belongs to the port and is left alone.
      if (sep != std::string::npos && sep < at) out.replace(sep + 1, at - sep - 1, "***");
    }
  }
  return net::redact(out);
}

}  // namespace

std::string RedisUrl::address() const {
  if (unix_socket) return path;
  // An IPv6 host is stored without brackets; they are put back to keep its colons apart from the
  // port, as in [::1]:6379.
  if (host.find(':') != std::string::npos) return "[" + host + "]:" + std::to_string(port);
  return host + ":" + std::to_string(port);
}

// The user name is printed decoded, so the result is for reading and may not parse back to the
// same URL.
std::string RedisUrl::display() const {
  std::string out = unix_socket ? "unix://" : "redis://";
  if (!username.empty() || !password.empty()) {
    out += username;
    if (!password.empty()) out += ":***";
    out += "@";
  }
  if (unix_socket) {
    out += path;
    if (db != 0) out += "?db=" + std::to_string(db);
  } else {
    out += address() + "/" + std::to_string(db);
  }
  return out;
}

RedisUrl parse_url(std::string_view url) {
  // Whatever goes wrong, the message shows the URL without its password.
  auto fail = [&](const std::string& why) -> std::invalid_argument {
    return std::invalid_argument("Invalid Redis URL '" + masked(url) + "': " + why);
  };

  RedisUrl out;
  size_t colon = url.find("://");
  if (colon == std::string_view::npos) {
    throw fail("expected redis://, or unix:// for a socket path");
  }
  std::string scheme(url.substr(0, colon));
  for (auto& c : scheme) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  if (scheme == "rediss") {
    throw std::invalid_argument(
        "Redis URL '" + masked(url) +
        "' asks for TLS (rediss://), which this client does not support; use redis:// or "
        "unix:// (a TLS-terminating proxy can sit in front of the server)");
  }
  if (scheme == "unix") {
    out.unix_socket = true;
  } else if (scheme != "redis") {
    throw fail("unsupported scheme '" + scheme + "' (expected redis:// or unix://)");
  }

  std::string_view rest = url.substr(colon + 3);
  std::string_view query;
  if (size_t q = rest.find('?'); q != std::string_view::npos) {
    query = rest.substr(q + 1);
    rest = rest.substr(0, q);
  }
  // A fragment is dropped from the options only; before the '?' a '#' stays, since a password may
  // hold one.
  if (size_t hash = query.find('#'); hash != std::string_view::npos) query = query.substr(0, hash);

  // Userinfo ends at the last '@': neither a host, a port, a database number
  // nor an option holds one, while a password may (even unencoded).
  bool ok = true;
  std::string_view authority_and_path = rest;
  if (size_t at = rest.rfind('@'); at != std::string_view::npos) {
    std::string_view userinfo = rest.substr(0, at);
    authority_and_path = rest.substr(at + 1);
    size_t sep = userinfo.find(':');
    // Only the first ':' separates, so a password may contain more. Without one, sep is npos and
    // substr takes the whole userinfo as the user name.
    out.username = percent_decode(userinfo.substr(0, sep), ok);
    if (sep != std::string_view::npos) out.password = percent_decode(userinfo.substr(sep + 1), ok);
    if (!ok) throw fail("bad percent-encoding in the user name or password");
  }

  if (out.unix_socket) {
    out.path = percent_decode(authority_and_path, ok);
    if (!ok) throw fail("bad percent-encoding in the socket path");
    // Checked after decoding, so %2Ftmp%2Fs counts as absolute. A socket URL has no database part
    // in its path; the db option sets it.
    if (out.path.empty() || out.path[0] != '/') throw fail("the socket path must be absolute");
  } else {
    std::string_view authority = authority_and_path;
    std::string_view path;
    if (size_t slash = authority.find('/'); slash != std::string_view::npos) {
      path = authority.substr(slash + 1);
      authority = authority.substr(0, slash);
    }
    std::string_view port_text;
    bool has_port = false;
    if (!authority.empty() && authority[0] == '[') {
      size_t close = authority.find(']');
      if (close == std::string_view::npos) throw fail("unclosed '[' in the host");
      // For [::1]:6380 close is 4, so substr(1, 3) yields ::1 and after is :6380.
      out.host = std::string(authority.substr(1, close - 1));
      std::string_view after = authority.substr(close + 1);
      if (!after.empty()) {
        if (after[0] != ':') throw fail("unexpected text after the host");
        port_text = after.substr(1);
        has_port = true;
      }
    } else if (size_t sep = authority.rfind(':'); sep != std::string_view::npos) {
      // The last ':' marks the port, so an IPv6 address needs the brackets.
      out.host = std::string(authority.substr(0, sep));
      port_text = authority.substr(sep + 1);
      has_port = true;
    } else {
      out.host = std::string(authority);
    }
    if (out.host.empty()) out.host = "localhost";
    // has_port tells a missing port, which keeps the default, from an empty one after a bare ':',
    // which fails.
    if (has_port) {
      if (!parse_int(port_text, out.port) || out.port < 1 || out.port > 65535) {
        throw fail("bad port");
      }
    }
    if (!path.empty()) {
      if (!parse_int(path, out.db) || out.db < 0) throw fail("the path must be a database number");
    }
  }

  while (!query.empty()) {
    size_t amp = query.find('&');
    std::string_view pair = query.substr(0, amp);
    query = amp == std::string_view::npos ? std::string_view() : query.substr(amp + 1);
    if (pair.empty()) continue;
    size_t eq = pair.find('=');
    std::string name(pair.substr(0, eq));
    // A name without '=' gets an empty value, which each known option refuses.
    std::string value = eq == std::string_view::npos ? "" : percent_decode(pair.substr(eq + 1), ok);
    if (!ok) throw fail("bad percent-encoding in option '" + name + "'");
    if (name == "db") {
      // Runs after the path was read, so /1?db=2 selects 2; when an option is repeated, the last
      // one wins.
      if (!parse_int(value, out.db) || out.db < 0) throw fail("db must be a database number");
    } else if (name == "socket_timeout") {
      if (!parse_seconds(value, out.socket_timeout)) throw fail("socket_timeout must be seconds");
    } else if (name == "socket_connect_timeout") {
      if (!parse_seconds(value, out.connect_timeout) || out.connect_timeout <= 0) {
        throw fail("socket_connect_timeout must be positive seconds");
      }
    } else if (name == "max_connections") {
      if (!parse_int(value, out.max_connections) || out.max_connections < 1) {
        throw fail("max_connections must be a positive integer");
      }
    } else {
      throw fail("unknown option '" + name + "'");
    }
  }
  return out;
}

}  // namespace kestrune::redis
