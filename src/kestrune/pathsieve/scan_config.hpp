// The scan configuration that every native scan takes, built from settings.
#pragma once

#include "kestrune/core/api.hpp"

#include <nanobind/nanobind.h>

namespace kestrune::pathsieve {

namespace nb = nanobind;

// A new dict: "repo_root", "builtin_patterns", "extra_patterns",
// "ignore_mode", "use_gitignore", "use_kestruneignore",
// "replace_builtin_patterns", in that order, reading `settings` on every
// call. When the built-in patterns are to be replaced, the native core must
// offer "ignore_builtin_replace" (checked first, through
// kestrune.featuregate.require_capability).
KESTRUNE_API nb::dict build_scan_config(nb::handle settings, nb::handle repo_path);

}  // namespace kestrune::pathsieve
