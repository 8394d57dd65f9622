// Snapvault: the content baseline store of one repository.
//
// A baseline is the last stored text of one file, kept as one document of
// the graph store's `file_baselines` collection:
//   {"repo", "file", "content_hash", "line_count", "language",
//    "content_zlib_b64", "indexed_at"}
// built in that order. "content_hash" (SHA-256 hex), "line_count" (line
// feeds) and "content_zlib_b64" (see payload_codec.hpp) always come from the
// same UTF-8 bytes; the text itself is stored only compressed.
//
// State: an instance holds only its repository name, set once and never
// changed by these functions, so they are free functions of that name. No
// cache and no connection of its own: every operation asks the module's
// `get_arango` for the process-wide graph store at the moment of the call,
// and makes at most one call of that store's baseline methods. The size
// limit is read from the module's `settings` on every write call.
//
// Threads: every function needs the GIL; hashing, compression and decoding
// run with it released. Nothing coordinates two writers of one path: the
// later write wins. Operations block the calling thread while the graph
// store works.
#pragma once

#include <nanobind/nanobind.h>

#include "kestrune/core/api.hpp"

namespace kestrune::indexer {

namespace nb = nanobind;

// Module set-up at import: binds the graph store's accessor `get_arango`,
// the host's `settings` and the module `logger`; reads no setting and
// connects to nothing.
KESTRUNE_API void setup_snapvault_module(nb::module_& m);

// `_max_file_bytes`: the limit in bytes from `ast_delta_baseline_max_file_kb`
// (256 when the setting is absent; a false value, 0 or less means no limit
// and gives 0). A value int() refuses raises its error. The writes compare
// with the same limit held in 64 bits, saturating.
KESTRUNE_API nb::object max_file_bytes();

// `_compress_text`: the "content_zlib_b64" form of a str. A non-str raises
// TypeError; a str that UTF-8 cannot encode raises UnicodeEncodeError.
KESTRUNE_API nb::object compress_text(nb::handle content);

// `_decompress_text`: the text of a stored form, or None (with one debug
// line, "Failed to decode file baseline payload: %s") when it cannot be
// decoded. Never raises an ordinary error.
KESTRUNE_API nb::object decompress_text(nb::handle payload);

// `get`: the BaselineRecord {"repo", "file", "content", "content_hash",
// "line_count", "language", "indexed_at"} of `file_path`, or None when the
// store has no baseline for it or its payload is missing or undecodable.
KESTRUNE_API nb::object get_baseline(nb::handle repo, nb::handle file_path);

// `upsert`: stores one baseline; false (one debug line, no store call) when
// the content is over the size limit. Store errors propagate.
KESTRUNE_API bool upsert_baseline(nb::handle repo, nb::handle file_path, nb::handle content,
                                  nb::handle language);

// `upsert_batch`: stores (path, content, language) items with one store
// call and one "indexed_at"; see snapvault_batch.cpp.
KESTRUNE_API nb::object upsert_baselines(nb::handle repo, nb::handle items);

// `delete` and `move`: the store's own answer, unchanged.
KESTRUNE_API nb::object delete_baseline(nb::handle repo, nb::handle file_path);
KESTRUNE_API nb::object move_baseline(nb::handle repo, nb::handle old_path, nb::handle new_path);

}  // namespace kestrune::indexer
