/*
 * Turns a settings object into the dict a native scan takes, after a capability check that runs
 * before the other settings are read. Pattern settings are copied into new lists, ignore_mode and
 * builtin_ignore_replace go in as read, and use_gitignore is derived from the mode.
 */
#include "kestrune/pathsieve/scan_config.hpp"

#include "kestrune/core/py/truth.hpp"

namespace kestrune::pathsieve {
namespace {

// A plain str would become a list of its characters; None raises TypeError.
nb::object as_list(nb::handle iterable) {
  PyObject* l = PySequence_List(iterable.ptr());
  if (!l) throw nb::python_error();
  return nb::steal(l);
}

}  // namespace

nb::dict build_scan_config(nb::handle settings, nb::handle repo_path) {
  if (py::truthy(settings.attr("builtin_ignore_replace"))) {
    nb::module_::import_("kestrune.featuregate")
        .attr("require_capability")("ignore_builtin_replace", "builtin_ignore_replace=True");
  }
  nb::dict cfg;
  nb::str root(repo_path);
  cfg["repo_root"] = root;
  nb::object builtin = as_list(settings.attr("builtin_ignore_patterns"));
  cfg["builtin_patterns"] = builtin;
  nb::object extra = as_list(settings.attr("extra_ignore_patterns"));
  cfg["extra_patterns"] = extra;
  // Values are fetched into objects first: a failing attribute read must
  // raise here, not inside the dict assignment.
  nb::object mode = settings.attr("ignore_mode");
  cfg["ignore_mode"] = mode;
  nb::object mode_again = settings.attr("ignore_mode");
  // The mode "kestrune-only" gives 0 and turns use_gitignore off; -1 means the comparison itself
  // raised.
  int differs = PyObject_RichCompareBool(mode_again.ptr(), nb::str("kestrune-only").ptr(), Py_NE);
  if (differs < 0) throw nb::python_error();
  cfg["use_gitignore"] = nb::bool_(differs != 0);
  cfg["use_kestruneignore"] = nb::bool_(true);
  nb::object replace = settings.attr("builtin_ignore_replace");
  cfg["replace_builtin_patterns"] = replace;
  return cfg;
}

}  // namespace kestrune::pathsieve
