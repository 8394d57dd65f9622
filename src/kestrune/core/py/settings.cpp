#include "kestrune/core/py/settings.hpp"

namespace kestrune::py {

nb::object settings() {
  return nb::module_::import_("kestrune.config").attr("settings");
}

nb::object setting(const char* name) { return settings().attr(name); }

nb::object setting_or(const char* name, nb::handle fallback) {
  nb::object s = settings();
  if (PyObject_HasAttrString(s.ptr(), name)) return s.attr(name);
  return nb::borrow(fallback);
}

}  // namespace kestrune::py
