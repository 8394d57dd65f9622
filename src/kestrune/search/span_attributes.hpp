// The attribute values of a "search.hybrid" span, written here exactly as
// the host's tracing module (kestrune.observability) writes them:
//
//   span_json                 serialize_for_span(value), i.e.
//                             json.dumps(value, default=str, ensure_ascii=False)
//   add_retrieval_documents   what attach_retrieval_documents(span, documents)
//                             adds to span.attributes
//
// so that a search answered from the cache does not make a round of Python
// calls, dict copies and encoder runs per hit.
//
// Only plain JSON-shaped values are written here, by the core's writer: None,
// bool and exact int (64-bit), float, str (without lone surrogates), list,
// tuple and dict with str keys, nested at most json::kMaxDepth deep. For anything else both functions
// answer "not here" before changing anything, and the caller hands the call
// to the tracing module, so a result never depends on who wrote it. Neither
// function runs Python code. Both need the GIL.
#pragma once

#include "kestrune/core/api.hpp"

#include <nanobind/nanobind.h>

namespace kestrune::search {

namespace nb = nanobind;

// serialize_for_span's text of `value`; an invalid object when `value` holds
// anything but the plain shapes above.
KESTRUNE_API nb::object span_json(nb::handle value);

// Adds to `attributes` what attach_retrieval_documents adds to a span's
// attributes for `documents`, in the same order: per document i,
// "retrieval.documents.<i>.document.id" (str of "id"), ".score", ".content"
// ("text"), each when present, and ".metadata" (span_json of the other
// entries) when there are others. Returns false, having added nothing,
// unless `documents` is a list of dicts whose ids are str, int, float, bool
// or None and whose other entries are plain.
//
// `source`, when given, is the JSON text (a str) that `documents` were just
// read from, nothing having seen them since: the metadata texts made for a
// text are kept for the next documents read from an equal text.
KESTRUNE_API bool add_retrieval_documents(nb::dict attributes, nb::handle documents,
                                          nb::handle source = nb::handle());

}  // namespace kestrune::search
