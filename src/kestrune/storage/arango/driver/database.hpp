// Database, collection and graph handles of the ArangoDB driver.
//
// Handles are cheap values over a shared Transport; making one sends
// nothing. Every operation is one or a few HTTP requests and blocks.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "kestrune/core/api.hpp"
#include "kestrune/storage/arango/driver/transport.hpp"

namespace kestrune::arango::driver {

class Collection;
class Graph;

class KESTRUNE_API Database : public std::enable_shared_from_this<Database> {
 public:
  // Always held by a shared_ptr: collection and graph handles keep it.
  Database(std::shared_ptr<Transport> transport, std::string name, Credentials auth);

  const std::string& name() const { return name_; }

  // Databases (asked through "_system" with this handle's credentials).
  bool has_database(const std::string& name);
  void create_database(const std::string& name);

  // Collections.
  bool has_collection(const std::string& name);
  Json create_collection(const std::string& name, bool edge);
  Collection collection(const std::string& name) const;

  // Named graphs. `edge_definitions`: maps with edge_collection,
  // from_vertex_collections, to_vertex_collections.
  bool has_graph(const std::string& name);
  Json create_graph(const std::string& name, const Json& edge_definitions);
  Graph graph(const std::string& name) const;

  // Runs one AQL statement and reads its cursor to the end. `bind_vars` is
  // an object, or null for none. Returns the rows as an array. `batch_size`
  // (0: the server's) bounds the rows of one reply: a statement whose rows
  // are all wanted at once is read in one reply instead of one per 1000 rows.
  Json aql(const std::string& query, const Json& bind_vars, size_t batch_size = 0);
  // The same with the whole cursor request already written as JSON text
  // ({"query": ..., "bindVars": {...}}). The buffer is handed back.
  Json aql_request(std::string& request_json);
  // aql() and aql_request() with the rows built as Python values straight
  // from the reply bytes. Need the GIL.
  nanobind::list aql_python(const std::string& query, const Json& bind_vars);
  nanobind::list aql_request_python(std::string& request_json);

  // One request under /_db/<name>; `api` starts with "/_api/". Error
  // statuses throw ServerError.
  Reply call(const char* method, const std::string& api, const Json* body = nullptr);
  // The same without turning an error status into an exception.
  Reply send(const char* method, const std::string& api, const Json* body = nullptr);
  // Throws the ServerError of an error reply of this handle.
  [[noreturn]] void fail(const Reply& reply) const;

 private:

  std::shared_ptr<Transport> transport_;
  std::string name_;
  std::string prefix_;  // "/_db/<encoded name>"
  Credentials auth_;
};

class KESTRUNE_API Collection {
 public:
  Collection(std::shared_ptr<Database> db, std::string name)
      : db_(std::move(db)), name_(std::move(name)) {}

  const std::string& name() const { return name_; }

  bool has(const std::string& key);
  std::optional<Json> get(const std::string& key);  // nullopt when missing
  Json insert(const Json& doc);                      // {_id, _key, _rev}
  // Partial update / whole replacement of the document named by its `_key`
  // (or `_id`). A `_rev` in `doc` must still match the stored revision.
  Json update(const Json& doc);
  Json replace(const Json& doc);
  // Removes the document; a missing one raises ServerError (1202).
  void remove(const std::string& key);
  int64_t count();
  void truncate();
  Json add_index(const Json& description);

 private:
  std::string document_path(const std::string& key) const;
  std::string key_of(const Json& doc) const;
  Json write(const char* method, const Json& doc);

  std::shared_ptr<Database> db_;
  std::string name_;
};

struct EdgeDefinition {
  std::string edge_collection;
  std::vector<std::string> from_vertex_collections;
  std::vector<std::string> to_vertex_collections;
};

class KESTRUNE_API Graph {
 public:
  Graph(std::shared_ptr<Database> db, std::string name)
      : db_(std::move(db)), name_(std::move(name)) {}

  const std::string& name() const { return name_; }

  // The graph's definitions in the driver's form (edge_collection,
  // from_vertex_collections, to_vertex_collections).
  Json edge_definitions();
  bool has_edge_definition(const std::string& edge_collection);
  void create_edge_definition(const EdgeDefinition& def);
  void replace_edge_definition(const EdgeDefinition& def);

 private:
  Json read();  // the graph object of the server

  std::shared_ptr<Database> db_;
  std::string name_;
};

// The server's form {"collection","from","to"} of a driver-form definition.
KESTRUNE_API Json edge_definition_to_server(const Json& def);

}  // namespace kestrune::arango::driver
