// RedisCache: the search-result cache.
#include <nanobind/stl/string.h>

#include "kestrune/storage/redis/cache.hpp"
#include "kestrune/storage/redis/json_codec.hpp"
#include "kestrune/storage/redis/keys.hpp"

namespace kestrune::redis {
namespace {

// The text form of a value is Python's str(): 10, 0.25, True, None, ['a', 'b'].
std::string text_form(nb::handle value) { return encode_arg(nb::str(value)); }

}  // namespace

// Each part goes through str() before the key is built, so values with the same text, such as 10
// and '10', count as the same parameter.
std::string RedisCache::make_search_key(nb::handle query, nb::handle search_type, nb::dict params) {
  std::vector<std::pair<std::string, std::string>> pairs;
  pairs.reserve(params.size());
  for (auto [name, value] : params) pairs.emplace_back(text_form(name), text_form(value));
  return redis::make_search_key(text_form(search_type), text_form(query), std::move(pairs));
}

aio::Task<nb::object> RedisCache::get_search_results(Self self, nb::object query,
                                                     nb::object search_type, nb::dict params) {
  nb::object text = co_await get_text(self, make_search_key(query, search_type, params));
  // None from get_text is returned as it is and does not reach the JSON decoder.
  co_return text.is_none() ? text : json_loads(text);
}

aio::Task<void> RedisCache::cache_search_results(Self self, nb::object query, nb::object search_type,
                                                 nb::object results, nb::dict params) {
  std::string key = make_search_key(query, search_type, params);
  co_await set(self, std::move(key), results, nb::none());
}

aio::Task<int64_t> RedisCache::invalidate_search_cache(Self self, nb::object repo) {
  if (repo.is_none()) co_return co_await delete_pattern(self, "search:*");
  nb::object client = checked_client(self);
  std::string marker = repo_marker(text_form(repo));
  // The repo name stays out of the glob and keys are filtered here by marker, so a * in a name
  // does not widen the pattern.
  std::vector<std::string> keys = co_await scan_all(client, "search:*");
  // The command name takes the first slot, so a size of 1 below means that no key matched; Redis
  // rejects DEL without keys.
  std::vector<std::string> doomed{"DEL"};
  for (auto& key : keys) {
    if (marker_matches(key, marker)) doomed.push_back(std::move(key));
  }
  if (doomed.size() == 1) co_return 0;
  nb::object deleted = co_await as_client(client).command(std::move(doomed));
  // DEL reports the keys it removed, which can be fewer than were listed if some expired in
  // between.
  co_return nb::cast<int64_t>(nb::int_(deleted));
}

}  // namespace kestrune::redis
