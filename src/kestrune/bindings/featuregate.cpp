// kestrune.featuregate: the native-core capability gate.
#include <nanobind/nanobind.h>

#include "kestrune/core/py/leaks.hpp"
#include "kestrune/featuregate/capabilities.hpp"

namespace nb = nanobind;
namespace fg = kestrune::featuregate;

NB_MODULE(featuregate, m) {
  kestrune::py::configure_leak_report();
  // Gives the name a value from import on, before the two functions that deal with capabilities
  // are defined.
  m.attr("_cached_capabilities") = nb::none();
  m.def("_load_capabilities", &fg::load_capabilities, nb::sig("def _load_capabilities() -> set[str]"),
        "The set of capability names the native core offers, loaded once per process.");
  // Neither argument accepts None, so a missing context is a TypeError. The lambda returns
  // nothing, so success shows only as the absence of an exception.
  m.def("require_capability", [](nb::handle name, nb::handle context) { fg::require_capability(name, context); },
        nb::arg("name"), nb::arg("context"), nb::sig("def require_capability(name: str, context: str) -> None"),
        "Return when the native core offers `name`; raise RuntimeError naming `context` otherwise.");
}
