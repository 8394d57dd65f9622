// kestrune.pathsieve: the scan configuration builder.
#include <nanobind/nanobind.h>

#include "kestrune/core/py/leaks.hpp"
#include "kestrune/pathsieve/scan_config.hpp"

namespace nb = nanobind;

NB_MODULE(pathsieve, m) {
  kestrune::py::configure_leak_report();
  m.attr("Path") = nb::module_::import_("pathlib").attr("Path");
  m.attr("settings") = nb::module_::import_("kestrune.config").attr("settings");
  m.def("build_scan_config", [](nb::handle repo_path) {
    // `settings` is looked up as a module global at every call.
    nb::object settings = nb::module_::import_("kestrune.pathsieve").attr("settings");
    return kestrune::pathsieve::build_scan_config(settings, repo_path);
  }, nb::arg("repo_path"), nb::sig("def build_scan_config(repo_path: str | os.PathLike[str]) -> dict[str, object]"),
  "The ScanConfigV2 map for `repo_path` from the current settings.");
}
