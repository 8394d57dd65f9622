// The errors of the embedding services as Python sees them.
//
//   EmbeddingAPIError(Exception)                  the API answered with an error, could not be
//                                                 reached, or sent a reply that cannot be read;
//                                                 `status_code` is the HTTP status or None
//   EmbeddingTimeoutError(EmbeddingAPIError, TimeoutError)   every attempt timed out
//
// Messages never hold the API key (the client masks it before they get here).
#pragma once

#include "kestrune/core/api.hpp"
#include "kestrune/embeddings/api_client.hpp"

#include <nanobind/nanobind.h>

namespace kestrune::embeddings {

namespace nb = nanobind;

// Creates the two classes in `m` (kestrune.embeddings).
KESTRUNE_API void register_error_types(nb::module_& m);

// Raises the error for the last failed attempt of a call that made
// `retries` retries; `api` names the API in the message. Needs the GIL.
[[noreturn]] KESTRUNE_API void raise_failure(const Attempt& last, int retries, double timeout,
                                             const char* api = "Embedding API");

// Raises the error for a 2xx reply that could not be used (KeyError
// 'embedding' for an item without one, EmbeddingAPIError otherwise).
[[noreturn]] KESTRUNE_API void raise_bad_reply(const EmbeddingReply& reply);

// Inside a catch block: turns the active C++ exception into the Python
// exception nanobind would raise for it, as an nb::python_error, so that
// it can be recorded on a span before it propagates. Needs the GIL.
[[noreturn]] KESTRUNE_API void rethrow_as_python();

}  // namespace kestrune::embeddings
