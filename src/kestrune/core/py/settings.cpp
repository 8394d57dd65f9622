#include "kestrune/core/py/settings.hpp"

namespace kestrune::py {

nb::object settings() {
  // Read on every setting access, so the module comes from sys.modules
  // (where the host's import put it) rather than through the import system;
  // a module not imported yet is imported as before.
  static nb::handle name = PyUnicode_InternFromString("kestrune.config");  // kept for the process
  PyObject* config = PyImport_GetModule(name.ptr());
  if (!config) {
    if (PyErr_Occurred()) throw nb::python_error();
    return nb::module_::import_("kestrune.config").attr("settings");
  }
  static nb::handle settings_name = PyUnicode_InternFromString("settings");
  nb::object module = nb::steal(config);
  // A module's attribute is the entry of its dict.
  if (PyModule_CheckExact(config))
    if (PyObject* value = PyDict_GetItemWithError(PyModule_GetDict(config), settings_name.ptr()))
      return nb::borrow(value);
  if (PyErr_Occurred()) throw nb::python_error();
  return module.attr(settings_name);
}

nb::object setting(const char* name) { return settings().attr(name); }

nb::object setting_or(const char* name, nb::handle fallback) {
  nb::object s = settings();
  if (PyObject_HasAttrString(s.ptr(), name)) return s.attr(name);
  return nb::borrow(fallback);
}

}  // namespace kestrune::py
