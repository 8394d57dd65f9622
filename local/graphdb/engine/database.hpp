// Public API of the graph engine: databases, collections, indexes,
// documents and AQL, all in memory. Every public call is one statement:
// it either commits completely or leaves nothing behind. Writes to one
// database go one at a time; reads run in parallel, and never wait for a
// running AQL statement or import: they see the state before it or after
// it, never a part of it.
//
// Persistence is the caller's: every committed statement hands its list
// of mutations to the commit hook (writers go one at a time, so the hook
// sees commits in commit order; when the hook throws, the statement is
// rolled back and the error propagates; the hook must not call back into
// the engine; reads may run while it works). At start-up, before serving, `apply` replays mutations
// (journal or snapshot) without calling the hook; `snapshot` lists
// mutations that rebuild the current state.
//
// Strings are compared by code point; the server's ICU collation may order
// mixed-case strings differently. Invalid UTF-8 in query text becomes
// U+FFFD, so results always serialise as valid JSON.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "error.hpp"

namespace graphdb {

// Documents keep their attribute order.
using Json = nlohmann::ordered_json;

enum class CollectionType { kDocument = 2, kEdge = 3 };

struct CollectionInfo {
  std::string id;    // numeric string, unique within the engine
  std::string name;
  CollectionType type = CollectionType::kDocument;
  bool is_system = false;  // name starts with "_"
};

// Index description as given by a client. `type` is "persistent", or its
// aliases "hash" and "skiplist" (stored as given).
struct IndexSpec {
  std::string type = "persistent";
  std::vector<std::string> fields;  // attribute paths, "." separates levels
  bool unique = false;
  bool sparse = false;
  std::string name;  // generated when empty
};

struct IndexInfo {
  std::string id;    // "<collection>/<number>"; the primary index is "<c>/0"
  std::string name;  // "primary", "edge", or the index name
  std::string type;  // "primary", "edge", "persistent", "hash", "skiplist"
  std::vector<std::string> fields;
  bool unique = false;
  bool sparse = false;

  // ArangoDB's index description: id, name, type, fields, unique, sparse,
  // and for persistent indexes deduplicate/estimates/cacheEnabled.
  Json to_json() const;
};

// Options of update/replace/remove through the document API.
struct WriteOptions {
  bool keep_null = true;       // update: null in the patch is stored
  bool merge_objects = true;   // update: nested objects merged recursively
  std::optional<std::string> expected_rev;  // mismatch -> 1200 with HTTP 412
};

// Insert behaviour for an existing `_key` (ArangoDB's overwriteMode).
enum class OverwriteMode { kConflict, kIgnore, kReplace, kUpdate };

struct InsertOptions {
  OverwriteMode overwrite_mode = OverwriteMode::kConflict;
  bool keep_null = true;       // for kUpdate
  bool merge_objects = true;   // for kUpdate
};

struct WriteResult {
  std::string id;       // "<collection>/<key>"
  std::string key;
  std::string rev;      // revision after the write (of the removed doc for remove)
  std::string old_rev;  // previous revision, empty when there was none
  Json new_doc;         // stored document after the write; null after remove
  Json old_doc;         // document before the write; null for a fresh insert
  bool ignored = false; // insert with OverwriteMode::kIgnore hit an existing key
};

struct QueryOptions {
  bool fail_on_warning = false;  // turn the first warning into an error
  bool full_count = false;       // report extra.stats.fullCount
  // Limits; 0 means none. A statement running longer than max_runtime
  // seconds fails with 1500 (HTTP 410); one growing the heap of its thread
  // by more than memory_limit bytes fails with 32. Writes are rolled back.
  double max_runtime = 0;
  uint64_t memory_limit = 0;
  // Hand the result out as `QueryResult::rows` (shared, immutable values:
  // stored documents are not copied) instead of `QueryResult::result`.
  bool shared_rows = false;
};

class StoredDoc;  // stored_doc.hpp

// A value of a result that may be shared with the storage: never modified.
// Either a JSON value or a stored document, which is decoded only when its
// JSON is asked for (once per SharedValue object; not thread-safe) and is
// otherwise written out straight from its stored form.
class SharedValue {
 public:
  SharedValue() = default;
  SharedValue(std::shared_ptr<const Json> value) : json_(std::move(value)) {}
  SharedValue(std::shared_ptr<const StoredDoc> doc) : doc_(std::move(doc)) {}

  explicit operator bool() const { return json_ || doc_; }
  // The stored document this value is, or nullptr.
  const std::shared_ptr<const StoredDoc>& stored() const { return doc_; }
  // True for a stored document whose JSON has not been built.
  bool undecoded() const { return doc_ && !json_; }
  const std::shared_ptr<const Json>& json() const;
  const Json& operator*() const { return *json(); }
  // Appends the compact JSON text (dump_compact).
  void append_json(std::string& out) const;

 private:
  mutable std::shared_ptr<const Json> json_;
  std::shared_ptr<const StoredDoc> doc_;
};

struct QueryResult {
  Json result = Json::array();  // the statement's result array
  // With QueryOptions::shared_rows, the result is here instead (and
  // `result` stays empty). The values stay valid and unchanged after the
  // statement: later writes replace stored documents, they never modify them.
  std::vector<SharedValue> rows;
  // {"warnings":[{"code":N,"message":"..."}],
  //  "stats":{"writesExecuted","writesIgnored","scannedFull","scannedIndex",
  //           "filtered","executionTime"[, "fullCount"]}}
  // fullCount: rows that reached the last top-level LIMIT (the result size
  // when there is none).
  Json extra = Json::object();
};

// What a statement reads and needs, found without running it.
struct QueryInfo {
  std::vector<std::string> collections;  // named in the text or bound, sorted
  std::vector<std::string> bind_names;   // declared bind parameters, sorted ("@c" for @@c)
  bool writes = false;
};

// Bulk import (ArangoDB's /_api/import).
struct ImportOptions {
  OverwriteMode on_duplicate = OverwriteMode::kConflict;  // onDuplicate
  bool complete = false;   // any error: nothing is imported, the error is thrown
  bool overwrite = false;  // remove every document first (in the same statement)
};

struct ImportResult {
  uint64_t created = 0, errors = 0, empty = 0, updated = 0, ignored = 0;
  // One line per failed document: "at position N: creating document failed
  // with error '<message>', offending document: <JSON>".
  std::vector<std::string> details;
};

// One committed change, for journals and snapshots.
struct Mutation {
  enum class Kind {
    kCreateDatabase,    // database
    kDropDatabase,      // database
    kCreateCollection,  // database, collection, payload {"id","type","isSystem"}
    kDropCollection,    // database, collection
    kTruncate,          // database, collection
    kCreateIndex,       // database, collection, payload = IndexInfo::to_json()
    kDropIndex,         // database, collection, payload {"id"}
    kPut,               // database, collection, payload = whole stored document (or null with `stored`)
    kRemove,            // database, collection, payload {"_key"}
  };
  Kind kind;
  std::string database;
  std::string collection;
  Json payload;
  // kPut: the stored form of payload, when the writer has it (its text is
  // written without walking the tree). A statement's writes carry only this,
  // with a null payload: to_json and apply read the document from it.
  std::shared_ptr<const StoredDoc> stored = nullptr;

  Json to_json() const;                        // {"op","db","col","data"}
  void append_json(std::string& out) const;    // the compact text of to_json()
  static Mutation from_json(Json j);           // throws ArangoError(10) when malformed
};

using CommitHook = std::function<void(const std::vector<Mutation>&)>;

class Engine {
 public:
  Engine();  // holds the database "_system"
  ~Engine();
  Engine(const Engine&) = delete;
  Engine& operator=(const Engine&) = delete;

  // Persistence hooks.
  void set_commit_hook(CommitHook hook);
  void apply(const std::vector<Mutation>& mutations);  // replay; hook not called
  // The same for a whole snapshot: documents are stored without touching
  // the indexes of their collections, which are built afterwards, all at
  // once, by the tasks take_index_builds() returns (independent of each
  // other; run them all, on any threads, before any other call). The state
  // is then the one `apply` would have made.
  void apply_deferring_indexes(const std::vector<Mutation>& mutations);
  std::vector<std::function<void()>> take_index_builds();
  std::vector<Mutation> snapshot() const;

  // Databases. Names: letter first, then letters, digits, "_", "-"; 64 bytes.
  std::vector<std::string> list_databases() const;  // sorted, "_system" included
  bool has_database(const std::string& name) const;
  void create_database(const std::string& name);  // 1229 bad name, 1207 exists
  void drop_database(const std::string& name);    // 1228 missing, 1230 "_system"

  // Collections. Every call below throws 1228 for an unknown database and
  // 1203 for an unknown collection.
  CollectionInfo create_collection(const std::string& db, const std::string& name,
                                   CollectionType type, bool is_system = false);
  CollectionInfo get_collection(const std::string& db, const std::string& name) const;
  bool has_collection(const std::string& db, const std::string& name) const;
  std::vector<CollectionInfo> list_collections(const std::string& db) const;  // by name
  uint64_t count(const std::string& db, const std::string& collection) const;
  void truncate(const std::string& db, const std::string& collection);  // keeps indexes
  void drop_collection(const std::string& db, const std::string& collection);

  // Indexes. ensure_index returns the index and whether it was created
  // (false: an identical one existed). Unique creation over duplicates
  // throws 1210 and leaves nothing behind.
  std::pair<IndexInfo, bool> ensure_index(const std::string& db, const std::string& collection,
                                          const IndexSpec& spec);
  std::vector<IndexInfo> list_indexes(const std::string& db, const std::string& collection) const;
  IndexInfo get_index(const std::string& db, const std::string& collection,
                      const std::string& id) const;  // id "c/N" or "N"; 1212 missing
  void drop_index(const std::string& db, const std::string& collection, const std::string& id);

  // Documents.
  WriteResult insert(const std::string& db, const std::string& collection, const Json& doc,
                     const InsertOptions& options = {});
  std::optional<Json> get(const std::string& db, const std::string& collection,
                          const std::string& key) const;
  WriteResult update(const std::string& db, const std::string& collection, const std::string& key,
                     const Json& patch, const WriteOptions& options = {});
  WriteResult replace(const std::string& db, const std::string& collection,
                      const std::string& key, const Json& doc, const WriteOptions& options = {});
  WriteResult remove(const std::string& db, const std::string& collection, const std::string& key,
                     const WriteOptions& options = {});

  // AQL. `bind_vars` is an object: "x" binds @x, "@c" binds @@c.
  QueryResult query(const std::string& db, const std::string& text,
                    const Json& bind_vars = Json::object(), const QueryOptions& options = {});
  // The same with bind values the statement shares (no copy of them is made;
  // its rows may hold parts of them).
  QueryResult query(const std::string& db, const std::string& text, std::shared_ptr<const Json> bind_vars,
                    const QueryOptions& options);
  // Syntax check only: bind parameters need no values, collections need
  // not exist.
  QueryInfo parse_query(const std::string& text) const;
  // Everything `query` checks before it runs (syntax, bind parameters,
  // collections, access after modification), without running.
  QueryInfo prepare_query(const std::string& db, const std::string& text, const Json& bind_vars) const;

  // Documents in one statement; `docs` entries that are null count as
  // empty lines. Errors per document are counted (1203/1228 for the
  // whole call); with `complete`, the first one is thrown and nothing stays.
  ImportResult import_documents(const std::string& db, const std::string& collection,
                                const std::vector<Json>& docs, const ImportOptions& options);

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

// Key rules, shared with the server's URL handling.
bool is_valid_key(const std::string& key);             // 1..254 bytes, allowed characters
bool is_valid_document_id(const std::string& id);      // "<collection name>/<valid key>"
bool is_valid_collection_name(const std::string& name, bool allow_system);
bool is_valid_database_name(const std::string& name);

}  // namespace graphdb
