// Access to the host's settings object, kestrune.config.settings.
//
// Values are read at call time, never cached, so tests and operators can
// change them between calls.
#pragma once

#include "kestrune/core/api.hpp"

#include <nanobind/nanobind.h>

#include <optional>
#include <string>

namespace kestrune::py {

namespace nb = nanobind;

KESTRUNE_API nb::object settings();

// The attribute, or AttributeError from the settings object.
KESTRUNE_API nb::object setting(const char* name);

// The attribute, or `fallback` when the settings object lacks it.
KESTRUNE_API nb::object setting_or(const char* name, nb::handle fallback);

// Typed forms: the attribute converted with nb::cast, or `fallback` when the
// attribute is absent. A present value of the wrong type raises TypeError.
template <class T>
T setting_as(const char* name, T fallback) {
  nb::object v = setting_or(name, nb::handle());
  if (!v.is_valid()) return fallback;
  return nb::cast<T>(v);
}

}  // namespace kestrune::py
