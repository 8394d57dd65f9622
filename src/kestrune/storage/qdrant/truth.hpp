// Python's truth test, as `if value:` applies it (errors propagate).
#pragma once

#include <nanobind/nanobind.h>

namespace kestrune::qdrant {

inline bool truthy(nanobind::handle value) {
  int t = PyObject_IsTrue(value.ptr());
  if (t < 0) throw nanobind::python_error();
  return t == 1;
}

}  // namespace kestrune::qdrant
