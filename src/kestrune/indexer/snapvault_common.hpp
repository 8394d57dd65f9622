// What the single and the batch operations of Snapvault share: the module's
// bindings, the logger, the size limit and the document builder.
// Internal to src/kestrune/indexer.
#pragma once

#include <nanobind/nanobind.h>

#include <cstdint>
#include <string_view>

#include "kestrune/core/api.hpp"
#include "kestrune/core/py/log.hpp"
#include "kestrune/indexer/baseline_fields.hpp"

namespace kestrune::indexer::detail {

namespace nb = nanobind;

py::Logger& logger();

// The process-wide graph store, from the module's `get_arango` as it is
// bound at the moment of the call.
nb::object graph_store();

// The size limit in bytes (0 for none), read from the setting now.
uint64_t size_limit();

// The UTF-8 bytes of a str: borrowed from the object when it is ASCII, else
// held in a bytes object owned here. Readable without the GIL while the
// value lives.
struct KESTRUNE_LOCAL Utf8Text {
  nb::object owner;
  std::string_view bytes;
};

// Non-str content raises TypeError; unencodable text UnicodeEncodeError.
Utf8Text utf8_of(nb::handle content);

// Logs "Skipping baseline for %s (%s bytes > %s bytes)".
void log_skipped(nb::handle path, size_t size, uint64_t limit);

// The "language" field: a non-empty str itself, "" for None or any false
// value, str() of anything else.
nb::object language_text(nb::handle language);

// A FileBaselineDocument in its field order.
nb::dict baseline_document(nb::handle repo, nb::handle path, const EncodedContent& encoded,
                           nb::handle language, nb::handle indexed_at);

// A Python str of ASCII bytes (hashes, payloads, timestamps).
nb::str ascii_str(std::string_view ascii);

}  // namespace kestrune::indexer::detail
