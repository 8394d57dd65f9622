/*
 * Turns raw request text into values that handlers can look up, and statuses into reason phrases.
 * A query string is split into pairs first and decoded afterwards, through the strict decoder,
 * which checks every escape and then hands the text to the lenient one. Lookups scan linearly and
 * return pointers into the owning object's storage, so these last only while that list is
 * unchanged.
 */
#include "http_message.hpp"

namespace graphdb::server {

const std::string* HttpRequest::header(std::string_view name) const {
  // The comparison is exact, so a name passed with capitals misses the lower-cased entries.
  for (const auto& [k, v] : headers)
    if (k == name) return &v;
  return nullptr;
}

static int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

std::string percent_decode(std::string_view s, bool plus_is_space) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    char c = s[i];
    // Two characters must follow the percent sign: "%4" fails the bound and is copied as it
    // stands.
    if (c == '%' && i + 2 < s.size()) {
      int hi = hex_value(s[i + 1]), lo = hex_value(s[i + 2]);
      if (hi >= 0 && lo >= 0) {
        // For "%41" this is 4 * 16 + 1 = 65, 'A'. Output is not scanned again, so "%2541" yields
        // "%41".
        out.push_back(static_cast<char>(hi * 16 + lo));
        i += 2;
        continue;
      }
    }
    out.push_back(plus_is_space && c == '+' ? ' ' : c);
  }
  return out;
}

std::optional<std::string> percent_decode_strict(std::string_view s, bool plus_is_space) {
  // Resuming one past the percent sign is enough, since a valid escape's digits cannot be '%'.
  for (size_t i = s.find('%'); i != std::string_view::npos; i = s.find('%', i + 1))
    if (i + 2 >= s.size() || hex_value(s[i + 1]) < 0 || hex_value(s[i + 2]) < 0) return std::nullopt;
  return percent_decode(s, plus_is_space);
}

QueryParams::QueryParams(std::string_view raw) {
  while (!raw.empty()) {
    // Splitting precedes decoding, so an encoded "%26" or "%3D" stays inside its name or value.
    size_t amp = raw.find('&');
    std::string_view part = raw.substr(0, amp);
    raw = amp == std::string_view::npos ? std::string_view() : raw.substr(amp + 1);
    if (part.empty()) continue;
    // Only the first '=' separates: "a=b=c" gives "a" and "b=c", while a bare "a" gets an empty
    // value.
    size_t eq = part.find('=');
    std::string_view k = part.substr(0, eq);
    std::string_view v = eq == std::string_view::npos ? std::string_view() : part.substr(eq + 1);
    auto name = percent_decode_strict(k, true), value = percent_decode_strict(v, true);
    if (!name || !value) {
      // The bad pair is dropped but parsing goes on, so items still holds the well-formed ones.
      malformed = true;
      continue;
    }
    items.emplace_back(std::move(*name), std::move(*value));
  }
}

const std::string* QueryParams::get(std::string_view name) const {
  for (const auto& [k, v] : items)
    if (k == name) return &v;
  return nullptr;
}

bool QueryParams::flag(std::string_view name, bool def) const {
  const std::string* v = get(name);
  if (!v) return def;
  // An empty value counts as true, so "?x" and "?x=" both switch the flag on.
  if (*v == "true" || *v == "1" || *v == "yes" || v->empty()) return true;
  if (*v == "false" || *v == "0" || *v == "no") return false;
  return def;
}

// The views refer to string literals and therefore never dangle.
std::string_view reason_phrase(int status) {
  switch (status) {
    case 100: return "Continue";
    case 200: return "OK";
    case 201: return "Created";
    case 202: return "Accepted";
    case 204: return "No Content";
    case 304: return "Not Modified";
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 409: return "Conflict";
    case 411: return "Length Required";
    case 412: return "Precondition Failed";
    case 413: return "Payload Too Large";
    case 431: return "Request Header Fields Too Large";
    case 500: return "Internal Server Error";
    case 501: return "Not Implemented";
    case 503: return "Service Unavailable";
    default: return "Unknown";
  }
}

}  // namespace graphdb::server
