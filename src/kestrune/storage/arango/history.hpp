// The history and maintenance half of ArangoClient: commits and their
// edges, commit search, per-file queries and path moves, change-detection
// state and file baselines, clearing, the embedding cache and checkpoints,
// the repository registry, counts and diagnostics.
//
// Free functions over a client, bound as its methods. Arguments that carry
// caller values stay Python handles, so Python's own rules (truthiness,
// str(), int()) apply to them exactly as the callers expect.
#pragma once

#include <nanobind/nanobind.h>

#include <cstdint>
#include <string>

#include "kestrune/core/api.hpp"
#include "kestrune/storage/arango/client.hpp"

namespace kestrune::arango::history {

using C = ArangoClient;

// --- commits.cpp: commit documents and commit edges ----------------------
KESTRUNE_API std::string commit_key(nb::handle commit_sha, nb::handle repo);
KESTRUNE_API std::string upsert_commit(C& c, nb::handle commit);
KESTRUNE_API nb::object get_commit(C& c, nb::handle commit_sha, nb::handle repo);
KESTRUNE_API bool update_commit_summary(C& c, nb::handle commit_sha, nb::handle summary,
                                        nb::handle embedding, nb::handle repo);
KESTRUNE_API void add_commit_file_edge(C& c, nb::handle commit_sha, nb::handle file_path,
                                       nb::handle repo);
KESTRUNE_API void add_modified_in_edges(C& c, nb::handle file_path, nb::handle commit_sha,
                                        nb::handle repo);
// Batch forms of the four writes above, one statement per kind of document:
// the stored documents equal those of the per-item calls in the same order.
// Errors reach the caller (nothing is logged), who may retry per item.
// upsert_commits_batch: every map gains "_key" as upsert_commit sets it;
// with keep_enrichment, a stored non-null "summary" or "embedding" is not
// replaced by a null one. Returns the keys in order.
KESTRUNE_API nb::list upsert_commits_batch(C& c, nb::handle commits, nb::handle keep_enrichment);
// (commit sha, file path) pairs: the commit_touches edge and missing file
// vertex of each pair and the modified_in edges of the file's entities, as
// add_commit_file_edge and add_modified_in_edges write them. A missing edge
// collection skips its edges, as there. Returns the number of edges written.
KESTRUNE_API int64_t add_commit_edges_batch(C& c, nb::handle pairs, nb::handle repo);

// --- commit_search.cpp: commit search and coverage -----------------------
KESTRUNE_API nb::list get_commits_for_file(C& c, nb::handle file_path, nb::handle limit,
                                           nb::handle repo);
KESTRUNE_API nb::list search_commits_semantic(C& c, nb::handle file_path,
                                              nb::handle query_embedding, nb::handle limit,
                                              nb::handle repo);
KESTRUNE_API nb::list search_commits_text(C& c, nb::handle file_path, nb::handle query,
                                          nb::handle limit, nb::handle repo);
KESTRUNE_API nb::dict get_commit_embedding_stats(C& c, nb::handle repo, nb::handle file_path);
KESTRUNE_API nb::dict get_commit_summary_stats(C& c, nb::handle repo);
KESTRUNE_API int64_t count_commits_with_embeddings(C& c, nb::handle repo, nb::handle commit_shas);
KESTRUNE_API double cosine_similarity(nb::handle a, nb::handle b);

// --- file_queries.cpp: per-file entity queries and path moves ------------
KESTRUNE_API nb::list get_entities_by_file(C& c, nb::handle file_path, nb::handle repo,
                                           nb::handle entity_types, nb::handle limit,
                                           nb::handle offset, nb::handle include_text,
                                           nb::handle max_text_length);
KESTRUNE_API nb::list get_entity_records_by_file(C& c, nb::handle file_path, nb::handle repo,
                                                 nb::handle limit);
KESTRUNE_API int64_t delete_entities_by_ids(C& c, nb::handle entity_ids);
KESTRUNE_API int64_t delete_relationships_by_file_and_line_ranges(C& c, nb::handle file_path,
                                                                  nb::handle line_ranges,
                                                                  nb::handle repo);
// The same for several files in one statement (each path once).
KESTRUNE_API int64_t delete_relationships_by_files_and_line_ranges(C& c, nb::handle file_paths,
                                                                   nb::handle line_ranges,
                                                                   nb::handle repo);
KESTRUNE_API int64_t update_entity_path(C& c, nb::handle old_path, nb::handle new_path,
                                        nb::handle repo);

// --- baselines.cpp: change-detection state and file baselines ------------
KESTRUNE_API void save_change_detection_state(C& c, nb::handle repo, nb::handle stat_cache,
                                              nb::handle trie, nb::handle root_hash,
                                              nb::handle scan_config_fingerprint);
KESTRUNE_API nb::object load_change_detection_state(C& c, nb::handle repo);
KESTRUNE_API std::string file_baseline_key(nb::handle repo, nb::handle file_path);
KESTRUNE_API std::string upsert_file_baseline(C& c, nb::handle document);
KESTRUNE_API int64_t upsert_file_baselines_batch(C& c, nb::handle documents);
KESTRUNE_API nb::object get_file_baseline(C& c, nb::handle repo, nb::handle file_path);
KESTRUNE_API int64_t delete_file_baseline(C& c, nb::handle repo, nb::handle file_path);
KESTRUNE_API bool move_file_baseline(C& c, nb::handle repo, nb::handle old_path,
                                     nb::handle new_path);
KESTRUNE_API int64_t clear_file_baselines(C& c, nb::handle repo);

// --- clearing.cpp: index clearing ------------------------------------------
KESTRUNE_API nb::dict clear_repo_index_data(C& c, nb::handle repo, nb::handle clear_commits,
                                            nb::handle clear_repo_metadata);
KESTRUNE_API nb::dict clear_all_index_data(C& c);
KESTRUNE_API int64_t clear_repo_dependency_edges(C& c, nb::handle repo,
                                                 nb::handle include_incoming);

// --- cache.cpp: embedding cache and indexing checkpoints -----------------
KESTRUNE_API nb::dict get_cached_embeddings(C& c, nb::handle content_hashes, nb::handle model);
KESTRUNE_API int64_t cache_embeddings(C& c, nb::handle entries);
KESTRUNE_API void save_indexing_checkpoint(C& c, nb::handle repo, nb::handle batch_index,
                                           nb::handle files_completed, nb::handle stats,
                                           nb::handle tree_hash, nb::handle head_sha,
                                           nb::handle vantor_checkpoint,
                                           nb::handle generation_id);
KESTRUNE_API nb::object get_indexing_checkpoint(C& c, nb::handle repo);
KESTRUNE_API void delete_indexing_checkpoint(C& c, nb::handle repo);

// --- registry.cpp: repository registry and the process-wide client -------
KESTRUNE_API nb::object get_repo_config(C& c, nb::handle repo);
// `fields`: the eleven optional registry fields in their order, None = not given.
KESTRUNE_API nb::dict upsert_repo_config(C& c, nb::handle repo, nb::handle fields);
KESTRUNE_API nb::list list_repos(C& c);
KESTRUNE_API bool delete_repo_config(C& c, nb::handle repo);
// The process's client, kept in `module._arango_client`.
KESTRUNE_API nb::object get_arango(nb::module_ module);

// --- stats.cpp: counts, diagnostics and the import-edge backfill ---------
// `selection`: one of "entities", "absolute_imports", "dangling", "invalid_metadata".
KESTRUNE_API int64_t count_selection(C& c, const std::string& selection, nb::handle repo);
KESTRUNE_API nb::dict counts_by_repo(C& c, const std::string& selection, nb::handle repo);
KESTRUNE_API nb::dict backfill_import_relationship_sources(C& c, nb::handle repo,
                                                           nb::handle limit);
KESTRUNE_API nb::list get_relationship_confidence_by_file(C& c, nb::handle repo,
                                                          nb::handle file_paths);
KESTRUNE_API nb::dict get_stats(C& c);

// --- shared helpers (history_util.cpp) ------------------------------------
// The stored document as a Python map, or None when missing or not a map.
nb::object coerce(const std::optional<Json>& doc);
// The caught error as a Python exception object, for a log line's exc_info.
// Called inside a catch block; non-ordinary Python errors are thrown on.
nb::object caught_exception();
// Number of rows of one statement.
int64_t row_count(const C& c, const std::string& query, const Json& bind);

}  // namespace kestrune::arango::history
