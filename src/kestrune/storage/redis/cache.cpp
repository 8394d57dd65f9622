// RedisCache: connection, the JSON value cache and key-pattern maintenance.
#include "kestrune/storage/redis/cache.hpp"

#include <nanobind/stl/string.h>
#include <nanobind/stl/unique_ptr.h>

#include <memory>

#include "kestrune/core/py/settings.hpp"
#include "kestrune/storage/redis/json_codec.hpp"
#include "kestrune/storage/redis/keys.hpp"

namespace kestrune::redis {
namespace {

// One SCAN step with MATCH: moves `cursor` on and returns the page of keys.
aio::Task<nb::object> scan_page(nb::object client, std::string& cursor, const std::string& pattern) {
  // The references stay valid across the await because the caller's coroutine, which owns both
  // strings, is suspended until this step ends. The reply is a pair: the next cursor, written back
  // into the caller's string, and the list of keys.
  std::vector<std::string> args{"SCAN", cursor, "MATCH", pattern};
  nb::object reply = co_await as_client(client).command(std::move(args));
  nb::list page = nb::cast<nb::list>(reply);
  cursor = nb::cast<std::string>(page[0]);
  co_return nb::object(page[1]);
}

}  // namespace

// The reference points into the Python object, so the caller must hold that object for as long as
// it uses the result, awaits included.
Client& as_client(nb::handle client) { return nb::cast<Client&>(client); }

RedisCache::RedisCache() : ttl_(py::setting("cache_ttl")) {}

nb::object RedisCache::client() const {
  // There are two empty states: the null handle, which drop_client() also leaves behind, and
  // Python's None.
  if (!client_.is_valid() || client_.is_none()) {
    throw std::runtime_error("Redis not connected. Call connect() first.");
  }
  return client_;
}

nb::object RedisCache::checked_client(const Self& self) {
  return nb::cast<RedisCache&>(self).client();
}

aio::Task<void> RedisCache::connect(Self self) {
  RedisCache& cache = nb::cast<RedisCache&>(self);
  std::string url = nb::cast<std::string>(nb::str(py::setting("redis_url")));
  // The new client is built before anything is replaced, so a URL that it rejects leaves the old
  // client in place. A failing PING comes later, when the new client is already installed.
  nb::object fresh = nb::cast(std::make_unique<Client>(url));
  nb::object previous = cache.client_;
  cache.client_ = fresh;
  // The client it replaces is closed, so that its connections do not linger
  // for the life of the process. Best effort: a failure there is no reason
  // to refuse the new connection.
  if (previous.is_valid() && !previous.is_none()) {
    try {
      as_client(previous).close();
    } catch (...) {
      PyErr_Clear();
    }
  }
  std::vector<std::string> args{"PING"};
  co_await as_client(fresh).command(std::move(args));
}

aio::Task<void> RedisCache::close(Self self) {
  RedisCache& cache = nb::cast<RedisCache&>(self);
  // The client object stays in client_, so client() keeps returning it and a later command
  // connects again.
  if (cache.client_.is_valid() && !cache.client_.is_none()) as_client(cache.client_).close();
  co_return;
}

aio::Task<nb::object> RedisCache::get_text(Self self, std::string key) {
  // The local reference keeps this client alive if connect() replaces client_ during the await.
  nb::object client = checked_client(self);
  std::vector<std::string> args{"GET", std::move(key)};
  nb::object reply = co_await as_client(client).command(std::move(args));
  // An empty string counts as absent, so get() never hands empty text to the JSON parser.
  co_return reply.is_none() || nb::len(reply) == 0 ? nb::none() : reply;
}

aio::Task<nb::object> RedisCache::get(Self self, std::string key) {
  nb::object text = co_await get_text(self, std::move(key));
  co_return text.is_none() ? text : json_loads(text);
}

aio::Task<void> RedisCache::set(Self self, std::string key, nb::object value, nb::object ttl) {
  nb::object client = checked_client(self);
  std::string text = json_dumps_text(value);
  // A falsy ttl, None or 0, selects the default from the settings. With ttl 30 the command is SET
  // key text EX 30; if the default applies and is None, EX is left out and the key does not
  // expire.
  nb::object lifetime = nb::bool_(ttl) ? ttl : nb::cast<RedisCache&>(self).ttl_;
  std::vector<std::string> args{"SET", std::move(key), std::move(text)};
  if (!lifetime.is_none()) {
    args.push_back("EX");
    args.push_back(encode_arg(lifetime));
  }
  co_await as_client(client).command(std::move(args));
}

aio::Task<void> RedisCache::remove(Self self, std::string key) {
  nb::object client = checked_client(self);
  std::vector<std::string> args{"DEL", std::move(key)};
  co_await as_client(client).command(std::move(args));
}

aio::Task<std::vector<std::string>> RedisCache::scan_all(nb::object client, std::string pattern) {
  std::vector<std::string> keys;
  std::string cursor = "0";
  // "0" both starts and ends a scan, so the test comes after the step. Cursors "0", "17", "0" mean
  // two requests. An empty page does not end the loop, since only the cursor tells when the scan
  // is complete.
  do {
    nb::object page = co_await scan_page(client, cursor, pattern);
    for (nb::handle key : nb::cast<nb::list>(page)) keys.push_back(encode_arg(key));
  } while (cursor != "0");
  co_return keys;
}

aio::Task<int64_t> RedisCache::delete_pattern(Self self, std::string pattern) {
  nb::object client = checked_client(self);
  std::vector<std::string> keys = co_await scan_all(client, std::move(pattern));
  // DEL without a key is an error on the server, so an empty match returns early.
  if (keys.empty()) co_return 0;
  // The key list itself becomes the command. A key that the scan reported twice does no harm: DEL
  // counts only the keys it really removes.
  keys.insert(keys.begin(), "DEL");
  nb::object deleted = co_await as_client(client).command(std::move(keys));
  co_return nb::cast<int64_t>(nb::int_(deleted));
}

aio::Task<int64_t> RedisCache::count_pattern(Self self, std::string pattern) {
  // Counts page by page: unlike delete_pattern, no key is kept.
  nb::object client = checked_client(self);
  int64_t count = 0;
  std::string cursor = "0";
  do {
    nb::object page = co_await scan_page(client, cursor, pattern);
    // SCAN may report a key more than once, and each report is counted here.
    count += static_cast<int64_t>(nb::len(page));
  } while (cursor != "0");
  co_return count;
}

aio::Task<void> RedisCache::invalidate_file(Self self, std::string file_path) {
  std::string escaped = escape_match_pattern(file_path);
  // The stars are added after escaping, so they stay wildcards around the path. The second pattern
  // adds none, as it aims at the single key made of "file:" and the path.
  co_await delete_pattern(self, "*:" + escaped + ":*");
  co_await delete_pattern(self, "file:" + escaped);
}

aio::Task<nb::object> RedisCache::clear_all_runtime_state(Self self) {
  nb::dict report;
  int64_t total = 0;
  for (std::string_view pattern : kWipePatterns) {
    // The patterns run one after another, so a key deleted for one is gone before the next scan
    // and enters the total once, unless it is written again in between.
    int64_t count = co_await delete_pattern(self, std::string(pattern));
    // The size is passed along because a string_view need not end in a null character.
    report[nb::str(pattern.data(), pattern.size())] = count;
    total += count;
  }
  report["total_deleted"] = total;
  co_return report;
}

}  // namespace kestrune::redis
