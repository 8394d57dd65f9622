// CommitProcessor: one repository's git history turned into commit
// documents, commit edges, commit vectors and commit summaries in the graph
// store (module kestrune.git.commits).
//
// A run (`process_commits`) is three stages awaited one after the other:
//   ingest  -> embed (with embed_commits) -> summarize (with summarize)
// Each stage loads its own commit list from the native core (newest first),
// records every loaded sha, walks the list in slices of `batch_size` that
// only pace a progress line, and guards each commit on its own: an ordinary
// error is one warning and one count in "errors"; cancellation and exit
// requests always pass through. Each stage returns the newest loaded sha as
// its cursor, also when that commit failed; the processor keeps no cursor.
//
// Invariants:
//   - The four fields are set once by the constructor, in the order
//     _repo_path, _repo_name, _llm, _embedder, and never change afterwards.
//   - `_repo_name` is never empty: it is the given name, else the last
//     component of the resolved path (ValueError when that is empty too).
//   - A `batch_size` below 1 is a ValueError raised before anything loads.
//   - Commit ids and cursors reach the native core only as full
//     hexadecimal object ids.
//   - Re-ingesting a stored commit never replaces a stored non-null
//     "summary" or "embedding" with null.
//   - Methods call each other through the Python object (`self.<name>`),
//     so a subclass or a patched instance sees its own methods used; the
//     neighbours (get_arango, settings, ...) are looked up on the module at
//     every call.
//   - Everything runs on the calling thread with the GIL held: native git
//     calls and graph-store calls block the event loop, as the host expects;
//     the coroutines suspend only on the embedding service and the
//     summarizer.
#pragma once

#include "kestrune/core/api.hpp"

#include <nanobind/nanobind.h>

namespace kestrune::git {

namespace nb = nanobind;

class KESTRUNE_API CommitProcessor {
 public:
  // repo_path: text or path; repo_name: text or None. Obtains the
  // summarizer and the dense embedding service; their errors propagate.
  CommitProcessor(nb::handle repo_path, nb::handle repo_name);

  nb::object repo_path;  // pathlib.Path of the given path, not resolved
  nb::object repo_name;  // the scope of every document and edge written
  nb::object llm;        // kestrune.llm.get_llm_service()
  nb::object embedder;   // kestrune.embeddings.get_embedding_service()

  // The coroutine members return Python coroutine objects; their bodies are
  // C++20 coroutines of the bridge (core/aio).

  // --- run (commit_processor.cpp) -------------------------------------
  static nb::object process_commits(nb::object self, nb::object limit,
                                               nb::object since, nb::object since_sha,
                                               nb::object summarize, nb::object embed_commits,
                                               nb::object batch_size);

  // --- stages (ingest_stage.cpp, enrich_stages.cpp) ---------------------
  static nb::object ingest_commits(nb::object self, nb::object limit, nb::object since,
                                              nb::object since_sha, nb::object embed_commits,
                                              nb::object batch_size);
  static nb::object summarize_commits(nb::object self, nb::object limit,
                                                 nb::object since, nb::object since_sha,
                                                 nb::object embed_commits, nb::object batch_size);
  static nb::object embed_missing_commits(nb::object self, nb::object limit,
                                                     nb::object since, nb::object since_sha,
                                                     nb::object batch_size);

  // --- one commit ---------------------------------------------------------
  nb::dict build_ingest_payload(nb::handle commit) const;
  void create_commit_edges(nb::handle arango, nb::handle commit_data) const;
  // The stripped summary text, or None when the summarizer gave nothing or failed.
  static nb::object summarize_commit(nb::object self, nb::object commit);
  // The vector of "{message}\n{summary}", or None when embedding failed.
  static nb::object embed_commit_text(nb::object self, nb::object message,
                                                 nb::object summary);

  // --- git through the native core (commit_loading.cpp) -------------------
  nb::object load_commits(nb::handle limit, nb::handle since, nb::handle since_sha) const;
  nb::object get_commit_diff(nb::handle commit, nb::handle max_chars) const;
  nb::list get_file_history(nb::handle file_path, nb::handle limit) const;
};

// A shallow copy of a statistics map with "commit_shas" (when it holds a
// list) replaced by "commit_shas_count" as the last entry.
KESTRUNE_API nb::dict compact_commit_stats(nb::handle stats);

// CommitProcessor(repo_path).process_commits(limit=limit, summarize=summarize).
KESTRUNE_API nb::object process_repository_commits(nb::object repo_path,
                                                              nb::object limit,
                                                              nb::object summarize);

// Module set-up at import: binds settings, get_embedding_service,
// get_llm_service, get_arango and the logger as module attributes (an
// import failure of any of them fails the import).
KESTRUNE_API void setup_commits_module(nb::module_& m);

}  // namespace kestrune::git
