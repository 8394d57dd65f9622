// RedisCache: the module's one Redis client holder, with the JSON value
// cache, key-pattern maintenance, the search-result cache and the lock
// primitives that mint fencing tokens.
//
// Coroutine members are static and take the Python object as `self`, so a
// running coroutine keeps its instance (and, through locals, the client it
// started with) alive. Nothing here catches, logs or retries a failure.
#pragma once

#include <nanobind/nanobind.h>

#include <cstdint>
#include <string>
#include <vector>

#include "kestrune/core/aio/task.hpp"
#include "kestrune/core/api.hpp"
#include "kestrune/storage/redis/client.hpp"

namespace kestrune::redis {

namespace nb = nanobind;

class KESTRUNE_API RedisCache {
 public:
  // Reads settings.cache_ttl, as it is.
  RedisCache();

  // `client` property: the held client object; RuntimeError when none.
  nb::object client() const;
  nb::object raw_client() const { return client_; }
  nb::object default_ttl() const { return ttl_; }
  // Garbage collection breaking a cycle: forgets the client.
  void drop_client() { client_ = nb::object(); }

  using Self = nb::object;

  // Connection and the JSON cache.
  static aio::Task<void> connect(Self self);
  static aio::Task<void> close(Self self);
  static aio::Task<nb::object> get(Self self, std::string key);
  // The JSON text under `key` as stored, unread: None when absent or empty.
  static aio::Task<nb::object> get_text(Self self, std::string key);
  static aio::Task<void> set(Self self, std::string key, nb::object value, nb::object ttl);
  static aio::Task<void> remove(Self self, std::string key);
  static aio::Task<int64_t> delete_pattern(Self self, std::string pattern);
  static aio::Task<int64_t> count_pattern(Self self, std::string pattern);
  static aio::Task<void> invalidate_file(Self self, std::string file_path);
  static aio::Task<nb::object> clear_all_runtime_state(Self self);

  // The search-result cache.
  static std::string make_search_key(nb::handle query, nb::handle search_type, nb::dict params);
  static aio::Task<nb::object> get_search_results(Self self, nb::object query,
                                                  nb::object search_type, nb::dict params);
  static aio::Task<void> cache_search_results(Self self, nb::object query, nb::object search_type,
                                              nb::object results, nb::dict params);
  static aio::Task<int64_t> invalidate_search_cache(Self self, nb::object repo);

  // Lock primitives.
  static aio::Task<nb::object> acquire_lock(Self self, std::string lock_name, nb::object ttl_seconds,
                                            nb::object owner_id);
  static aio::Task<nb::object> acquire_lock_with_token(Self self, std::string lock_name,
                                                       nb::object ttl_seconds, nb::object owner_id);
  static aio::Task<bool> extend_lock(Self self, std::string lock_name, std::string owner_id,
                                     nb::object ttl_seconds);
  static aio::Task<bool> release_lock(Self self, std::string lock_name, std::string owner_id);
  static aio::Task<bool> force_release_lock(Self self, std::string lock_name);
  static aio::Task<bool> is_locked(Self self, std::string lock_name);
  static aio::Task<bool> is_lock_owner(Self self, std::string lock_name, nb::object owner_id);
  static aio::Task<nb::object> get_lock_info(Self self, nb::object lock_name);
  static aio::Task<nb::object> list_locks(Self self, std::string pattern);

 private:
  // The client, checked, as a strong reference for the caller to keep.
  static nb::object checked_client(const Self& self);
  // SCAN with MATCH over the whole key space; the keys in scan order.
  static aio::Task<std::vector<std::string>> scan_all(nb::object client, std::string pattern);

  nb::object client_;  // none until connect
  nb::object ttl_;
};

// The client object a RedisCache hands out.
KESTRUNE_API Client& as_client(nb::handle client);

}  // namespace kestrune::redis
