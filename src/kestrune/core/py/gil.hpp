// ReleaseGil: the GIL released around blocking native work, safe at
// interpreter exit. Header-only (it needs nothing but Python.h), so that the
// host's native core uses the same guard as the modules.
//
// CPython 3.11 ends a thread that asks for the GIL while the interpreter
// finalizes -- a daemon thread still inside a native call when the program
// exits -- with pthread_exit. That forced unwinding would run into frames
// that must not be unwound (nanobind's noexcept dispatch, destructors such as
// this one): std::terminate, "Fatal Python error: Aborted". So:
//   - a thread that comes back from its work after finalization began never
//     asks for the GIL: it parks until the process ends, as CPython itself
//     does with such threads from 3.14 on;
//   - a thread already waiting for the GIL when finalization begins is ended
//     inside PyEval_RestoreThread. Its unwinding stops at this frame, the
//     first that can take it, and the thread parks inside the handler: the
//     unwinding is neither completed through frames that would terminate nor
//     swallowed (glibc aborts when it is caught and not carried on).
// The finalizing thread itself (one that held the GIL during finalization,
// e.g. a destructor run by the final collection) takes the GIL back as usual.
//
// Usage: `{ py::ReleaseGil nogil; blocking(); }`, or as a nanobind
// call_guard; construct only with the GIL held. Threads that keep the GIL
// released between jobs (the I/O pool) take it back with restore_thread().
#pragma once

#include <Python.h>
#include <unistd.h>

#include <cxxabi.h>

#include "kestrune/core/py/cpython_private.hpp"

namespace kestrune::py {

// Whether the interpreter has begun finalizing.
inline bool interpreter_finalizing() noexcept { return is_finalizing(); }

// Blocks the calling thread until the process ends.
[[noreturn]] inline void park_thread_forever() noexcept {
  for (;;) pause();
}

// PyEval_RestoreThread(state), or parking as described above. `finalizer`:
// the thread released the GIL while finalization was already under way, so
// it is the finalizing thread and takes the GIL back as usual.
inline void restore_thread(PyThreadState* state, bool finalizer = false) noexcept {
  if (!finalizer && interpreter_finalizing()) park_thread_forever();
  try {
    PyEval_RestoreThread(state);
  } catch (abi::__forced_unwind&) {
    park_thread_forever();
  }
}

class ReleaseGil {
 public:
  ReleaseGil() noexcept : finalizer_(interpreter_finalizing()), state_(PyEval_SaveThread()) {}
  ~ReleaseGil() { restore_thread(state_, finalizer_); }

  ReleaseGil(const ReleaseGil&) = delete;
  ReleaseGil& operator=(const ReleaseGil&) = delete;

 private:
  bool finalizer_;  // this thread ran Python after finalization began
  PyThreadState* state_;
};

}  // namespace kestrune::py
