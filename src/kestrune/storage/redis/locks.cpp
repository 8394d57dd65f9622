// RedisCache: lock primitives with fencing tokens.
//
// A lock is the key "lock:" + name holding its owner id, with a lifetime.
// Acquisitions with a token bump the counter "lock_token:" + name in the same
// server-side script that creates the lock key, so a token is minted exactly
// when a lock is granted and the tokens of one name only grow. Not granted,
// not renewed, not found are results (None or False), never errors.
#include <nanobind/stl/string.h>
#include <sys/random.h>

#include <cerrno>
#include <system_error>

#include "kestrune/core/py/settings.hpp"
#include "kestrune/storage/redis/cache.hpp"
#include "kestrune/storage/redis/keys.hpp"
#include "kestrune/storage/redis/scripts.hpp"

namespace kestrune::redis {
namespace {

std::string lock_key(std::string_view name) { return std::string(kLockPrefix) + std::string(name); }
std::string token_key(std::string_view name) { return std::string(kTokenPrefix) + std::string(name); }

// The canonical text of a new random UUID, version 4 (RFC 4122): 122 bits
// from the kernel's random source, as os.urandom gives uuid.uuid4().
std::string new_uuid4() {
  unsigned char b[16];
  size_t got = 0;
  while (got < sizeof b) {
    ssize_t n = ::getrandom(b + got, sizeof b - got, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      throw std::system_error(errno, std::generic_category(), "getrandom");
    }
    got += static_cast<size_t>(n);
  }
  b[6] = static_cast<unsigned char>((b[6] & 0x0F) | 0x40);  // version 4
  b[8] = static_cast<unsigned char>((b[8] & 0x3F) | 0x80);  // RFC 4122 variant
  static const char digits[] = "0123456789abcdef";
  std::string out;
  out.reserve(36);
  for (int i = 0; i < 16; ++i) {
    if (i == 4 || i == 6 || i == 8 || i == 10) out.push_back('-');
    out.push_back(digits[b[i] >> 4]);
    out.push_back(digits[b[i] & 15]);
  }
  return out;
}

// The given owner id, or the text of a new random UUID (version 4).
nb::object owner_or_new(const nb::object& owner_id) {
  if (!owner_id.is_none() && nb::bool_(owner_id)) return owner_id;
  std::string id = new_uuid4();
  return nb::str(id.data(), id.size());
}

// The given lifetime when it is truthy (not None, not 0), else settings.lock_ttl.
nb::object lifetime_or_default(const nb::object& ttl_seconds) {
  if (!ttl_seconds.is_none() && nb::bool_(ttl_seconds)) return ttl_seconds;
  return py::setting("lock_ttl");
}

int64_t as_int(nb::handle reply) { return nb::cast<int64_t>(nb::int_(reply)); }

}  // namespace

aio::Task<nb::object> RedisCache::acquire_lock(Self self, std::string lock_name, nb::object ttl_seconds,
                                               nb::object owner_id) {
  nb::object client = checked_client(self);
  nb::object owner = owner_or_new(owner_id);
  nb::object ttl = lifetime_or_default(ttl_seconds);
  std::vector<std::string> args{"SET", lock_key(lock_name), encode_arg(owner), "NX", "EX", encode_arg(ttl)};
  nb::object reply = co_await as_client(client).command(std::move(args));
  if (reply.is_none() || !nb::bool_(reply)) co_return nb::none();
  co_return owner;
}

aio::Task<nb::object> RedisCache::acquire_lock_with_token(Self self, std::string lock_name,
                                                          nb::object ttl_seconds, nb::object owner_id) {
  nb::object client = checked_client(self);
  nb::object owner = owner_or_new(owner_id);
  nb::object ttl = lifetime_or_default(ttl_seconds);
  std::vector<std::string> args{"EVAL", ACQUIRE_WITH_TOKEN_SCRIPT, "2", lock_key(lock_name), token_key(lock_name),
       encode_arg(owner), encode_arg(ttl)};
  nb::object reply = co_await as_client(client).command(std::move(args));
  if (!(nb::isinstance<nb::list>(reply) || nb::isinstance<nb::tuple>(reply)) || nb::len(reply) < 2) {
    co_return nb::none();
  }
  if (as_int(reply[0]) != 1) co_return nb::none();
  co_return nb::make_tuple(owner, nb::int_(reply[1]));
}

aio::Task<bool> RedisCache::extend_lock(Self self, std::string lock_name, std::string owner_id,
                                        nb::object ttl_seconds) {
  nb::object client = checked_client(self);
  nb::object ttl = lifetime_or_default(ttl_seconds);
  std::vector<std::string> args{"EVAL", EXTEND_IF_OWNER_SCRIPT, "1", lock_key(lock_name), std::move(owner_id), encode_arg(ttl)};
  nb::object reply = co_await as_client(client).command(std::move(args));
  co_return nb::bool_(reply);
}

aio::Task<bool> RedisCache::release_lock(Self self, std::string lock_name, std::string owner_id) {
  nb::object client = checked_client(self);
  std::vector<std::string> args{"EVAL", RELEASE_IF_OWNER_SCRIPT, "1", lock_key(lock_name), std::move(owner_id)};
  nb::object reply = co_await as_client(client).command(std::move(args));
  co_return as_int(reply) > 0;
}

aio::Task<bool> RedisCache::force_release_lock(Self self, std::string lock_name) {
  nb::object client = checked_client(self);
  std::vector<std::string> args{"DEL", lock_key(lock_name)};
  nb::object reply = co_await as_client(client).command(std::move(args));
  co_return as_int(reply) > 0;
}

aio::Task<bool> RedisCache::is_locked(Self self, std::string lock_name) {
  nb::object client = checked_client(self);
  std::vector<std::string> args{"EXISTS", lock_key(lock_name)};
  nb::object reply = co_await as_client(client).command(std::move(args));
  co_return as_int(reply) > 0;
}

aio::Task<bool> RedisCache::is_lock_owner(Self self, std::string lock_name, nb::object owner_id) {
  nb::object client = checked_client(self);
  std::vector<std::string> args{"GET", lock_key(lock_name)};
  nb::object reply = co_await as_client(client).command(std::move(args));
  co_return reply.equal(owner_id);
}

aio::Task<nb::object> RedisCache::get_lock_info(Self self, nb::object lock_name) {
  nb::object client = checked_client(self);
  std::string key = lock_key(encode_arg(lock_name));
  std::vector<std::string> args{"TTL", key};
  nb::object ttl = co_await as_client(client).command(std::move(args));
  if (as_int(ttl) < 0) co_return nb::none();
  std::vector<std::string> get_args{"GET", key};
  nb::object owner = co_await as_client(client).command(std::move(get_args));
  nb::dict info;
  info["name"] = lock_name;
  info["ttl_remaining"] = ttl;
  info["owner"] = owner;
  co_return info;
}

aio::Task<nb::object> RedisCache::list_locks(Self self, std::string pattern) {
  nb::object client = checked_client(self);
  std::vector<std::string> keys = co_await scan_all(client, std::move(pattern));
  nb::list out;
  for (const std::string& key : keys) {
    std::string name = key.starts_with(kLockPrefix) ? key.substr(kLockPrefix.size()) : key;
    nb::object info = co_await get_lock_info(self, nb::str(name.data(), name.size()));
    if (!info.is_none()) out.append(info);
  }
  co_return out;
}

}  // namespace kestrune::redis
