// The attributes that the tracing module's attach_retrieval_documents adds
// to a span for search hits, written natively: per document i,
//   "retrieval.documents.<i>.document.id"        str(doc["id"])
//   "retrieval.documents.<i>.document.score"     doc["score"]
//   "retrieval.documents.<i>.document.content"   doc["text"]
//   "retrieval.documents.<i>.document.metadata"  serialize_for_span of the
//                                                other entries, when any
// each only when present. The metadata text is json.dumps(..., default=str,
// ensure_ascii=False), written by the core's JsonWriter.
//
// Only plain values are written here: exact dicts with str keys, ids of type
// str, int, float, bool or None, and metadata values that are None, bool,
// int (64-bit), float, str (no lone surrogate), list, tuple or dict with str
// keys. For anything else nothing is added and the caller lets the tracing
// module write them (default=str runs Python code), so the result never
// depends on who wrote it. Runs no Python code; needs the GIL.
#pragma once

#include "kestrune/core/api.hpp"

#include <nanobind/nanobind.h>

namespace kestrune::tracing {

namespace nb = nanobind;

// Adds the attributes of `documents` (a list) to `attributes` (a dict) and
// returns true; returns false, having added nothing, unless every document
// is plain.
KESTRUNE_API bool add_retrieval_documents(nb::handle attributes, nb::handle documents);

}  // namespace kestrune::tracing
