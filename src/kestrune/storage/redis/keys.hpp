// The key space: key families, the search-cache key and Redis match
// patterns. Pure text handling.
#pragma once

#include <array>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "kestrune/core/api.hpp"

namespace kestrune::redis {

inline constexpr std::string_view kLockPrefix = "lock:";
inline constexpr std::string_view kTokenPrefix = "lock_token:";
inline constexpr std::string_view kSearchPrefix = "search:";
inline constexpr std::string_view kIndexLockPrefix = "index:";
inline constexpr std::string_view kDefaultLockPattern = "lock:index:*";

// The runtime-state wipe removes these families, in this order.
inline constexpr std::array<std::string_view, 8> kWipePatterns = {
    "search:*",     "kestrune:search:*",     "lock:*",       "kestrune:lock:*",
    "index_lock:*", "kestrune:index_lock:*", "lock_token:*", "kestrune:lock_token:*",
};

// Percent-encodes ':', '=' and '%' so that a name or value can never be read
// as a separator of the search key.
KESTRUNE_API std::string escape_key_part(std::string_view text);

// "search:" type ":" query ":" name=value pairs sorted by name and joined by
// ":". Every part is escaped with escape_key_part, so two different searches
// never share a key. `params` holds names and the values' text forms.
KESTRUNE_API std::string make_search_key(std::string_view search_type, std::string_view query,
                                         std::vector<std::pair<std::string, std::string>> params);

// The invalidation marker for one repository: "repo=" and the escaped text.
KESTRUNE_API std::string repo_marker(std::string_view repo_text);

// Whether the first occurrence of `marker` in `key` ends the key or is
// followed by ':'.
KESTRUNE_API bool marker_matches(std::string_view key, std::string_view marker);

// Escapes the match-pattern characters * ? [ ] and \ so that `text` matches
// only itself.
KESTRUNE_API std::string escape_match_pattern(std::string_view text);

}  // namespace kestrune::redis
