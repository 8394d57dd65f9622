// ArangoClient: the graph store over one ArangoDB database.
//
// Methods are grouped by concern, one source file each: connection and
// schema (client.cpp, schema.cpp), keys and query routines (keys.cpp,
// query.cpp), fenced entity writes (fencing.cpp), entity reads and per-file
// deletion (entities.cpp), vertices and endpoint resolution (vertices.cpp),
// relationship and file-contains edges (edges.cpp), dependency queries
// (dependencies.cpp), endpoint repair (repair.cpp).
//
// Methods take and return Python values where the caller's values cross the
// boundary; every server request releases the GIL while it waits. The class
// takes no lock: one instance may be shared, unguarded, as the process-wide
// store.
#pragma once

#include <nanobind/nanobind.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "kestrune/core/api.hpp"
#include "kestrune/core/py/log.hpp"
#include "kestrune/storage/arango/driver/client.hpp"
#include "kestrune/storage/arango/driver/database.hpp"

namespace kestrune::arango {

namespace nb = nanobind;
using Json = driver::Json;

// The module's logger, "kestrune.storage.arango".
KESTRUNE_API py::Logger& logger();

// An attribute of the module's `settings` (kestrune.storage.arango.settings),
// looked up at every call, so that replacing the module attribute takes
// effect. setting_or gives `fallback` when the object lacks the attribute.
KESTRUNE_API nb::object setting(const char* name);
KESTRUNE_API nb::object setting_or(const char* name, nb::handle fallback);

// (vertex id, endpoint kind).
using Endpoint = std::pair<std::string, std::string>;

class KESTRUNE_API ArangoClient {
 public:
  ArangoClient() = default;

  // --- connection and schema -------------------------------------------
  void connect();
  void close();
  // The database handle; std::runtime_error while not connected.
  std::shared_ptr<driver::Database> db() const;
  const std::shared_ptr<driver::Client>& client_handle() const { return client_; }
  const std::shared_ptr<driver::Database>& db_handle() const { return db_; }
  void ensure_collections();
  void ensure_graph();
  void ensure_index(driver::Collection& collection, const Json& index);

  // --- keys and names (pure) -------------------------------------------
  static std::string sanitize_key(std::string_view raw);
  static std::string file_key(const std::string& file_path, const std::string& repo);
  static std::string file_vertex_id(const std::string& file_path, const std::string& repo);
  static std::string symbol_key(const std::string& symbol_name, const std::string& repo,
                                const std::string& kind);
  static std::string relationship_edge_key(const std::string& repo, const std::string& file_path,
                                           const std::string& line,
                                           const std::string& from_entity,
                                           const std::string& rel_type,
                                           const std::string& to_entity);
  static std::string base_entity_name(std::string_view name);
  static bool is_absolute_filesystem_path(std::string_view value);
  static std::string canonical_relationship_from_entity(const std::string& from_entity,
                                                        const std::string& rel_type,
                                                        const std::string& file_path);
  static std::string relationship_resolution_status(const std::string& from_kind,
                                                    const std::string& to_kind,
                                                    const std::string& rel_type);

  // --- query routines ---------------------------------------------------
  // Rows of one statement, every batch read, in batches of up to
  // `batch_size` rows (0: the server's). `bind_vars` null: none.
  Json aql(const std::string& query, const Json& bind_vars, size_t batch_size = 0) const;
  // The rows as Python values, built straight from the reply bytes.
  nb::list aql_python(const std::string& query, const Json& bind_vars) const;
  nb::list aql_list(const std::string& query, nb::handle bind_vars) const;
  nb::list aql_dicts(const std::string& query, nb::handle bind_vars) const;

  // --- fenced entity writes --------------------------------------------
  std::string upsert_entity(nb::handle entity);
  int64_t upsert_entities_with_fencing(nb::handle repo, nb::handle entities, nb::handle lock_token,
                                       nb::handle lock_owner_id);

  // --- entity reads and per-file deletion -------------------------------
  nb::object get_entity(const std::string& entity_id);
  nb::list get_entity_by_name(nb::handle name, nb::handle file, nb::handle repo);
  bool entity_exists(nb::handle name, nb::handle repo);
  bool file_exists_in_entities(const std::string& file_path, nb::handle repo);
  nb::set get_entity_base_names_by_file(nb::handle file_path, nb::handle repo);
  int64_t delete_entities_by_file(const std::string& file_path, nb::handle repo);

  // --- vertices and endpoint resolution ---------------------------------
  // `repo` empty: no repository.
  std::string ensure_file_node(const std::string& file_path, const std::string& repo);
  // ensure_file_node of every (path, repo) in one statement; the ids in
  // order. When the statement fails, one by one (each failure logged).
  std::vector<std::string> ensure_file_nodes(
      const std::vector<std::pair<std::string, std::string>>& nodes);
  nb::list get_indexed_file_paths(nb::handle repo);
  std::string ensure_symbol_node(const std::string& symbol_name, const std::string& repo,
                                 const std::string& kind);
  // Rows {id, name, file}; `repo`/`file_path` nullopt: no filter.
  Json entity_candidates(const std::string& entity_name, const std::optional<std::string>& repo,
                         const std::optional<std::string>& file_path, int64_t limit);
  std::optional<std::string> resolve_entity_vertex(const std::string& entity_name,
                                                   const std::optional<std::string>& repo,
                                                   const std::optional<std::string>& file_hint);
  Endpoint resolve_relationship_endpoint(const std::string& endpoint,
                                         const std::string& entity_name,
                                         const std::string& rel_type,
                                         const std::optional<std::string>& repo,
                                         const std::optional<std::string>& file_path,
                                         const std::optional<std::string>& explicit_vertex_id);

  // One end of a relationship as resolve_relationship_endpoint takes it.
  struct EndpointQuery {
    std::string endpoint;  // "from" or "to"
    std::string entity_name;
    std::string rel_type;
    std::optional<std::string> file_path;
    std::optional<std::string> explicit_vertex_id;
  };
  // The ends of many relationships (bulk_endpoints.cpp): the endpoints that
  // resolve_relationship_endpoint gives one by one, in order, with the same
  // file and symbol vertices written, in a few statements (entity lookups
  // with IN over the batch, one write per vertex collection). nullopt when
  // a statement failed (nothing logged): the caller resolves one by one.
  std::optional<std::vector<Endpoint>> resolve_relationship_endpoints(
      const std::vector<EndpointQuery>& ends, const std::optional<std::string>& repo);

  // --- relationship and file-contains edges -----------------------------
  void add_relationship(nb::handle from_entity, nb::handle to_entity, nb::handle rel_type,
                        nb::handle metadata, nb::handle from_vertex_id, nb::handle to_vertex_id);
  int64_t add_relationships_batch(nb::handle relationships, nb::handle repo);
  void add_file_contains_edge(nb::handle file_path, nb::handle entity_id, nb::handle repo);
  int64_t add_file_contains_edges_batch(nb::handle edges);

  // --- dependency queries -----------------------------------------------
  nb::list find_dependencies(nb::handle entity_name, nb::handle depth, nb::handle direction,
                             nb::handle repo);

  // --- endpoint repair ---------------------------------------------------
  int64_t reconcile_relationship_endpoints(nb::handle repo, int64_t limit);
  nb::dict reconcile_relationship_endpoints_scoped(nb::handle repo, nb::handle changed_files,
                                                   nb::handle impacted_names,
                                                   nb::handle include_dangling, int64_t limit);
  int64_t cleanup_orphan_symbol_nodes(nb::handle repo, int64_t limit);

 private:
  // Repairs one candidate row; returns "updated", "noop" or "failed".
  const char* repair_candidate(driver::Collection& relationships, const Json& candidate);

  std::shared_ptr<driver::Client> client_;
  std::shared_ptr<driver::Database> db_;
};

// The rows of an AQL reply that are objects.
KESTRUNE_API nb::list only_dicts(nb::list rows);

// Bind values for the optional repository filter "@repo == null OR x.repo == @repo".
KESTRUNE_API Json nullable_text(const std::optional<std::string>& v);

// The endpoint kind of a vertex id, named by its collection: "code_entity",
// "file", "symbol", else "custom".
KESTRUNE_API std::string endpoint_kind(const std::string& vertex_id);

// The file vertex of `path` (`repo` empty: no repository) under its file key.
KESTRUNE_API Json file_node_doc(const std::string& key, const std::string& path, const std::string& repo);

// The documents of `docs` with the first (keep_first) or the last of each
// "_key", in the order of the kept ones. One statement must not write a key
// twice: an UPSERT does not see the statement's own earlier writes.
KESTRUNE_API Json one_per_key(Json docs, bool keep_first);
// {name: one_per_key(docs, keep_first)}, the bind variables of a batch write,
// made without copying the documents.
KESTRUNE_API Json batch_bind(const char* name, Json docs, bool keep_first);

}  // namespace kestrune::arango
