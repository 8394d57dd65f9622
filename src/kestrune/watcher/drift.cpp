// The scan-configuration drift check: warns when the ignore-related settings
// changed since the repository was last indexed. Only logs.
#include <nanobind/stl/string.h>

#include <string>

#include "kestrune/core/py/errors.hpp"
#include "kestrune/core/py/json_write.hpp"
#include "kestrune/core/py/truth.hpp"
#include "kestrune/watcher/file_watcher.hpp"
#include "kestrune/watcher/module.hpp"

namespace kestrune::watcher {
namespace {

// substr clips at the end, so a shorter text is returned whole.
std::string shown(const std::string& fingerprint) { return fingerprint.substr(0, kFingerprintShown); }

void compare_fingerprints(FileWatcher& w) {
  nb::object capabilities = nb::module_::import_("kestrune.featuregate").attr("_load_capabilities")();
  // Without this capability the check ends here, before the scan configuration is built or the
  // stored state is loaded.
  if (!nb::cast<bool>(capabilities.attr("__contains__")("ignore_builtin_replace"))) return;
  nb::object core = nb::module_::import_("kestrune_core_py");
  nb::object build = nb::module_::import_("kestrune.pathsieve").attr("build_scan_config");
  std::string config_text = py::dumps(build(w.repo_path));
  nb::object current = core.attr("scan_config_fingerprint")(config_text);
  nb::object state = bound("get_arango")().attr("load_change_detection_state")(w.repo_name);
  nb::object stored = nb::str("");
  if (!state.is_none() && py::truthy(state)) {
    stored = state.attr("get")("scan_config_fingerprint", "");
  }
  // With no state or no recorded fingerprint there is nothing to compare, so no warning is given.
  if (stored.is_none() || !py::truthy(stored)) return;
  if (stored.equal(current)) return;
  std::string stored_text = nb::cast<std::string>(nb::str(stored));
  std::string current_text = nb::cast<std::string>(nb::str(current));
  // Nothing is stored here, so each later check warns again as long as the two fingerprints
  // differ.
  logger().warning(
      "Scan config fingerprint changed since last index (stored=%s, current=%s). "
      "Reconciliation will occur on next incremental index.",
      shown(stored_text), shown(current_text));
}

}  // namespace

void FileWatcher::check_fingerprint_drift(Self self) {
  FileWatcher& w = nb::cast<FileWatcher&>(self);
  // nb::python_error derives from std::exception, so its handler has to come first; otherwise
  // Python errors would miss the filtering below.
  try {
    compare_fingerprints(w);
  } catch (nb::python_error& e) {
    // A missing module or attribute ends the check without a log line. This test has to precede
    // the general one, which could send such errors to the debug log.
    if (e.matches(PyExc_ImportError) || e.matches(PyExc_AttributeError)) return;
    if (!py::is_ordinary_error(e)) throw;
    logger().log(py::Level::kDebug, py::exc_info(e), "Fingerprint check failed");
  } catch (const std::exception& e) {
    // C++ failures such as a bad nb::cast end up here.
    logger().debug("Fingerprint check failed: %s", std::string(e.what()));
  }
}

}  // namespace kestrune::watcher
