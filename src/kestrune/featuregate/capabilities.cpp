/*
 * Reads the optional features from the native core's handshake, keeps them as a Python set in a
 * module global and tests names against that set. The test reaches the set through the module's
 * Python-level loader, so an attribute put in its place is used. A name that is not in the set
 * ends in a C++ runtime_error, with a text built from the sorted names.
 */
#include "kestrune/featuregate/capabilities.hpp"

#include <nanobind/stl/string.h>

#include <algorithm>
#include <stdexcept>

namespace kestrune::featuregate {
namespace {

constexpr const char* kModule = "kestrune.featuregate";
constexpr const char* kCache = "_cached_capabilities";
// Rebuilds the native core extension in release mode.
constexpr const char* kRebuildCommand = "pip install --no-build-isolation --config-settings=cmake.build-type=Release .";

nb::object new_set(nb::handle iterable) {
  PyObject* s = PySet_New(iterable.ptr());
  if (!s) throw nb::python_error();
  return nb::steal(s);
}

}  // namespace

nb::object load_capabilities() {
  nb::object mod = nb::module_::import_(kModule);
  nb::object cached = mod.attr(kCache);
  if (!cached.is_none()) return cached;
  try {
    nb::object core = nb::module_::import_("kestrune_core_py");
    nb::object reply = core.attr("handshake")();
    nb::object parsed = nb::module_::import_("json").attr("loads")(reply);
    // A reply without the key gives an empty list here, and so an empty set.
    nb::object names = parsed.attr("get")("capabilities", nb::list());
    mod.attr(kCache) = new_set(names);
  } catch (nb::python_error& e) {
    // Other errors, such as a reply that is not JSON, leave the global at None, so the next call
    // tries the handshake again.
    if (!e.matches(PyExc_ImportError)) throw;
    // The null handle makes PySet_New build an empty set. That is not None, so later calls return
    // it without another import.
    mod.attr(kCache) = new_set(nb::handle());
  }
  return mod.attr(kCache);
}

void require_capability(nb::handle name, nb::handle context) {
  nb::object caps = nb::module_::import_(kModule).attr("_load_capabilities")();
  // The result is 1, 0 or -1; -1 means a Python error is set, for example for an unhashable name.
  int found = PySequence_Contains(caps.ptr(), name.ptr());
  if (found < 0) throw nb::python_error();
  if (found) return;
  std::vector<std::string> available;
  for (nb::handle item : caps) available.push_back(nb::cast<std::string>(nb::str(item)));
  throw std::runtime_error(missing_capability_message(nb::cast<std::string>(nb::str(name)),
                                                      nb::cast<std::string>(nb::str(context)), std::move(available)));
}

std::string missing_capability_message(const std::string& name, const std::string& context,
                                       std::vector<std::string> available) {
  // UTF-8 byte order is code-point order.
  std::sort(available.begin(), available.end());
  // Names b and a give ['a', 'b']; no names give [].
  std::string list = "[";
  for (size_t i = 0; i < available.size(); ++i) {
    if (i) list += ", ";
    list += "'" + available[i] + "'";
  }
  list += "]";
  return "Vantor core capability '" + name + "' required for " + context + " but not found. Available: " + list +
         ". Rebuild the Vantor extension with this feature enabled: " + kRebuildCommand;
}

}  // namespace kestrune::featuregate
