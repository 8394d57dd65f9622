#include "kestrune/core/net/curl_library.hpp"

#include <string>

#include "kestrune/core/shared_library.hpp"

namespace kestrune::net {
namespace {

Curl load() {
  const SharedLibrary lib("HTTP", KESTRUNE_CURL_LIBRARY);
  Curl c{};
  lib.bind("curl_easy_init", c.easy_init);
  lib.bind("curl_easy_setopt", c.easy_setopt);
  lib.bind("curl_easy_perform", c.easy_perform);
  lib.bind("curl_easy_getinfo", c.easy_getinfo);
  lib.bind("curl_easy_reset", c.easy_reset);
  lib.bind("curl_easy_cleanup", c.easy_cleanup);
  lib.bind("curl_easy_strerror", c.easy_strerror);
  lib.bind("curl_slist_append", c.slist_append);
  lib.bind("curl_slist_free_all", c.slist_free_all);
  lib.bind("curl_getdate", c.getdate);
  decltype(&curl_global_init) global_init = nullptr;
  lib.bind("curl_global_init", global_init);
  // Before any handle exists, and once: curl() runs this once.
  if (CURLcode rc = global_init(CURL_GLOBAL_DEFAULT); rc != CURLE_OK)
    throw std::runtime_error(lib.label() + " failed to initialise (code " + std::to_string(int(rc)) + ")");
  return c;
}

}  // namespace

const Curl& curl() {
  static const Curl loaded = load();  // a failed load throws, and is tried again next time
  return loaded;
}

}  // namespace kestrune::net
