// The server-side scripts of the lock primitives, sent whole with every EVAL.
// Each runs atomically on the server.
#pragma once

namespace kestrune::redis {

// KEYS: lock key, counter key. ARGV: owner id, lifetime (s). A token is
// minted exactly when the lock key is created: {1, token} or {0, 0}.
inline constexpr const char* ACQUIRE_WITH_TOKEN_SCRIPT =
    "\nif redis.call('set', KEYS[1], ARGV[1], 'NX', 'EX', tonumber(ARGV[2])) then\n"
    "    local token = redis.call('incr', KEYS[2])\n"
    "    return {1, token}\n"
    "end\n"
    "return {0, 0}\n";

// KEYS: lock key. ARGV: owner id, lifetime (s). 1 when renewed, else 0.
inline constexpr const char* EXTEND_IF_OWNER_SCRIPT =
    "\nif redis.call('get', KEYS[1]) == ARGV[1] then\n"
    "    return redis.call('expire', KEYS[1], tonumber(ARGV[2]))\n"
    "end\n"
    "return 0\n";

// KEYS: lock key. ARGV: owner id. 1 when deleted, else 0.
inline constexpr const char* RELEASE_IF_OWNER_SCRIPT =
    "\nif redis.call('get', KEYS[1]) == ARGV[1] then\n"
    "    return redis.call('del', KEYS[1])\n"
    "end\n"
    "return 0\n";

// KEYS: lock key, counter key. ARGV: owner id, floor. For the lock's owner
// only: the counter is raised to the floor when below it, then a new token
// is minted; 0 when the lock is not this owner's.
inline constexpr const char* RAISE_TOKEN_IF_OWNER_SCRIPT =
    "\nif redis.call('get', KEYS[1]) ~= ARGV[1] then\n"
    "    return 0\n"
    "end\n"
    "local floor = tonumber(ARGV[2])\n"
    "if tonumber(redis.call('get', KEYS[2]) or '0') < floor then\n"
    "    redis.call('set', KEYS[2], floor)\n"
    "end\n"
    "return redis.call('incr', KEYS[2])\n";

}  // namespace kestrune::redis
