// One span of the host's tracing module (kestrune.observability).
//
// The tracing functions are looked up by name on a module that imported them
// (kestrune.embeddings binds start_span and friends at import, as a Python
// module would), so each call finds the function bound there at that moment.
//
// While the start_span found there is the tracing module's own, the span is
// opened, entered and left here, as that start_span and its context manager
// do it (the same Span, parent, context variable, clock, ids and list of
// finished spans), without their Python frames.
#pragma once

#include "kestrune/core/api.hpp"

#include <nanobind/nanobind.h>

#include <span>
#include <utility>

namespace kestrune::embeddings {

namespace nb = nanobind;

class KESTRUNE_API TracedSpan {
 public:
  // start_span(name, kind=kind, attributes=attributes, tracer_name=tracer),
  // entered; name, kind and tracer are strs. Errors of start_span or of
  // entering propagate; no span exists then. `room`: how many attributes
  // the caller expects to add, a hint for a span opened here.
  TracedSpan(nb::handle module, nb::handle name, nb::handle kind, nb::dict attributes, nb::handle tracer,
             Py_ssize_t room = 0);
  // The same with the opening attributes given as (key, value) pairs, in order.
  using Attribute = std::pair<nb::handle, nb::handle>;
  TracedSpan(nb::handle module, nb::handle name, nb::handle kind, std::span<const Attribute> attributes,
             nb::handle tracer, Py_ssize_t room = 0);
  TracedSpan(nb::handle module, const char* name, const char* kind, nb::dict attributes, const char* tracer)
      : TracedSpan(module, nb::str(name), nb::str(kind), std::move(attributes), nb::str(tracer)) {}
  TracedSpan(const TracedSpan&) = delete;
  TracedSpan& operator=(const TracedSpan&) = delete;
  // Leaves the span (as without an error) if neither close() was called.
  ~TracedSpan();

  nb::handle handle() const { return span_; }
  // The attributes dict of a span opened here; an invalid handle otherwise.
  nb::handle own_attributes() const;

  // Adds the caller's opening attributes to `dict` (internal).
  using Fill = void (*)(PyObject* dict, const void* source);

  // set_span_attributes(span, attributes)
  void set_attributes(nb::dict attributes);
  // record_span_error(span, error)
  void record_error(const nb::python_error& error);

  // Leaves the span: normally, or with `error` passing through it.
  void close();
  void close(const nb::python_error& error);

 private:
  void open(nb::handle name, nb::handle kind, Py_ssize_t count, Fill fill, const void* source, nb::handle tracer,
            Py_ssize_t room);
  // Leaves a span opened here: the end time, the status, the context
  // variable reset, the span added to the finished ones.
  void leave_own(bool failed);

  nb::object module_;
  nb::object context_;  // what start_span returned; unset for a span opened here
  nb::object span_;     // what entering it gave
  nb::object token_;    // for a span opened here: the context variable's token
  bool open_ = false;
};

}  // namespace kestrune::embeddings
