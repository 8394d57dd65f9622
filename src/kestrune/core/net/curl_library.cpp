#include "kestrune/core/net/curl_library.hpp"

#include <dlfcn.h>

#include <stdexcept>
#include <string>

namespace kestrune::net {
namespace {

template <typename F>
void bind(void* lib, const char* name, F& fn) {
  fn = reinterpret_cast<F>(dlsym(lib, name));
  if (!fn) throw std::runtime_error(std::string("the HTTP library " KESTRUNE_CURL_LIBRARY " has no ") + name);
}

Curl load() {
  // Its symbols stay out of the global scope, as when it is linked.
  void* lib = dlopen(KESTRUNE_CURL_LIBRARY, RTLD_NOW | RTLD_LOCAL);
  if (!lib) {
    const char* why = dlerror();
    throw std::runtime_error(std::string("cannot load the HTTP library " KESTRUNE_CURL_LIBRARY ": ") +
                             (why ? why : "?"));
  }
  Curl c{};
  bind(lib, "curl_easy_init", c.easy_init);
  bind(lib, "curl_easy_setopt", c.easy_setopt);
  bind(lib, "curl_easy_perform", c.easy_perform);
  bind(lib, "curl_easy_getinfo", c.easy_getinfo);
  bind(lib, "curl_easy_reset", c.easy_reset);
  bind(lib, "curl_easy_cleanup", c.easy_cleanup);
  bind(lib, "curl_easy_strerror", c.easy_strerror);
  bind(lib, "curl_slist_append", c.slist_append);
  bind(lib, "curl_slist_free_all", c.slist_free_all);
  bind(lib, "curl_getdate", c.getdate);
  CURLcode (*global_init)(long) = nullptr;
  bind(lib, "curl_global_init", global_init);
  // Before any handle exists, once: the magic static below runs this once.
  if (CURLcode rc = global_init(CURL_GLOBAL_DEFAULT); rc != CURLE_OK)
    throw std::runtime_error("the HTTP library " KESTRUNE_CURL_LIBRARY " failed to initialise (code " +
                             std::to_string(int(rc)) + ")");
  return c;  // the library stays loaded for the process's life
}

}  // namespace

const Curl& curl() {
  static const Curl loaded = load();  // a failed load throws, and is tried again next time
  return loaded;
}

}  // namespace kestrune::net
