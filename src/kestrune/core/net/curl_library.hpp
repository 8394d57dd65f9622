// libcurl, loaded at its first use instead of with the modules.
//
// The library and the thirty-odd libraries it needs (TLS, Kerberos, LDAP,
// IDN, compression) take several milliseconds to map and relocate: a
// twentieth of a short `kestrune` command, which loads it on another thread
// while it imports (load_curl), and nothing at all for the commands that make
// no request. Its headers are used at build time; its soname, read from the
// library at configure time, is what is loaded.
#pragma once

#include <curl/curl.h>

#include "kestrune/core/api.hpp"

namespace kestrune::net {

// The functions of libcurl that the project calls, named after them.
struct Curl {
  decltype(&curl_easy_init) easy_init;
  decltype(&curl_easy_setopt) easy_setopt;
  decltype(&curl_easy_perform) easy_perform;
  decltype(&curl_easy_getinfo) easy_getinfo;
  decltype(&curl_easy_reset) easy_reset;
  decltype(&curl_easy_cleanup) easy_cleanup;
  decltype(&curl_easy_strerror) easy_strerror;
  decltype(&curl_slist_append) slist_append;
  decltype(&curl_slist_free_all) slist_free_all;
  decltype(&curl_getdate) getdate;
};

// The library, loaded and globally initialised on the first call (thread-safe).
// Throws std::runtime_error when it cannot be loaded; the next call tries again.
KESTRUNE_API const Curl& curl();

}  // namespace kestrune::net
