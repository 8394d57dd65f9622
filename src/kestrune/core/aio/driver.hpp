// The Python coroutine object that drives a stack of Task frames.
//
// It implements the generator protocol (send, throw, close, __next__, the
// am_send slot) over the C++ frames: starting it resumes the root frame; when
// the innermost frame suspends on a Python awaitable, the object delegates to
// that awaitable's iterator as `yield from` does and yields what it yields;
// the iterator's return value (or exception) resumes the frame.
#pragma once

#include "kestrune/core/aio/exceptions.hpp"
#include "kestrune/core/aio/task.hpp"

#include <Python.h>

#include <cstdint>
#include <string>

namespace kestrune::aio::detail {

// Converts the root promise's result to a new reference, or returns nullptr
// with a Python error set. Instantiated where T's caster is visible.
using Convert = PyObject* (*)(PromiseBase*) noexcept;

struct KESTRUNE_LOCAL Driver {
  enum State : uint8_t { kCreated, kSuspended, kRunning, kDone };

  std::coroutine_handle<> root;          // owned until the coroutine finishes
  PromiseBase* root_promise = nullptr;
  Convert convert = nullptr;
  PyObject* delegate = nullptr;          // iterator the innermost frame awaits
  PyObject* yielded = nullptr;           // its first yield, handed out by run()
  std::coroutine_handle<> waiting;       // frame to resume when the delegate ends
  PromiseBase* waiting_promise = nullptr;  // its promise: the innermost of the stack
  ResumeSlot* slot = nullptr;            // where that frame takes the outcome
  const char* function = nullptr;        // signature of the root coroutine
  PyObject* weakrefs = nullptr;
  State state = kCreated;
};

// Wraps a frame that has not started as a new Python coroutine object, which
// takes ownership of it. Returns a new reference, or nullptr with an error set
// (the frame is then destroyed).
KESTRUNE_API PyObject* wrap(std::coroutine_handle<> h, PromiseBase* p, Convert convert) noexcept;

// A Python name for a coroutine from its C++ signature.
KESTRUNE_API std::string qualname_of(const char* function);

// The type of the coroutine objects (created on first use).
KESTRUNE_API PyTypeObject* coroutine_type() noexcept;

}  // namespace kestrune::aio::detail
