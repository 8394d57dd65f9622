// One span of the host's tracing module (kestrune.observability).
//
// The tracing functions are looked up by name on a module that imported them
// (kestrune.embeddings binds start_span and friends at import, as a Python
// module would), so each call finds the function bound there at that moment.
#pragma once

#include "kestrune/core/api.hpp"

#include <nanobind/nanobind.h>

#include <utility>

namespace kestrune::embeddings {

namespace nb = nanobind;

class KESTRUNE_API TracedSpan {
 public:
  // start_span(name, kind=kind, attributes=attributes, tracer_name=tracer),
  // entered; name, kind and tracer are strs. Errors of start_span or of
  // entering propagate; no span exists then.
  TracedSpan(nb::handle module, nb::handle name, nb::handle kind, nb::dict attributes, nb::handle tracer);
  TracedSpan(nb::handle module, const char* name, const char* kind, nb::dict attributes, const char* tracer)
      : TracedSpan(module, nb::str(name), nb::str(kind), std::move(attributes), nb::str(tracer)) {}
  TracedSpan(const TracedSpan&) = delete;
  TracedSpan& operator=(const TracedSpan&) = delete;
  // Leaves the span (as without an error) if neither close() was called.
  ~TracedSpan();

  nb::handle handle() const { return span_; }

  // set_span_attributes(span, attributes)
  void set_attributes(nb::dict attributes);
  // record_span_error(span, error)
  void record_error(const nb::python_error& error);

  // Leaves the span: normally, or with `error` passing through it.
  void close();
  void close(const nb::python_error& error);

 private:
  nb::object module_;
  nb::object context_;  // what start_span returned
  nb::object span_;     // what entering it gave
  bool open_ = false;
};

}  // namespace kestrune::embeddings
