// In-memory storage of one database: collections of immutable documents,
// their secondary indexes, and the undo log that makes a statement
// all-or-nothing. Callers hold the database lock.
#pragma once

#include <atomic>
#include <map>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "database.hpp"
#include "stored_doc.hpp"

namespace graphdb {

using DocPtr = std::shared_ptr<const StoredDoc>;

// Value of an attribute path ("a.b") in a document; null when missing.
const Json& path_value(const Json& doc, const std::vector<std::string>& path);
std::vector<std::string> split_path(const std::string& field);

// A hashed secondary index over one or more attribute paths. Entries are
// keyed by the concatenated canonical encodings of the fields, each
// length-prefixed, so that a prefix of fields is a prefix of the key.
class SecondaryIndex {
 public:
  explicit SecondaryIndex(IndexInfo info);
  const IndexInfo& info() const { return info_; }

  // Entry key of `doc` (a JSON tree or a stored document), or false when a
  // sparse index skips it.
  template <class Doc>
  bool entry_key(const Doc& doc, std::string& out) const;
  static void append_field(const Json& value, std::string& out);

  // Key of another document holding the same unique entry, or nullptr.
  template <class Doc>
  const std::string* conflict(const Doc& doc, const std::string& key) const;
  void add(const StoredDoc& doc, const std::string& key);
  void erase(const StoredDoc& doc, const std::string& key);
  void clear();

  // Keys whose leading fields encode to `prefix`, and their number.
  void lookup_prefix(const std::string& prefix, std::vector<std::string>& keys) const;
  // The keys of the entry `entry` (all fields encoded); nullptr when none.
  const std::unordered_set<std::string>* entry_keys(const std::string& entry) const;
  size_t count_prefix(const std::string& prefix) const;
  // Keys whose first field is a string starting with `text`, and their
  // number: one seek in the first fields' texts, then one per text found.
  void lookup_text_prefix(const std::string& text, std::vector<std::string>& keys) const;
  size_t count_text_prefix(const std::string& text) const;
  // Keys whose first field is a string ending with `text`, and those whose
  // first field is not a string (whose text the entries do not hold): one
  // pass over the entries (see entry_count).
  void lookup_text_suffix(const std::string& text, std::vector<std::string>& keys) const;
  // Number of entries: one per distinct value of the fields.
  size_t entry_count() const { return entries_.size(); }

 private:
  IndexInfo info_;
  std::vector<std::vector<std::string>> paths_;
  using Entries = std::map<std::string, std::unordered_set<std::string>>;
  Entries entries_;
  // The same entries by their exact key (views of entries_' keys): a write
  // whose entry exists finds it without descending the ordered tree.
  std::unordered_map<std::string_view, Entries::iterator> by_key_;
  // The string values of the first field in text order, each with its number
  // of entries. Entries order by the encoded size of their first field before
  // its bytes, so they cannot answer a text prefix in one seek; this can. Made
  // on the first text-prefix lookup (by a reader: under texts_mu_), kept up to
  // date by add and erase from then on (writers hold the database exclusively).
  void ensure_texts() const;
  mutable std::mutex texts_mu_;
  mutable std::atomic<bool> texts_ready_{false};
  mutable std::map<std::string, size_t, std::less<>> texts_;
};

struct Collection {
  CollectionInfo info;
  std::map<std::string, DocPtr> docs;  // by _key
  std::vector<std::unique_ptr<SecondaryIndex>> indexes;  // user indexes
  std::unique_ptr<SecondaryIndex> from_index, to_index;  // edge collections only
  uint64_t next_index_id = 1;
  // Documents were stored by a deferring replay: the indexes are rebuilt
  // from `docs` before the collection is used.
  bool indexes_stale = false;

  bool is_edge() const { return info.type == CollectionType::kEdge; }
  DocPtr find(const std::string& key) const;
  // Throws 1210 when `doc` would violate a unique index (or the primary key
  // when `replacing` is false).
  void check_unique(const StoredDoc& doc, const std::string& key) const;
  // Store without checks (the caller checked); updates every index.
  void raw_put(const std::string& key, DocPtr doc);
  // Many puts (doc set) and erases (doc null) of distinct keys, as raw_put
  // and raw_erase one by one would make them. `old` is the document the key
  // holds now (null: none). A large batch updates its indexes side by side,
  // each index on a thread of its own.
  struct Change {
    const std::string* key;
    DocPtr old, doc;
  };
  void raw_apply(const std::vector<Change>& changes);
  void raw_erase(const std::string& key);
  void rebuild_indexes();
};

// Locking: readers hold `lock` shared. Every writer first holds
// `write_lock` (writers go one at a time, in commit order), then either
// `lock` exclusively for the whole write (short writes, catalogue changes),
// or, for statements, `lock` shared while it runs with its writes set aside
// and exclusively only to apply them (see Transaction): readers never wait
// for a running statement, and they see the state before or after it.
// A statement holds `applying` (before `lock`) from handing its writes to the
// commit hook until they are applied; a snapshot holds it too, so that no
// write the journal took is missing from both the snapshot and the journal
// that follows it.
struct DatabaseState {
  std::string name;
  std::mutex write_lock;
  mutable std::mutex applying;
  mutable std::shared_mutex lock;
  std::map<std::string, std::shared_ptr<Collection>> collections;
  Collection* find(const std::string& name) const;
  Collection& get(const std::string& name) const;  // 1203
};

// Generates revisions and document keys: both come from one engine-wide
// tick that increases strictly (micro-seconds, bumped past replayed keys).
class TickSource {
 public:
  uint64_t next();
  void observe(uint64_t tick);

 private:
  std::mutex mu_;
  uint64_t last_ = 0;
};
std::string encode_rev(uint64_t tick);

// Outcome of one document write inside a transaction (no copies).
struct Written {
  std::string key;
  DocPtr new_doc;  // nullptr after remove
  DocPtr old_doc;  // nullptr for a fresh insert
  bool ignored = false;
  WriteResult to_result(const Collection& c) const;
};

// The writes of one statement: applied at once, undone on failure.
// Mutations are recorded for the commit hook only when `record` is set.
//
// A deferred transaction leaves the collections as they are while the
// statement runs (its caller holds the database lock shared only): the
// documents it writes are kept aside, checked against the collections and
// each other for key and unique-index conflicts, and read back by find().
// apply_deferred() puts them into the collections (under the exclusive
// lock); from then on it is an ordinary transaction that rollback() undoes.
class Transaction {
 public:
  Transaction(DatabaseState& db, TickSource& ticks, bool record = true, bool deferred = false)
      : db_(db), ticks_(ticks), record_(record), deferring_(deferred) {}
  ~Transaction();

  DatabaseState& db() { return db_; }

  // The document `key` of `c` as this statement sees it (its own writes
  // included); nullptr when absent.
  DocPtr find(Collection& c, const std::string& key) const;
  // Documents of `c` written while deferring and not applied yet (removed
  // ones map to nullptr); nullptr when there are none.
  const std::unordered_map<std::string, DocPtr>* set_aside(Collection& c) const;
  void apply_deferred();

  Written insert(Collection& c, const Json& doc, const InsertOptions& options);
  Written update(Collection& c, const std::string& key, const Json& patch, const WriteOptions& options);
  Written replace(Collection& c, const std::string& key, const Json& doc, const WriteOptions& options);
  Written remove(Collection& c, const std::string& key, const WriteOptions& options);

  // Records a non-document mutation (the caller already applied it).
  void record(Mutation m) {
    if (record_) mutations_.push_back(std::move(m));
  }
  const std::vector<Mutation>& mutations() const { return mutations_; }
  bool empty() const { return mutations_.empty(); }

  void commit() { undo_.clear(); committed_ = true; }
  void rollback();

 private:
  struct Undo {
    Collection* collection;
    std::string key;
    DocPtr old_doc;  // nullptr: the key was absent
  };
  struct Deferred {
    std::unordered_map<std::string, DocPtr> docs;  // nullptr: removed
    // Unique index -> entry -> the key in `docs` holding it.
    std::unordered_map<const SecondaryIndex*, std::unordered_map<std::string, std::string>> unique;
  };
  // Stores the version of `key` made of `body` with revision `rev`.
  Written store(Collection& c, const std::string& key, const std::string& rev, const Json& body, DocPtr old);
  DocPtr existing(Collection& c, const std::string& key, const WriteOptions& options);
  void check_unique_deferred(Collection& c, const StoredDoc& doc, const std::string& key);
  void set_deferred(Collection& c, const std::string& key, DocPtr doc);

  DatabaseState& db_;
  TickSource& ticks_;
  std::vector<Undo> undo_;
  std::vector<Mutation> mutations_;
  std::unordered_map<Collection*, Deferred> deferred_;
  bool record_;
  bool deferring_;
  bool committed_ = false;
};

// Patch semantics of update (keepNull, mergeObjects).
void apply_patch(Json& target, const Json& patch, bool keep_null, bool merge_objects, bool top);

}  // namespace graphdb
