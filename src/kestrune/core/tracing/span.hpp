// One span of the host's tracing module (kestrune.observability), opened,
// entered and left only through that module's functions.
//
// The functions are looked up by name on the module that imported them
// (kestrune.embeddings and kestrune.search.hybrid bind start_span and friends
// at import, as a Python module would), each time they are called, so a
// function rebound there (by a host or a test) is the one that runs.
//
// Lifetime: constructed = opened and entered; close() leaves it exactly once.
// A span never closed is left (as without an error) by the destructor. Every
// member needs the GIL.
#pragma once

#include "kestrune/core/api.hpp"

#include <nanobind/nanobind.h>

#include <initializer_list>

namespace kestrune::tracing {

namespace nb = nanobind;

class KESTRUNE_API TracedSpan {
 public:
  // module.start_span(name, kind=kind, attributes=attributes,
  // tracer_name=tracer).__enter__(). Errors of either call propagate; no
  // span exists then.
  TracedSpan(nb::handle module, nb::handle name, nb::handle kind, nb::handle attributes, nb::handle tracer);
  TracedSpan(nb::handle module, const char* name, const char* kind, nb::handle attributes, const char* tracer);
  TracedSpan(const TracedSpan&) = delete;
  TracedSpan& operator=(const TracedSpan&) = delete;
  ~TracedSpan();

  // What entering gave: the span the other tracing functions take.
  nb::handle handle() const { return span_; }
  nb::handle module() const { return module_; }

  // module.set_span_attributes(span, attributes)
  void set_attributes(nb::handle attributes);
  // module.record_span_error(span, error), with the exception instance.
  void record_error(const nb::python_error& error);

  // Leaves the span: context.__exit__(None, None, None), or with `error`
  // passing through it.
  void close();
  void close(const nb::python_error& error);

 private:
  nb::object module_;
  nb::object context_;  // what start_span returned
  nb::object span_;     // what entering it gave
  bool open_ = false;
};

// `from kestrune.observability import <names>` into `m`, at the module's
// set-up. The first call also notes the tracing module's own
// attach_retrieval_documents and serialize_for_span, before anyone could
// rebind them.
KESTRUNE_API void import_tracing(nb::module_& m, std::initializer_list<const char*> names);

// module.attach_retrieval_documents(span, documents). While the module binds
// the tracing module's own function (and that module still binds its own
// serialize_for_span), the attributes are written natively with the core's
// JSON writer, with the same keys, values and order; see documents.hpp.
KESTRUNE_API void attach_retrieval_documents(const TracedSpan& span, nb::handle documents);

}  // namespace kestrune::tracing
