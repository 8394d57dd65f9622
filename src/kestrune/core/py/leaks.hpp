// The leak report of nanobind at interpreter exit.
//
// nanobind lists, when its runtime goes away, every bound instance, type and
// function still alive. At exit that is routine -- objects held by daemon
// threads, cycles never collected, module globals torn down in an unlucky
// order -- and tells a user nothing they could act on, so release builds
// turn the report off. The sanitizer build (KESTRUNE_SANITIZE_BUILD) keeps
// it for developers hunting real leaks. Header-only, so that the host's
// native core uses it too; every module calls it first thing at import (the
// setting is process-wide, the first import decides).
#pragma once

#include <nanobind/nanobind.h>

namespace kestrune::py {

inline void configure_leak_report() {
#ifndef KESTRUNE_SANITIZE_BUILD
  nanobind::set_leak_warnings(false);
#endif
}

}  // namespace kestrune::py
