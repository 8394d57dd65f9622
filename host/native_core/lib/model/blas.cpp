#include "lib/model/blas.hpp"

#include <dlfcn.h>

#include <stdexcept>
#include <string>

namespace kcore::model {
namespace {

template <typename F>
void bind(void* lib, const char* name, F& fn) {
  fn = reinterpret_cast<F>(dlsym(lib, name));
  if (!fn) throw std::runtime_error(std::string("the BLAS library " KC_BLAS_LIBRARY " has no ") + name);
}

Blas load() {
  // Its own symbols stay out of the global scope, as when it is linked.
  void* lib = dlopen(KC_BLAS_LIBRARY, RTLD_NOW | RTLD_LOCAL);
  if (!lib) {
    const char* why = dlerror();
    throw std::runtime_error(std::string("cannot load the BLAS library " KC_BLAS_LIBRARY ": ") + (why ? why : "?"));
  }
  Blas b{};
  bind(lib, "cblas_sgemm", b.sgemm);
  bind(lib, "openblas_get_num_threads", b.get_num_threads);
  bind(lib, "openblas_set_num_threads", b.set_num_threads);
  return b;  // the library stays loaded for the process's life
}

}  // namespace

const Blas& blas() {
  static const Blas loaded = load();  // a failed load throws, and is tried again next time
  return loaded;
}

}  // namespace kcore::model
