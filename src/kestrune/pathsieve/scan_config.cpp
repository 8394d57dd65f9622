#include "kestrune/pathsieve/scan_config.hpp"

namespace kestrune::pathsieve {
namespace {

nb::object as_list(nb::handle iterable) {
  PyObject* l = PySequence_List(iterable.ptr());
  if (!l) throw nb::python_error();
  return nb::steal(l);
}

bool truth(nb::handle v) {
  int r = PyObject_IsTrue(v.ptr());
  if (r < 0) throw nb::python_error();
  return r != 0;
}

}  // namespace

nb::dict build_scan_config(nb::handle settings, nb::handle repo_path) {
  if (truth(settings.attr("builtin_ignore_replace"))) {
    nb::module_::import_("kestrune.featuregate")
        .attr("require_capability")("ignore_builtin_replace", "builtin_ignore_replace=True");
  }
  nb::dict cfg;
  cfg["repo_root"] = nb::str(repo_path);
  cfg["builtin_patterns"] = as_list(settings.attr("builtin_ignore_patterns"));
  cfg["extra_patterns"] = as_list(settings.attr("extra_ignore_patterns"));
  cfg["ignore_mode"] = settings.attr("ignore_mode");
  int differs = PyObject_RichCompareBool(settings.attr("ignore_mode").ptr(), nb::str("kestrune-only").ptr(), Py_NE);
  if (differs < 0) throw nb::python_error();
  cfg["use_gitignore"] = nb::bool_(differs != 0);
  cfg["use_kestruneignore"] = nb::bool_(true);
  cfg["replace_builtin_patterns"] = settings.attr("builtin_ignore_replace");
  return cfg;
}

}  // namespace kestrune::pathsieve
