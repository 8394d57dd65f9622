/*
 * Builds and matches the text of Redis keys. make_search_key and repo_marker escape through the
 * same function, so a marker can be found inside a search key by plain text search with
 * marker_matches.
 */
#include "kestrune/storage/redis/keys.hpp"

#include <algorithm>

namespace kestrune::redis {

std::string escape_key_part(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    switch (c) {
      // Escaping '%' too keeps results distinct: ":" gives "%3A", while a literal "%3A" gives
      // "%253A".
      case '%': out += "%25"; break;
      case ':': out += "%3A"; break;
      case '=': out += "%3D"; break;
      default: out.push_back(c);
    }
  }
  return out;
}

// Type "code", query "a:b", repo "x" and limit "5" give "search:code:a%3Ab:limit=5:repo=x".
// Without params the key ends in ':'.
std::string make_search_key(std::string_view search_type, std::string_view query,
                            std::vector<std::pair<std::string, std::string>> params) {
  // Names are unique (they are keyword names), so sorting never compares
  // values. Byte order of UTF-8 equals code point order.
  std::sort(params.begin(), params.end(),
            [](const auto& a, const auto& b) { return a.first < b.first; });
  std::string key(kSearchPrefix);
  key += escape_key_part(search_type);
  key += ':';
  key += escape_key_part(query);
  key += ':';
  for (size_t i = 0; i < params.size(); ++i) {
    if (i > 0) key += ':';
    key += escape_key_part(params[i].first);
    key += '=';
    key += escape_key_part(params[i].second);
  }
  return key;
}

std::string repo_marker(std::string_view repo_text) {
  return "repo=" + escape_key_part(repo_text);
}

bool marker_matches(std::string_view key, std::string_view marker) {
  size_t at = key.find(marker);
  if (at == std::string_view::npos) return false;
  // The end check stops "repo=app" from matching a key that holds "repo=app2".
  size_t end = at + marker.size();
  return end == key.size() || key[end] == ':';
}

std::string escape_match_pattern(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    if (c == '*' || c == '?' || c == '[' || c == ']' || c == '\\') out.push_back('\\');
    out.push_back(c);
  }
  return out;
}

}  // namespace kestrune::redis
