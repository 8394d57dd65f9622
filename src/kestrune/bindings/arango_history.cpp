// kestrune.storage.arango, history and maintenance half: adds its methods
// to the ArangoClient class and defines the process-wide accessor.
#include <nanobind/nanobind.h>
#include <nanobind/stl/string.h>

#include "kestrune/storage/arango/history.hpp"

namespace nb = nanobind;
namespace ka = kestrune::arango;
namespace h = kestrune::arango::history;
using nb::arg;
using C = ka::ArangoClient;

namespace {

// Defines one method on the existing class.
template <class Func, class... Extra>
void method(nb::handle cls, const char* name, Func&& f, const Extra&... extra) {
  // This is how nb::class_::def registers a method, but it needs only a handle to the finished
  // type, so methods can be added here without the nb::class_ object. The scope stores the
  // function on the class, and is_method makes the first C++ parameter, the C&, the Python self.
  // Defining a name the class already has adds an overload and does not replace the old method.
  nb::cpp_function_def(std::forward<Func>(f), nb::scope(cls), nb::name(name), nb::is_method(),
                       extra...);
}

// Shortens the default values below. In arg("repo").none() = none() the two halves do different
// jobs: .none() lets a caller pass None, and = none() supplies None when the argument is left out.
// An argument without .none() turns None away with a TypeError before the C++ function runs.
nb::object none() { return nb::none(); }

// Binds the commit writes and the lookup by sha. Where repo appears it is optional, and None
// reaches the C++ function unchanged, so the choice of a default repository is made there and not
// in this layer.
void bind_commits(nb::handle cls) {
  // The client parameter is there only because a method needs a self. The key is computed from the
  // sha and the repo alone, without touching the client.
  method(cls, "_commit_key", [](C&, nb::handle sha, nb::handle repo) { return h::commit_key(sha, repo); },
         arg("commit_sha"), arg("repo").none() = none());
  method(cls, "upsert_commit", &h::upsert_commit, arg("commit"));
  method(cls, "get_commit", &h::get_commit, arg("commit_sha"), arg("repo").none() = none());
  method(cls, "update_commit_summary", &h::update_commit_summary, arg("commit_sha"),
         arg("summary").none() = none(), arg("embedding").none() = none(),
         arg("repo").none() = none());
  method(cls, "add_commit_file_edge", &h::add_commit_file_edge, arg("commit_sha"), arg("file_path"),
         arg("repo").none() = none());
  // The order of arguments is the reverse of add_commit_file_edge: here the file path comes first
  // and the commit sha second. Positional callers must mind this, because this layer does not tell
  // one string from the other. The pairs of add_commit_edges_batch put the sha first.
  method(cls, "add_modified_in_edges", &h::add_modified_in_edges, arg("file_path"),
         arg("commit_sha"), arg("repo").none() = none());
  method(cls, "upsert_commits_batch", &h::upsert_commits_batch, arg("commits"),
         arg("keep_enrichment").none() = false,
         "upsert_commit for every map in one statement; with keep_enrichment a stored non-null "
         "summary or embedding is not replaced by null. Errors reach the caller.");
  method(cls, "add_commit_edges_batch", &h::add_commit_edges_batch, arg("pairs"),
         arg("repo").none() = none(),
         "add_commit_file_edge and add_modified_in_edges for (commit_sha, file_path) pairs, a "
         "few statements in all; returns the edges written. Errors reach the caller.");
}

// Binds the searches and counts over stored commits. Several arguments here have .none() but no
// default: the caller must pass them, yet may pass None. For example get_commit_summary_stats() is
// a TypeError, while get_commit_summary_stats(None) reaches the C++ function.
void bind_commit_search(nb::handle cls) {
  method(cls, "get_commits_for_file", &h::get_commits_for_file, arg("file_path"),
         arg("limit") = 10, arg("repo").none() = none());
  // The file path and the query vector are both required and may both be None. The text search
  // below accepts None for neither of its two leading arguments.
  method(cls, "search_commits_semantic", &h::search_commits_semantic, arg("file_path").none(),
         arg("query_embedding").none(), arg("limit") = 10, arg("repo").none() = none());
  method(cls, "search_commits_text", &h::search_commits_text, arg("file_path"), arg("query"),
         arg("limit") = 10, arg("repo").none() = none());
  method(cls, "get_commit_embedding_stats", &h::get_commit_embedding_stats, arg("repo").none(),
         arg("file_path").none() = none());
  method(cls, "get_commit_summary_stats", &h::get_commit_summary_stats, arg("repo").none());
  // The repo may be None but commit_shas may not, so a caller with nothing to count has to pass an
  // empty collection.
  method(cls, "count_commits_with_embeddings", &h::count_commits_with_embeddings,
         arg("repo").none(), arg("commit_shas"));
  // Works on its two arguments alone and ignores the client. Both accept None, so a missing vector
  // is handled by h::cosine_similarity and does not end in a TypeError here.
  method(cls, "_cosine_similarity", [](C&, nb::handle a, nb::handle b) { return h::cosine_similarity(a, b); },
         arg("a").none(), arg("b").none());
}

void bind_file_queries(nb::handle cls) {
  // Called with a path alone, this asks for at most 100 entities from offset 0 and leaves their
  // text out. A caller who wants more than one page has to move offset itself.
  method(cls, "get_entities_by_file", &h::get_entities_by_file, arg("file_path"),
         arg("repo").none() = none(), arg("entity_types").none() = none(), arg("limit") = 100,
         arg("offset") = 0, arg("include_text") = false, arg("max_text_length") = 2000);
  // Unlike get_entities_by_file this has no offset, so a caller cannot page through the records. A
  // file that may hold more than 10000 of them needs a higher limit.
  method(cls, "get_entity_records_by_file", &h::get_entity_records_by_file, arg("file_path"),
         arg("repo").none() = none(), arg("limit") = 10000);
  method(cls, "delete_entities_by_ids", &h::delete_entities_by_ids, arg("entity_ids").none());
  method(cls, "delete_relationships_by_file_and_line_ranges",
         &h::delete_relationships_by_file_and_line_ranges, arg("file_path"), arg("line_ranges"),
         arg("repo").none() = none());
  // Differs from the method above by one letter in the name and by taking file_paths in place of
  // file_path. The keyword names differ too, so a keyword call to the wrong one fails with a
  // TypeError.
  method(cls, "delete_relationships_by_files_and_line_ranges",
         &h::delete_relationships_by_files_and_line_ranges, arg("file_paths"), arg("line_ranges"),
         arg("repo").none() = none());
  method(cls, "update_entity_path", &h::update_entity_path, arg("old_path"), arg("new_path"),
         arg("repo").none() = none());
}

void bind_baselines(nb::handle cls) {
  // Everything after repo is keyword only, so the four state values cannot be mixed up by
  // position. Left out, stat_cache and trie arrive as None, while root_hash and
  // scan_config_fingerprint arrive as empty strings. An explicit None is passed on as None for all
  // four.
  method(cls, "save_change_detection_state", &h::save_change_detection_state, arg("repo"),
         nb::kw_only(), arg("stat_cache").none() = none(), arg("trie").none() = none(),
         arg("root_hash").none() = "", arg("scan_config_fingerprint").none() = "");
  method(cls, "load_change_detection_state", &h::load_change_detection_state, arg("repo").none());
  // Like _commit_key, this derives its result from the arguments alone and takes the client only
  // to be a method.
  method(cls, "_file_baseline_key",
         [](C&, nb::handle repo, nb::handle path) { return h::file_baseline_key(repo, path); },
         arg("repo").none(), arg("file_path").none());
  method(cls, "upsert_file_baseline", &h::upsert_file_baseline, arg("document"));
  method(cls, "upsert_file_baselines_batch", &h::upsert_file_baselines_batch,
         arg("documents").none());
  method(cls, "get_file_baseline", &h::get_file_baseline, arg("repo").none(), arg("file_path").none());
  method(cls, "delete_file_baseline", &h::delete_file_baseline, arg("repo").none(),
         arg("file_path").none());
  method(cls, "move_file_baseline", &h::move_file_baseline, arg("repo").none(),
         arg("old_path").none(), arg("new_path").none());
  method(cls, "clear_file_baselines", &h::clear_file_baselines, arg("repo").none());
}

void bind_clearing(nb::handle cls) {
  // With only a repo given, the call asks for the commits to be cleared too and for the repository
  // metadata to be kept. A caller who wants to keep the commit history must pass
  // clear_commits=False.
  method(cls, "clear_repo_index_data", &h::clear_repo_index_data, arg("repo").none(),
         arg("clear_commits").none() = true, arg("clear_repo_metadata").none() = false);
  // Takes no repo argument, so a caller cannot narrow it to one repository. The method above is
  // the one for that.
  method(cls, "clear_all_index_data", &h::clear_all_index_data);
  method(cls, "clear_repo_dependency_edges", &h::clear_repo_dependency_edges, arg("repo").none(),
         arg("include_incoming").none() = true);
}

void bind_cache(nb::handle cls) {
  method(cls, "get_cached_embeddings", &h::get_cached_embeddings, arg("content_hashes").none(),
         arg("model").none() = none());
  method(cls, "cache_embeddings", &h::cache_embeddings, arg("entries").none());
  // The first four arguments must be given, though None is accepted for them. The last four
  // default to None, so older positional calls keep working only if new arguments go at the end.
  method(cls, "save_indexing_checkpoint", &h::save_indexing_checkpoint, arg("repo").none(),
         arg("batch_index").none(), arg("files_completed").none(), arg("stats").none(),
         arg("tree_hash").none() = none(), arg("head_sha").none() = none(),
         arg("vantor_checkpoint").none() = none(), arg("generation_id").none() = none());
  method(cls, "get_indexing_checkpoint", &h::get_indexing_checkpoint, arg("repo").none());
  method(cls, "delete_indexing_checkpoint", &h::delete_indexing_checkpoint, arg("repo").none());
}

void bind_registry(nb::handle cls) {
  method(cls, "get_repo_config", &h::get_repo_config, arg("repo").none());
  // The eleven settings are passed to C++ as one list without names. A new setting therefore has
  // to be added in three places in the same order: the lambda parameters, the loop below and the
  // arg list.
  method(cls, "upsert_repo_config",
         [](C& c, nb::handle repo, nb::handle path, nb::handle ingest_commits,
            nb::handle summarize_commits, nb::handle embed_commits, nb::handle commit_limit,
            nb::handle last_commit_sha, nb::handle last_embedded_commit_sha,
            nb::handle last_summarized_commit_sha, nb::handle indexed_at, nb::handle version_stamp,
            nb::handle generations) {
           // Position is the only thing that identifies a field: path is at index 0, commit_limit
           // at 4 and generations at 10. Note that summarize_commits precedes embed_commits, but
           // last_embedded_commit_sha precedes last_summarized_commit_sha.
           nb::list fields;
           for (nb::handle v : {path, ingest_commits, summarize_commits, embed_commits, commit_limit,
                                last_commit_sha, last_embedded_commit_sha,
                                last_summarized_commit_sha, indexed_at, version_stamp, generations})
             fields.append(v);
           // The list has eleven entries whatever the caller gave. An argument left out and an
           // explicit None both appear as None, so h::upsert_repo_config cannot tell them apart.
           return h::upsert_repo_config(c, repo, fields);
         },
         arg("repo").none(), arg("path").none() = none(), arg("ingest_commits").none() = none(),
         arg("summarize_commits").none() = none(), arg("embed_commits").none() = none(),
         arg("commit_limit").none() = none(), arg("last_commit_sha").none() = none(),
         arg("last_embedded_commit_sha").none() = none(),
         arg("last_summarized_commit_sha").none() = none(), arg("indexed_at").none() = none(),
         arg("version_stamp").none() = none(), arg("generations").none() = none());
  method(cls, "list_repos", &h::list_repos);
  method(cls, "delete_repo_config", &h::delete_repo_config, arg("repo").none());
}

void bind_stats(nb::handle cls) {
  // One row yields two methods over the same selection: a single count and the counts per
  // repository. The selection string tells the shared C++ functions what to count.
  struct Pair {
    const char* count;
    const char* by_repo;
    const char* selection;
  };
  static const Pair kPairs[] = {
      {"count_entities", "get_entity_counts_by_repo", "entities"},
      {"count_imports_with_absolute_from_name", "get_imports_with_absolute_from_name_counts_by_repo",
       "absolute_imports"},
      {"count_dangling_relationships", "get_dangling_relationship_counts_by_repo", "dangling"},
      {"count_invalid_relationship_metadata", "get_invalid_relationship_metadata_counts_by_repo",
       "invalid_metadata"},
  };
  // The four rows become eight methods. The first row, for instance, defines count_entities and
  // get_entity_counts_by_repo, both of which pass "entities" on. A further statistic needs a new
  // row and a selection name the C++ functions know.
  for (const Pair& p : kPairs) {
    // The lambdas run long after this loop has ended, so both capture their own copy of the string
    // and hold no reference to a loop variable.
    std::string selection = p.selection;
    method(cls, p.count,
           [selection](C& c, nb::handle repo) { return h::count_selection(c, selection, repo); },
           arg("repo").none() = none());
    method(cls, p.by_repo,
           [selection](C& c, nb::handle repo) { return h::counts_by_repo(c, selection, repo); },
           arg("repo").none() = none());
  }
  // The limit defaults to 50000 and does not accept None, so a caller cannot use None to ask for
  // an unlimited run.
  method(cls, "backfill_import_relationship_sources", &h::backfill_import_relationship_sources,
         arg("repo").none() = none(), arg("limit") = 50000);
  method(cls, "get_relationship_confidence_by_file", &h::get_relationship_confidence_by_file,
         arg("repo").none(), arg("file_paths").none() = none());
  method(cls, "get_stats", &h::get_stats);
}

}  // namespace

void bind_history(nb::module_& m) {
  // Looks up the Python type that was registered for the C++ class. ArangoClient must already be
  // bound when this runs, because for an unregistered class nanobind returns a null handle and
  // there would be nothing to attach the methods to.
  nb::handle cls = nb::type<C>();
  bind_commits(cls);
  bind_commit_search(cls);
  bind_file_queries(cls);
  bind_baselines(cls);
  bind_clearing(cls);
  bind_cache(cls);
  bind_registry(cls);
  bind_stats(cls);

  // Both attributes exist from import on, with None as their start value. They are set before
  // get_arango is published, and get_arango is handed the module that carries them.
  m.attr("_arango_client") = nb::none();
  m.attr("_arango_connect_failed") = nb::none();
  // Without a scope the function replaces any earlier definition instead of
  // becoming an overload of it.
  nb::module_ module = m;
  // The function takes no Python arguments. The lambda captures the module and passes it on, so
  // h::get_arango can reach the module's attributes without importing it by name.
  nb::object get_arango = nb::cpp_function([module]() { return h::get_arango(module); },
                                           nb::name("get_arango"),
                                           nb::sig("def get_arango() -> kestrune.storage.arango.ArangoClient"),
                                           "The process's ArangoClient, connected on first use.");
  // A function made without a scope belongs to no module, so it has to be stored under its name by
  // hand.
  m.attr("get_arango") = get_arango;
}
