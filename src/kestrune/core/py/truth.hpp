// Python's truth test, as `if value:` applies it.
#pragma once

#include <nanobind/nanobind.h>

namespace kestrune::py {

// bool(value); an error raised by __bool__ or __len__ propagates.
inline bool truthy(nanobind::handle value) {
  int t = PyObject_IsTrue(value.ptr());
  if (t < 0) throw nanobind::python_error();
  return t != 0;
}

}  // namespace kestrune::py
