/*
 * Implements the engine's public calls over a map of named databases. A call finds its database
 * under catalog_lock, then works under that database's own locks: readers share lock, and writers
 * queue on write_lock first. A change goes to the commit hook before it is final, and is undone or
 * not yet made when the hook throws. Single-document writes hold lock exclusively throughout,
 * while writing queries and imports do so only to apply what they set aside. At start-up, replay
 * rebuilds the state from mutations without locks or hook; a snapshot turns the state back into
 * mutations.
 */
#include <algorithm>
#include <atomic>
#include <mutex>
#include <shared_mutex>

#include "aql/aql.hpp"
#include "database.hpp"
#include "memory_account.hpp"
#include "storage.hpp"
#include "value.hpp"

namespace graphdb {

// ---- descriptions --------------------------------------------------------

Json IndexInfo::to_json() const {
  Json j = Json::object();
  j["id"] = id;
  j["name"] = name;
  j["type"] = type;
  j["fields"] = fields;
  j["unique"] = unique;
  j["sparse"] = sparse;
  if (type != "primary" && type != "edge") {
    j["deduplicate"] = true;
    j["estimates"] = true;
    j["cacheEnabled"] = false;
  } else {
    j["selectivityEstimate"] = 1;
  }
  return j;
}

namespace {

// These names are the op values of serialised mutations, and from_json finds a kind by comparing
// with them. A new kind needs a case here and an entry in the table there, or its mutations can be
// written but not read back.
const char* kind_name(Mutation::Kind k) {
  switch (k) {
    case Mutation::Kind::kCreateDatabase: return "createDatabase";
    case Mutation::Kind::kDropDatabase: return "dropDatabase";
    case Mutation::Kind::kCreateCollection: return "createCollection";
    case Mutation::Kind::kDropCollection: return "dropCollection";
    case Mutation::Kind::kTruncate: return "truncate";
    case Mutation::Kind::kCreateIndex: return "createIndex";
    case Mutation::Kind::kDropIndex: return "dropIndex";
    case Mutation::Kind::kPut: return "put";
    case Mutation::Kind::kRemove: return "remove";
  }
  return "";
}

bool is_persistent_type(const std::string& t) { return t == "persistent" || t == "hash" || t == "skiplist"; }

}  // namespace

Json Mutation::to_json() const {
  // A written document comes with its stored form only.
  Json data = payload.is_null() && stored ? stored->decode() : payload;
  return Json{{"op", kind_name(kind)}, {"db", database}, {"col", collection}, {"data", std::move(data)}};
}

// Writes the object by hand in the order to_json uses, op, db, col, data, so that a stored
// document can append its own text instead of being decoded first.
void Mutation::append_json(std::string& out) const {
  out += "{\"op\":";
  append_json_string(kind_name(kind), out);
  out += ",\"db\":";
  append_json_string(database, out);
  out += ",\"col\":";
  append_json_string(collection, out);
  out += ",\"data\":";
  if (stored) stored->append_json(out);
  else out += dump_compact(payload);
  out += '}';
}

Mutation Mutation::from_json(Json j) {
  static const Mutation::Kind kinds[] = {
      Kind::kCreateDatabase, Kind::kDropDatabase, Kind::kCreateCollection,
      Kind::kDropCollection, Kind::kTruncate, Kind::kCreateIndex,
      Kind::kDropIndex, Kind::kPut, Kind::kRemove};
  // op and db are required strings. A missing col leaves the collection name empty and missing
  // data leaves the payload null; neither is checked against the kind here, so such gaps show only
  // when apply_one reads them.
  if (!j.is_object() || !j.contains("op") || !j["op"].is_string() || !j.contains("db") ||
      !j["db"].is_string())
    throw make_error(err::kBadParameter, "malformed mutation");
  std::string op = j["op"].get<std::string>();
  for (auto k : kinds) {
    if (op == kind_name(k)) {
      Mutation m{k, j["db"].get<std::string>(), "", Json()};
      if (j.contains("col") && j["col"].is_string()) m.collection = j["col"].get<std::string>();
      if (auto data = j.find("data"); data != j.end()) m.payload = std::move(*data);
      return m;
    }
  }
  throw make_error(err::kBadParameter, "malformed mutation: unknown op " + op);
}

// ---- Impl ----------------------------------------------------------------

struct Engine::Impl {
  // Lock order: catalog_lock is never acquired while a database lock is held.
  mutable std::shared_mutex catalog_lock;  // guards `databases`
  std::map<std::string, std::shared_ptr<DatabaseState>> databases;
  std::atomic<uint64_t> next_collection_id{100};
  TickSource ticks;
  CommitHook hook;
  std::mutex hook_lock;

  // Throws for an unknown name. The returned pointer keeps the state alive after catalog_lock is
  // released, so a statement can finish on a database that drop_database has just taken out of the
  // map.
  std::shared_ptr<DatabaseState> database(const std::string& name) const {
    std::shared_lock g(catalog_lock);
    auto it = databases.find(name);
    if (it == databases.end()) throw make_error(err::kDatabaseNotFound, "database not found");
    return it->second;
  }

  void publish(const std::vector<Mutation>& mutations) {
    if (mutations.empty()) return;
    // The hook is copied under hook_lock and called after its release, so a slow hook does not
    // block set_commit_hook or has_hook. If the hook is replaced meanwhile, this call still uses
    // the old one.
    CommitHook h;
    {
      std::lock_guard g(hook_lock);
      h = hook;
    }
    if (h) h(mutations);
  }

  bool has_hook() {
    std::lock_guard g(hook_lock);
    return static_cast<bool>(hook);
  }

  // Runs `fn(db, txn)` under the exclusive lock of `db` (short writes);
  // commits when it and the hook succeed, rolls back otherwise.
  template <class Fn>
  auto write(const std::string& db_name, Fn&& fn) {
    auto db = database(db_name);
    // write_lock queues the writers, then lock keeps readers out. Both are needed: write_deferred
    // holds write_lock while it only shares or releases lock, so a writer taking lock alone could
    // change the data between its reading and its applying.
    std::lock_guard w(db->write_lock);
    std::unique_lock g(db->lock);
    // Declared after both locks, txn is destroyed before they are released, so what it undoes when
    // fn or the hook throws stays hidden from readers.
    Transaction txn(*db, ticks, has_hook());
    auto result = fn(*db, txn);
    publish(txn.mutations());
    txn.commit();
    return result;
  }

  // The same for writes that may run long: `fn` runs with the lock shared
  // and its writes set aside, and the hook (the journal) takes them with no
  // lock held, so readers go on meanwhile; only applying them holds the
  // lock exclusively. Applying cannot fail for a memory limit, so what the
  // hook took is what the database holds.
  template <class Fn>
  auto write_deferred(const std::shared_ptr<DatabaseState>& db, Fn&& fn) {
    // Held to the end: the writes are worked out from the state read under the shared lock, and no
    // other writer may change that state before they are applied.
    std::lock_guard w(db->write_lock);
    Transaction txn(*db, ticks, has_hook(), true);
    std::shared_lock r(db->lock);
    auto result = fn(*db, txn);
    // The same thread takes lock exclusively below, which would deadlock if it still held its
    // shared lock.
    r.unlock();
    // Covers the time from handing the mutations to the hook until they are in the database.
    // snapshot takes the same mutex, so it cannot list a state that lacks a statement the hook has
    // already received.
    std::lock_guard a(db->applying);
    publish(txn.mutations());
    std::unique_lock g(db->lock);
    HeapBudget::Unlimited unlimited;
    try {
      txn.apply_deferred();
    } catch (...) {
      txn.rollback();  // under the lock; only the system running out of memory gets here
      throw;
    }
    txn.commit();
    return result;
  }

  void add_collection(DatabaseState& db, const std::string& name, CollectionType type, bool is_system,
                      uint64_t id) {
    auto c = std::make_shared<Collection>();
    c->info = CollectionInfo{std::to_string(id), name, type, is_system};
    // An edge collection gets two internal indexes, one per direction, which indexes_of shows as
    // the single index "/1". With "/0" for the primary index two numbers are taken, so
    // ensure_index starts at "/2".
    if (type == CollectionType::kEdge) {
      c->from_index = std::make_unique<SecondaryIndex>(IndexInfo{"", "edge", "edge", {"_from"}, false, false});
      c->to_index = std::make_unique<SecondaryIndex>(IndexInfo{"", "edge", "edge", {"_to"}, false, false});
      c->next_index_id = 2;
    }
    db.collections[name] = c;
    // Raises the counter above id and never lowers it. Replaying id 250 with the counter at 100
    // sets it to 251, and a later id 120 leaves it there. A failed exchange reloads seen, so the
    // loop ends once the counter is past id. For create_collection it already is, and nothing
    // happens.
    uint64_t seen = next_collection_id.load();
    while (seen <= id && !next_collection_id.compare_exchange_weak(seen, id + 1)) {
    }
  }

  void apply_one(const Mutation& m, bool defer_indexes);
  void apply_all(const std::vector<Mutation>& mutations, bool defer_indexes);
  QueryResult query(const std::string& db_name, const std::string& text, const Json& bind_vars,
                    const QueryOptions& options) {
    return run_query(db_name, aql::parse(text, bind_vars), options);
  }
  QueryResult run_query(const std::string& db_name, std::shared_ptr<aql::Program> program,
                        const QueryOptions& options);
};

Engine::Engine() : impl_(std::make_unique<Impl>()) {
  // The system database is made without calling the hook, and snapshot leaves out its creation, so
  // replay can count on it being there.
  auto sys = std::make_shared<DatabaseState>();
  sys->name = "_system";
  impl_->databases["_system"] = sys;
}

Engine::~Engine() = default;

void Engine::set_commit_hook(CommitHook hook) {
  std::lock_guard g(impl_->hook_lock);
  impl_->hook = std::move(hook);
}

// ---- databases -------------------------------------------------------------

std::vector<std::string> Engine::list_databases() const {
  std::shared_lock g(impl_->catalog_lock);
  std::vector<std::string> names;
  for (const auto& [name, db] : impl_->databases) names.push_back(name);
  return names;
}

bool Engine::has_database(const std::string& name) const {
  std::shared_lock g(impl_->catalog_lock);
  return impl_->databases.count(name) > 0;
}

void Engine::create_database(const std::string& name) {
  if (!is_valid_database_name(name)) throw make_error(err::kDatabaseNameInvalid, "database name invalid");
  std::unique_lock g(impl_->catalog_lock);
  if (impl_->databases.count(name)) throw make_error(err::kDuplicateName, "duplicate database name '" + name + "'");
  auto db = std::make_shared<DatabaseState>();
  db->name = name;
  // The entry is made before the hook runs and taken back if it throws. catalog_lock is held
  // exclusively throughout, so no other call sees the database in between, but lookups of other
  // databases wait for the hook too.
  impl_->databases[name] = db;
  try {
    impl_->publish({{Mutation::Kind::kCreateDatabase, name, "", Json()}});
  } catch (...) {
    impl_->databases.erase(name);
    throw;
  }
}

void Engine::drop_database(const std::string& name) {
  if (name == "_system")
    throw make_error(err::kForbidden, "cannot drop the system database");
  std::unique_lock g(impl_->catalog_lock);
  auto it = impl_->databases.find(name);
  if (it == impl_->databases.end()) throw make_error(err::kDatabaseNotFound, "database not found");
  impl_->publish({{Mutation::Kind::kDropDatabase, name, "", Json()}});
  // Statements still running keep the state alive through their shared_ptr.
  impl_->databases.erase(it);
}

// ---- collections -------------------------------------------------------------

CollectionInfo Engine::create_collection(const std::string& db_name, const std::string& name,
                                         CollectionType type, bool is_system) {
  // The leading underscore and is_system must agree: "_users" needs the flag set and "users" needs
  // it clear, otherwise the name is illegal.
  if (!is_valid_collection_name(name, is_system) || (name[0] == '_') != is_system)
    throw make_error(err::kIllegalName, "illegal name");
  auto db = impl_->database(db_name);
  std::lock_guard w(db->write_lock);
  std::unique_lock g(db->lock);
  if (db->find(name)) throw make_error(err::kDuplicateName, "duplicate name");
  uint64_t id = impl_->next_collection_id.fetch_add(1);
  impl_->add_collection(*db, name, type, is_system, id);
  Json payload{{"id", std::to_string(id)}, {"type", static_cast<int>(type)}, {"isSystem", is_system}};
  try {
    impl_->publish({{Mutation::Kind::kCreateCollection, db->name, name, payload}});
  } catch (...) {
    db->collections.erase(name);
    throw;
  }
  return db->find(name)->info;
}

CollectionInfo Engine::get_collection(const std::string& db_name, const std::string& name) const {
  auto db = impl_->database(db_name);
  std::shared_lock g(db->lock);
  return db->get(name).info;
}

bool Engine::has_collection(const std::string& db_name, const std::string& name) const {
  auto db = impl_->database(db_name);
  std::shared_lock g(db->lock);
  return db->find(name) != nullptr;
}

std::vector<CollectionInfo> Engine::list_collections(const std::string& db_name) const {
  auto db = impl_->database(db_name);
  std::shared_lock g(db->lock);
  std::vector<CollectionInfo> out;
  for (const auto& [name, c] : db->collections) out.push_back(c->info);
  return out;
}

uint64_t Engine::count(const std::string& db_name, const std::string& collection) const {
  auto db = impl_->database(db_name);
  std::shared_lock g(db->lock);
  return db->get(collection).docs.size();
}

void Engine::truncate(const std::string& db_name, const std::string& collection) {
  auto db = impl_->database(db_name);
  std::lock_guard w(db->write_lock);
  std::unique_lock g(db->lock);
  Collection& c = db->get(collection);
  // The hook comes before the change because clearing is not undone here: when it throws,
  // documents and indexes are still as they were. drop_database and drop_collection keep the same
  // order.
  impl_->publish({{Mutation::Kind::kTruncate, db->name, collection, Json()}});
  c.docs.clear();
  c.rebuild_indexes();
}

void Engine::drop_collection(const std::string& db_name, const std::string& collection) {
  auto db = impl_->database(db_name);
  std::lock_guard w(db->write_lock);
  std::unique_lock g(db->lock);
  db->get(collection);
  impl_->publish({{Mutation::Kind::kDropCollection, db->name, collection, Json()}});
  db->collections.erase(collection);
}

// ---- indexes -------------------------------------------------------------------

namespace {

std::vector<IndexInfo> indexes_of(const Collection& c) {
  std::vector<IndexInfo> out;
  // The primary and edge indexes are listed from fixed descriptions, as neither is in c.indexes.
  // The edge entry names both _from and _to, though two indexes stand behind it.
  out.push_back({c.info.name + "/0", "primary", "primary", {"_key"}, true, false});
  if (c.is_edge()) out.push_back({c.info.name + "/1", "edge", "edge", {"_from", "_to"}, false, false});
  for (const auto& idx : c.indexes) out.push_back(idx->info());
  return out;
}

// Accepts "books/2" or a bare "2", both giving "2" for the collection books; "films/2" is refused
// as not found. What follows the slash is not checked to be a number.
std::string index_number(const std::string& collection, const std::string& id) {
  auto slash = id.find('/');
  if (slash == std::string::npos) return id;
  if (id.substr(0, slash) != collection) throw make_error(err::kIndexNotFound, "index not found");
  return id.substr(slash + 1);
}

}  // namespace

std::pair<IndexInfo, bool> Engine::ensure_index(const std::string& db_name, const std::string& collection,
                                                const IndexSpec& spec) {
  if (!is_persistent_type(spec.type)) throw make_error(err::kBadParameter, "invalid index type '" + spec.type + "'");
  if (spec.fields.empty()) throw make_error(err::kBadParameter, "index fields must not be empty");
  for (size_t i = 0; i < spec.fields.size(); ++i) {
    const auto& f = spec.fields[i];
    if (f.empty() || f == "_id") throw make_error(err::kBadParameter, "invalid index field '" + f + "'");
    for (size_t j = 0; j < i; ++j)
      if (spec.fields[j] == f) throw make_error(err::kBadParameter, "duplicate index field '" + f + "'");
  }
  if (!spec.name.empty() && !is_valid_collection_name(spec.name, false))
    throw make_error(err::kIllegalName, "illegal name");
  auto db = impl_->database(db_name);
  std::lock_guard w(db->write_lock);
  std::unique_lock g(db->lock);
  Collection& c = db->get(collection);
  // An index counts as the same when unique, sparse and the fields in their order agree. The type
  // is not compared, so asking for "hash" on ["a"] can return an existing "persistent" index.
  // ["a", "b"] and ["b", "a"] are two different indexes.
  for (const auto& idx : c.indexes) {
    const IndexInfo& i = idx->info();
    if (i.fields == spec.fields && i.unique == spec.unique && i.sparse == spec.sparse) return {i, false};
    if (!spec.name.empty() && i.name == spec.name) throw make_error(err::kDuplicateName, "duplicate name");
  }
  IndexInfo info;
  // Only read here, and advanced after the hook has accepted the index, so a failed creation uses
  // up no number: from 2, the new index is "/2" and the counter then goes to 3.
  uint64_t number = c.next_index_id;
  info.id = c.info.name + "/" + std::to_string(number);
  info.name = spec.name.empty() ? "idx_" + std::to_string(impl_->ticks.next()) : spec.name;
  info.type = spec.type;
  info.fields = spec.fields;
  info.unique = spec.unique;
  info.sparse = spec.sparse;
  // The index is filled before it joins c.indexes, so a conflict or a throwing hook just discards
  // it. A document is checked before it is added, which compares it with the ones before it only.
  auto idx = std::make_unique<SecondaryIndex>(info);
  for (const auto& [key, doc] : c.docs) {
    // ArangoDB answers a unique index over duplicates with 400, not 409.
    if (const std::string* other = idx->conflict(*doc, key))
      throw ArangoError(err::kUniqueConstraint, 400,
                        "unique constraint violated - in index " + info.name + " of type " + info.type +
                            "; conflicting key: " + *other);
    idx->add(*doc, key);
  }
  impl_->publish({{Mutation::Kind::kCreateIndex, db->name, collection, info.to_json()}});
  c.next_index_id = number + 1;
  c.indexes.push_back(std::move(idx));
  return {info, true};
}

std::vector<IndexInfo> Engine::list_indexes(const std::string& db_name, const std::string& collection) const {
  auto db = impl_->database(db_name);
  std::shared_lock g(db->lock);
  return indexes_of(db->get(collection));
}

IndexInfo Engine::get_index(const std::string& db_name, const std::string& collection,
                            const std::string& id) const {
  auto db = impl_->database(db_name);
  std::shared_lock g(db->lock);
  const Collection& c = db->get(collection);
  // For a bare name such as "by_age" this gives "books/by_age", which is no index id; the loop
  // then matches on the name. An argument with a slash is compared as an id only.
  std::string full = c.info.name + "/" + index_number(collection, id);
  for (const auto& i : indexes_of(c))
    if (i.id == full || (id.find('/') == std::string::npos && i.name == id)) return i;
  throw make_error(err::kIndexNotFound, "index not found");
}

void Engine::drop_index(const std::string& db_name, const std::string& collection, const std::string& id) {
  auto db = impl_->database(db_name);
  std::lock_guard w(db->write_lock);
  std::unique_lock g(db->lock);
  Collection& c = db->get(collection);
  std::string full = c.info.name + "/" + index_number(collection, id);
  for (auto it = c.indexes.begin(); it != c.indexes.end(); ++it) {
    if ((*it)->info().id == full) {
      impl_->publish({{Mutation::Kind::kDropIndex, db->name, collection, Json{{"id", full}}}});
      c.indexes.erase(it);
      return;
    }
  }
  // The primary and edge indexes are not in c.indexes, so the loop cannot find them; here they are
  // told apart from unknown ids. On a document collection "/1" is not reserved and counts as not
  // found.
  if (full == c.info.name + "/0" || (c.is_edge() && full == c.info.name + "/1"))
    throw make_error(err::kForbidden, "cannot drop primary or edge index");
  throw make_error(err::kIndexNotFound, "index not found");
}

// ---- documents ---------------------------------------------------------------

WriteResult Engine::insert(const std::string& db_name, const std::string& collection, const Json& doc,
                           const InsertOptions& options) {
  // The result is built inside the callback, while the lock is held and before the hook is called.
  // update, replace and remove follow the same pattern.
  return impl_->write(db_name, [&](DatabaseState& db, Transaction& txn) {
    Collection& c = db.get(collection);
    return txn.insert(c, doc, options).to_result(c);
  });
}

std::optional<Json> Engine::get(const std::string& db_name, const std::string& collection,
                                const std::string& key) const {
  auto db = impl_->database(db_name);
  std::shared_lock g(db->lock);
  DocPtr doc = db->get(collection).find(key);
  if (!doc) return std::nullopt;
  return doc->decode();
}

WriteResult Engine::update(const std::string& db_name, const std::string& collection, const std::string& key,
                           const Json& patch, const WriteOptions& options) {
  return impl_->write(db_name, [&](DatabaseState& db, Transaction& txn) {
    Collection& c = db.get(collection);
    return txn.update(c, key, patch, options).to_result(c);
  });
}

WriteResult Engine::replace(const std::string& db_name, const std::string& collection, const std::string& key,
                            const Json& doc, const WriteOptions& options) {
  return impl_->write(db_name, [&](DatabaseState& db, Transaction& txn) {
    Collection& c = db.get(collection);
    return txn.replace(c, key, doc, options).to_result(c);
  });
}

WriteResult Engine::remove(const std::string& db_name, const std::string& collection, const std::string& key,
                           const WriteOptions& options) {
  return impl_->write(db_name, [&](DatabaseState& db, Transaction& txn) {
    Collection& c = db.get(collection);
    return txn.remove(c, key, options).to_result(c);
  });
}

// ---- AQL -------------------------------------------------------------------------

QueryResult Engine::query(const std::string& db_name, const std::string& text, const Json& bind_vars,
                          const QueryOptions& options) {
  try {
    return impl_->query(db_name, text, bind_vars, options);
  } catch (const std::bad_alloc&) {
    // Over the statement's memory limit, the global one, or out of memory:
    // the statement's writes were rolled back on the way here.
    throw memory_limit_error();
  }
}

QueryResult Engine::query(const std::string& db_name, const std::string& text,
                          std::shared_ptr<const Json> bind_vars, const QueryOptions& options) {
  try {
    return impl_->run_query(db_name, aql::parse(text, std::move(bind_vars)), options);
  } catch (const std::bad_alloc&) {
    throw memory_limit_error();
  }
}

QueryResult Engine::Impl::run_query(const std::string& db_name, std::shared_ptr<aql::Program> program,
                                    const QueryOptions& options) {
  auto db = database(db_name);
  // A program without writes runs under the shared lock, next to other readers, and its commit
  // involves no call of the hook. A writing one goes through write_deferred, which takes the locks
  // itself, so none may be held here.
  if (!aql::writes(*program)) {
    std::shared_lock g(db->lock);
    Transaction txn(*db, ticks, false);
    QueryResult r = aql::run(*program, txn, ticks, options);
    txn.commit();
    return r;
  }
  return write_deferred(db, [&](DatabaseState&, Transaction& txn) { return aql::run(*program, txn, ticks, options); });
}

namespace {

QueryInfo describe(const aql::Program& program) {
  QueryInfo info{aql::collections(program), aql::bind_names(program), aql::writes(program)};
  std::erase(info.collections, std::string());  // a collection parameter without value
  return info;
}

}  // namespace

QueryInfo Engine::parse_query(const std::string& text) const {
  return describe(*aql::parse(text, Json::object(), false));
}

QueryInfo Engine::prepare_query(const std::string& db_name, const std::string& text,
                                const Json& bind_vars) const {
  auto program = aql::parse(text, bind_vars);
  auto db = impl_->database(db_name);
  std::shared_lock g(db->lock);
  aql::check(*program, *db);
  return describe(*program);
}

// ---- bulk import -----------------------------------------------------------------

ImportResult Engine::import_documents(const std::string& db_name, const std::string& collection,
                                      const std::vector<Json>& docs, const ImportOptions& options) {
  return impl_->write_deferred(impl_->database(db_name), [&](DatabaseState& db, Transaction& txn) {
    Collection& c = db.get(collection);
    if (options.overwrite) {
      // The keys are copied first so that the removals do not depend on iterating c.docs. They
      // belong to the same transaction as the inserts, so when the import fails as a whole the old
      // documents are still there.
      std::vector<std::string> keys;
      keys.reserve(c.docs.size());
      for (const auto& [key, doc] : c.docs) keys.push_back(key);
      for (const auto& key : keys) txn.remove(c, key, WriteOptions{});
    }
    InsertOptions insert;
    insert.overwrite_mode = options.on_duplicate;
    ImportResult r;
    for (size_t i = 0; i < docs.size(); ++i) {
      const Json& doc = docs[i];
      if (doc.is_null()) {
        ++r.empty;
        continue;
      }
      try {
        // Thrown inside the try so that a wrong type is counted and reported like a failed insert.
        if (!doc.is_object()) throw ArangoError(err::kDocumentTypeInvalid, 400, "invalid document type");
        Written w = txn.insert(c, doc, insert);
        if (w.ignored) ++r.ignored;
        else if (w.old_doc) ++r.updated;
        else ++r.created;
      } catch (const ArangoError& e) {
        if (options.complete) throw;  // the transaction rolls everything back
        ++r.errors;
        // i counts the empty entries too: for [null, 5] the error is at position 1 and empty is 1.
        // Only ArangoError is handled per document; another exception ends the whole import.
        r.details.push_back("at position " + std::to_string(i) + ": creating document failed with error '" +
                            e.what() + "', offending document: " + dump_compact(doc));
      }
    }
    return r;
  });
}

// ---- replay and snapshot ----------------------------------------------------------

void Engine::Impl::apply_one(const Mutation& m, bool defer_indexes) {
  using K = Mutation::Kind;
  if (m.kind == K::kCreateDatabase) {
    // Replay accepts what is already there: a known database, collection name or index id is
    // skipped without an error, and its data stays.
    if (!databases.count(m.database)) {
      auto db = std::make_shared<DatabaseState>();
      db->name = m.database;
      databases[m.database] = db;
    }
    return;
  }
  if (m.kind == K::kDropDatabase) {
    databases.erase(m.database);
    return;
  }
  auto it = databases.find(m.database);
  if (it == databases.end()) throw make_error(err::kDatabaseNotFound, "database not found: " + m.database);
  DatabaseState& db = *it->second;
  const Json& p = m.payload;
  switch (m.kind) {
    case K::kCreateCollection: {
      if (db.find(m.collection)) return;
      // A given id is kept, and add_collection moves the counter past it; without one the next
      // free id is taken. A type other than 3 makes a document collection.
      uint64_t id = std::stoull(p.value("id", std::to_string(next_collection_id)));
      int type = p.value("type", 2);
      add_collection(db, m.collection, type == 3 ? CollectionType::kEdge : CollectionType::kDocument,
                     p.value("isSystem", false), id);
      return;
    }
    case K::kDropCollection: db.collections.erase(m.collection); return;
    case K::kTruncate: {
      Collection& c = db.get(m.collection);
      c.docs.clear();
      c.rebuild_indexes();
      return;
    }
    case K::kCreateIndex: {
      Collection& c = db.get(m.collection);
      IndexInfo info;
      info.id = p.at("id").get<std::string>();
      info.name = p.at("name").get<std::string>();
      info.type = p.at("type").get<std::string>();
      info.fields = p.at("fields").get<std::vector<std::string>>();
      info.unique = p.value("unique", false);
      info.sparse = p.value("sparse", false);
      for (const auto& idx : c.indexes)
        if (idx->info().id == info.id) return;
      auto idx = std::make_unique<SecondaryIndex>(info);
      // When deferring, the new index stays empty and the flag makes take_index_builds fill it
      // later; otherwise it is filled at once from the documents already put.
      if (defer_indexes) c.indexes_stale = true;
      else for (const auto& [key, doc] : c.docs) idx->add(*doc, key);
      // Keeps a replayed number from being given out again: "books/7" moves next_index_id to 8
      // unless it is already higher.
      uint64_t number = std::stoull(index_number(m.collection, info.id));
      if (number >= c.next_index_id) c.next_index_id = number + 1;
      c.indexes.push_back(std::move(idx));
      return;
    }
    case K::kDropIndex: {
      Collection& c = db.get(m.collection);
      std::string id = p.at("id").get<std::string>();
      std::erase_if(c.indexes, [&](const auto& idx) { return idx->info().id == id; });
      return;
    }
    case K::kPut: {
      Collection& c = db.get(m.collection);
      bool stored_only = p.is_null() && m.stored;
      std::string key = stored_only ? std::string(m.stored->text_attribute("_key")) : p.at("_key").get<std::string>();
      // Numeric keys are reported to ticks. The length limit keeps stoull from overflowing: the
      // largest 19-digit key, 9999999999999999999, is below 2^64, while 20 digits may not be.
      if (!key.empty() && key.size() < 20 && std::all_of(key.begin(), key.end(), ::isdigit))
        ticks.observe(std::stoull(key));
      DocPtr doc = stored_only ? m.stored : StoredDoc::make(p);
      if (!defer_indexes) {
        c.raw_put(key, std::move(doc));
      } else {
        // A snapshot lists each collection's documents in key order: the
        // hint at the end makes each insert constant time.
        c.docs.insert_or_assign(c.docs.end(), std::move(key), std::move(doc));
        c.indexes_stale = true;
      }
      return;
    }
    case K::kRemove: {
      Collection& c = db.get(m.collection);
      std::string key = p.at("_key").get<std::string>();
      if (c.indexes_stale) c.docs.erase(key);
      else c.raw_erase(key);
      return;
    }
    default: return;
  }
}

void Engine::Impl::apply_all(const std::vector<Mutation>& mutations, bool defer_indexes) {
  // Stops at the first mutation that fails; the ones before it stay applied. Engine errors pass
  // unchanged, while exceptions from reading a payload, such as a missing attribute or an id that
  // is not a number, become a parameter error.
  for (const auto& m : mutations) {
    try {
      apply_one(m, defer_indexes);
    } catch (const ArangoError&) {
      throw;
    } catch (const std::exception& e) {
      throw make_error(err::kBadParameter, std::string("malformed mutation: ") + e.what());
    }
  }
}

// Both run before the engine serves requests; not concurrent with other calls.
void Engine::apply(const std::vector<Mutation>& mutations) { impl_->apply_all(mutations, false); }

void Engine::apply_deferring_indexes(const std::vector<Mutation>& mutations) {
  impl_->apply_all(mutations, true);
}

// An index holds one entry per document, whatever order the puts and
// removes that left the documents came in: filling it from the final
// documents gives the state that maintaining it along the way gives.
std::vector<std::function<void()>> Engine::take_index_builds() {
  std::vector<std::pair<size_t, std::function<void()>>> builds;
  for (const auto& [db_name, db] : impl_->databases) {
    for (const auto& [name, c] : db->collections) {
      if (!c->indexes_stale) continue;
      // Reset here and not in the tasks, so a second call returns no builds for this collection.
      // Tasks that are dropped without being run leave its indexes unfilled.
      c->indexes_stale = false;
      std::vector<SecondaryIndex*> all;
      for (auto& idx : c->indexes) all.push_back(idx.get());
      if (c->from_index) all.push_back(c->from_index.get()), all.push_back(c->to_index.get());
      for (SecondaryIndex* idx : all) {
        // The size is only for the sort below. A task holds plain pointers, so the collection and
        // its indexes must outlive it. It changes its own index and only reads docs, which lets
        // tasks of one collection run in parallel.
        builds.emplace_back(c->docs.size(), [idx, c = c.get()] {
          idx->clear();
          for (const auto& [key, doc] : c->docs) idx->add(*doc, key);
        });
      }
    }
  }
  // The largest first, so that threads taking them in order end together.
  std::stable_sort(builds.begin(), builds.end(), [](const auto& a, const auto& b) { return a.first > b.first; });
  std::vector<std::function<void()>> out;
  out.reserve(builds.size());
  for (auto& b : builds) out.push_back(std::move(b.second));
  return out;
}

std::vector<Mutation> Engine::snapshot() const {
  std::vector<Mutation> out;
  // The pointers are copied so that catalog_lock is free before a database lock is taken. The
  // databases are then locked one after another, so the snapshot is consistent within each
  // database but not across them.
  std::vector<std::shared_ptr<DatabaseState>> dbs;
  {
    std::shared_lock g(impl_->catalog_lock);
    for (const auto& [name, db] : impl_->databases) dbs.push_back(db);
  }
  for (const auto& db : dbs) {
    // Taken before lock, in the order write_deferred uses; the other way round the two could wait
    // for each other.
    std::lock_guard a(db->applying);
    std::shared_lock g(db->lock);
    if (db->name != "_system") out.push_back({Mutation::Kind::kCreateDatabase, db->name, "", Json()});
    for (const auto& [name, c] : db->collections) {
      // The order follows what replay needs: apply_one looks up the database before a collection,
      // and the collection before its indexes and documents, and throws when one is missing.
      out.push_back({Mutation::Kind::kCreateCollection, db->name, name,
                     Json{{"id", c->info.id}, {"type", static_cast<int>(c->info.type)}, {"isSystem", c->info.is_system}}});
      for (const auto& idx : c->indexes)
        out.push_back({Mutation::Kind::kCreateIndex, db->name, name, idx->info().to_json()});
      for (const auto& [key, doc] : c->docs) out.push_back({Mutation::Kind::kPut, db->name, name, doc->decode()});
    }
  }
  return out;
}

}  // namespace graphdb
