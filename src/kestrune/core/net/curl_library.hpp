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
  CURL* (*easy_init)();
  CURLcode (*easy_setopt)(CURL*, CURLoption, ...);
  CURLcode (*easy_perform)(CURL*);
  CURLcode (*easy_getinfo)(CURL*, CURLINFO, ...);
  void (*easy_reset)(CURL*);
  void (*easy_cleanup)(CURL*);
  const char* (*easy_strerror)(CURLcode);
  curl_slist* (*slist_append)(curl_slist*, const char*);
  void (*slist_free_all)(curl_slist*);
  time_t (*getdate)(const char*, const time_t*);
};

// The library, loaded and globally initialised on the first call (thread-safe).
// Throws std::runtime_error when it cannot be loaded; the next call tries again.
KESTRUNE_API const Curl& curl();

}  // namespace kestrune::net
