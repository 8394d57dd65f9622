// The only place the core calls CPython's private (underscore) functions.
//
// Each has no public equivalent in 3.11 that keeps its exact meaning, and
// each is what CPython's own generators use for the same job, so wrapping
// them keeps our coroutines indistinguishable from Python's. Nothing here
// reads or writes private structure fields. When a later CPython makes a
// public form available, only this file changes.
#pragma once

#include <Python.h>

namespace kestrune::py {

// Raises StopIteration(value) as a returning generator does: a tuple or an
// exception given as the value is wrapped, not unpacked or raised in its
// place (PyErr_SetObject alone would do either).
inline void set_stop_iteration_value(PyObject* value) { _PyGen_SetStopIterationValue(value); }

// Takes a pending StopIteration and stores its value (None without one) in
// *value, returning 0; returns -1, leaving any other pending error as it is.
// What `yield from` does with the end of the iterator it delegates to.
inline int fetch_stop_iteration_value(PyObject** value) { return _PyGen_FetchStopIterationValue(value); }

// Whether the interpreter has begun finalizing: a thread that finds it so
// must not take the GIL. Public from 3.13 on.
inline bool is_finalizing() noexcept {
#if PY_VERSION_HEX >= 0x030D0000
  return Py_IsFinalizing() != 0;
#else
  return _Py_IsFinalizing() != 0;
#endif
}

}  // namespace kestrune::py
