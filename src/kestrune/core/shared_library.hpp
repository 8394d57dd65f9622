// A system library loaded at run time, at its first use, instead of with the
// module that needs it (net/curl_library.hpp, the local model's BLAS).
#pragma once

#include <dlfcn.h>

#include <stdexcept>
#include <string>

namespace kestrune {

class SharedLibrary {
 public:
  // Loads `soname` with its symbols kept out of the global scope, as when it
  // is linked; it stays loaded for the process's life. `kind` names it in
  // errors ("the HTTP library libcurl.so.4 has no ..."). Throws
  // std::runtime_error when it cannot be loaded.
  SharedLibrary(const char* kind, const char* soname)
      : label_(std::string("the ") + kind + " library " + soname), handle_(dlopen(soname, RTLD_NOW | RTLD_LOCAL)) {
    if (!handle_) {
      const char* why = dlerror();
      throw std::runtime_error("cannot load " + label_ + ": " + (why ? why : "?"));
    }
  }

  // Points `fn` at the library's function `name`; throws when it has none.
  template <typename F>
  void bind(const char* name, F& fn) const {
    fn = reinterpret_cast<F>(dlsym(handle_, name));
    if (!fn) throw std::runtime_error(label_ + " has no " + name);
  }

  const std::string& label() const { return label_; }

 private:
  std::string label_;
  void* handle_;
};

}  // namespace kestrune
