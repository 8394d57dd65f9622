/*
 * Runs the requests on named collections under one reader-writer lock, journals the writes and
 * replays them. A write is checked and handed to the journal hook under the writer lock before it
 * changes memory, so a hook that throws leaves the collections as they were. Replay sends records
 * through the same write paths with `replaying_` set, which keeps them from being journalled
 * again. A background thread adds staged rows to the graphs under the reader lock, in small
 * chunks, and gives way to waiting requests.
 */
#include "engine.hpp"

#include <chrono>
#include <cstdint>
#include <mutex>
#include <string_view>

#include "api_error.hpp"
#include "kestrune/core/json/ordered_parse.hpp"
#include "payload_path.hpp"
#include "points_io.hpp"
#include "query.hpp"
#include "records.hpp"
#include "upsert_reader.hpp"

namespace vectordb {

namespace {

const char* const kIndexTypes[] = {"keyword", "integer", "float", "bool", "geo", "text", "datetime", "uuid"};

// The body as an object (an absent body is an empty one), without a copy.
const Json& object_or_empty(const Json& body) {
  // Static because a reference to it is returned. In the other case the result is `body` itself,
  // so the caller's body must outlive it.
  static const Json empty = Json::object();
  if (body.is_null()) return empty;
  if (!body.is_object()) format_error("expected an object");
  return body;
}

Json member_or_null(const Json& body, const char* name) {
  auto it = body.find(name);
  return it == body.end() ? Json() : *it;
}

// Lays the given top-level members over the defaults: {"m": 32} over the hnsw defaults gives m 32
// and keeps ef_construct 100. A target that is no object, such as the null of member_or_null,
// becomes the plain defaults.
void merge_defaults(Json& target, const Json& defaults) {
  Json merged = defaults;
  if (target.is_object())
    for (auto it = target.begin(); it != target.end(); ++it) merged[it.key()] = it.value();
  target = std::move(merged);
}

// Sets `value` at a dotted key inside `payload`, creating objects on the way.
void set_nested(Json& payload, const PayloadPath& path, const Json& value) {
  Json* node = &payload;
  for (const auto& item : path) {
    // A value in the way that is no object is replaced: path a.b with value {"c": 1} turns {"a":
    // 5} into {"a": {"b": {"c": 1}}}.
    if (!node->is_object()) *node = Json::object();
    node = &(*node)[item.key];
  }
  if (!node->is_object()) *node = Json::object();
  for (auto it = value.begin(); it != value.end(); ++it) (*node)[it.key()] = it.value();
}

bool valid_utf8(std::string_view s) {
  size_t i = 0;
  while (i < s.size()) {
    auto c = static_cast<unsigned char>(s[i]);
    // The lead byte gives the sequence length; 0 marks a byte that cannot start one, such as a
    // continuation byte.
    size_t n = c < 0x80 ? 1 : (c >> 5) == 0x6 ? 2 : (c >> 4) == 0xE ? 3 : (c >> 3) == 0x1E ? 4 : 0;
    if (n == 0 || i + n > s.size()) return false;
    // The mask drops the length bits of the lead byte: for C3 A9, n is 2, 0x1F leaves 3, and the
    // next byte makes it 0xE9.
    uint32_t cp = n == 1 ? c : c & (0x7F >> n);
    for (size_t k = 1; k < n; ++k) {
      auto b = static_cast<unsigned char>(s[i + k]);
      if ((b & 0xC0) != 0x80) return false;
      cp = (cp << 6) | (b & 0x3F);
    }
    // Overlong forms, surrogates and code points past U+10FFFF.
    static constexpr uint32_t kMin[] = {0, 0, 0x80, 0x800, 0x10000};
    // `kMin` is indexed by sequence length. C0 80 decodes to 0, which is below the 0x80 a two-byte
    // form must reach, so it is refused.
    if (cp < kMin[n] || (cp >= 0xD800 && cp <= 0xDFFF) || cp > 0x10FFFF) return false;
    i += n;
  }
  return true;
}

// A collection name becomes a journal and snapshot key and, on the real
// server, a directory name: whatever could not be one is refused before
// anything changes.
void check_collection_name(const std::string& name) {
  auto refuse = [](const std::string& why) {
    throw ApiError(422, "Validation error in path parameters: [name: " + why + "]");
  };
  if (name.empty() || name.size() > 255) refuse("collection name must be 1 to 255 bytes long");
  if (!valid_utf8(name)) refuse("collection name must be valid UTF-8");
  if (name == "." || name == "..") refuse("collection name cannot be `" + name + "`");
  for (char c : name) {
    // Without the cast, bytes of multi-byte characters would be negative where char is signed and
    // would count as control characters.
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F) refuse("collection name cannot contain control characters");
    if (std::string_view("<>:\"/\\|?*").find(c) != std::string_view::npos)
      refuse(std::string("collection name cannot contain \"") + c + "\" char");
  }
}

}  // namespace

// Reads the conditions of an upsert from the members beside its points. `record` keeps just the
// filter and mode that were given, as JSON this function can read again on replay.
UpsertRule upsert_rule(const Json& rest) {
  UpsertRule rule;
  rule.guard = parse_optional_filter(rest, "update_filter");
  Json kept = Json::object();
  if (rule.guard) kept["update_filter"] = rest["update_filter"];
  if (rest.contains("update_mode") && !rest["update_mode"].is_null()) {
    if (!rest["update_mode"].is_string()) format_error("update_mode: expected a string");
    rule.mode = rest["update_mode"].get<std::string>();
    if (rule.mode != "upsert" && rule.mode != "insert_only" && rule.mode != "update_only")
      format_error("update_mode: unknown variant `" + rule.mode +
                   "`, expected one of `upsert`, `insert_only`, `update_only`");
    kept["update_mode"] = rule.mode;
  }
  rule.record = kept.dump();
  return rule;
}

Json update_result() { return Json{{"operation_id", 0}, {"status", "completed"}}; }

// The thread enters indexer_loop at once, so the members that loop uses must be constructed before
// `indexer_`.
Engine::Engine() : indexer_([this] { indexer_loop(); }) {}

Engine::~Engine() {
  {
    std::lock_guard lk(index_mu_);
    // Set under the mutex so that the indexer cannot test the flag, miss the change and then sleep
    // through the notification.
    index_stop_ = true;
  }
  index_cv_.notify_all();
  indexer_.join();
}

std::shared_lock<std::shared_mutex> Engine::read_lock() const {
  // Counted before blocking, so the indexer sees the request while it holds the lock itself and
  // starts no further chunk until the count drops.
  ++waiting_;
  std::shared_lock lk(mu_);
  --waiting_;
  return lk;
}

std::unique_lock<std::shared_mutex> Engine::write_lock() {
  ++waiting_;
  // Writers are counted apart because a reader can share the lock with the indexer and a writer
  // cannot: this count also ends a chunk that is already running.
  ++writers_waiting_;
  std::unique_lock lk(mu_);
  --writers_waiting_;
  --waiting_;
  return lk;
}

void Engine::indexer_loop() {
  // Searches run beside the indexer (it holds the reader lock); chunks are
  // small enough that writers never wait long, and requests waiting for
  // the lock go first.
  constexpr size_t kChunk = 32;
  std::unique_lock lk(index_mu_);
  while (true) {
    index_cv_.wait(lk, [this] { return index_wanted_ || index_stop_; });
    if (index_stop_) return;
    // Cleared before the work starts. A batch that arrives meanwhile sets it again, and the outer
    // loop makes another round.
    index_wanted_ = false;
    index_idle_ = false;
    // Must be released here: apply_upsert takes `index_mu_` while it holds `mu_`, so waiting for
    // `mu_` with `index_mu_` held could deadlock. index_stop_requested also locks it.
    lk.unlock();
    bool more = true;
    while (more) {
      // An upsert wants the cores from its first byte (reading a batch is
      // its larger part) and the lock after: the builder waits for it.
      while (upserts_.load() > 0 && !index_stop_requested()) std::this_thread::sleep_for(std::chrono::microseconds(200));
      while (waiting_.load() > 0 && !index_stop_requested()) std::this_thread::yield();
      std::shared_lock reader(mu_);
      more = false;
      // A writer ends the chunk early: it waits for one row, not a chunk.
      auto writer_waits = [this] { return writers_waiting_.load() > 0 || upserts_.load() > 0; };
      // The call stands left of the `||` so that each collection gets its chunk even when an
      // earlier one already reported more rows.
      for (auto& [name, c] : collections_) more = c->index_some(kChunk, writer_waits) || more;
      // Released before `index_mu_` is taken, so this thread never holds both locks.
      reader.unlock();
      std::lock_guard stop(index_mu_);
      if (index_stop_) return;
    }
    lk.lock();
    // Stays false when a new batch asked for indexing after the last chunk, so wait_indexed does
    // not return between two rounds.
    index_idle_ = !index_wanted_;
    index_cv_.notify_all();
  }
}

bool Engine::index_stop_requested() {
  std::lock_guard lk(index_mu_);
  return index_stop_;
}

void Engine::wait_indexed() {
  std::unique_lock lk(index_mu_);
  // `index_wanted_` covers the time between a request and the thread waking up. A stop also ends
  // the wait, or a caller could hang at shutdown with rows still staged.
  index_cv_.wait(lk, [this] { return (index_idle_ && !index_wanted_) || index_stop_; });
}

// The reference is good only while the caller holds `mu_`, since a delete destroys the collection.
// Writers call this before they journal, so a write to an unknown name leaves no record.
Collection& Engine::get(const std::string& name) {
  auto it = collections_.find(name);
  if (it == collections_.end()) throw ApiError(404, "Not found: Collection `" + name + "` doesn't exist!");
  return *it->second;
}

const Collection& Engine::get(const std::string& name) const {
  return const_cast<Engine*>(this)->get(name);
}

// Callers hold the writer lock, which makes the order of the records the order in which the
// changes apply. A null body is written as empty text.
void Engine::commit(const char* op, const std::string& name, const Json& body) {
  if (!hook_ || replaying_) return;
  hook_(record_text(op, name, body.is_null() ? std::string() : body.dump()));
}

Json Engine::list_collections() const {
  auto lk = read_lock();
  Json list = Json::array();
  for (const auto& [name, c] : collections_) list.push_back(Json{{"name", name}});
  return Json{{"collections", std::move(list)}};
}

Json Engine::collection_exists(const std::string& name) const {
  auto lk = read_lock();
  return Json{{"exists", collections_.count(name) > 0}};
}

Json Engine::collection_info(const std::string& name) const {
  auto lk = read_lock();
  const Collection& c = get(name);
  const Json& body = c.config().create_body;
  Json params = Json::object();
  if (body.contains("vectors")) params["vectors"] = body["vectors"];
  if (body.contains("sparse_vectors")) params["sparse_vectors"] = body["sparse_vectors"];
  for (const char* k : {"shard_number", "replication_factor", "write_consistency_factor", "on_disk_payload"})
    if (body.contains(k)) params[k] = body[k];
  Json hnsw = member_or_null(body, "hnsw_config");
  // The first three numbers repeat the defaults of HnswSettings. Change them together, or the info
  // reports settings the collection does not use.
  merge_defaults(hnsw, Json{{"m", 16}, {"ef_construct", 100}, {"full_scan_threshold", 10000}, {"max_indexing_threads", 0}});
  Json optimizer = member_or_null(body, "optimizers_config");
  merge_defaults(optimizer, Json{{"deleted_threshold", 0.2}, {"vacuum_min_vector_number", 1000},
                                 {"default_segment_number", 0}, {"indexing_threshold", 20000},
                                 {"flush_interval_sec", 5}, {"max_optimization_threads", 1}});
  Json wal = member_or_null(body, "wal_config");
  merge_defaults(wal, Json{{"wal_capacity_mb", 32}, {"wal_segments_ahead", 0}, {"wal_retain_closed", 1}});
  Json config = Json::object();
  config["params"] = std::move(params);
  config["hnsw_config"] = std::move(hnsw);
  config["optimizer_config"] = std::move(optimizer);
  config["wal_config"] = std::move(wal);
  if (body.contains("quantization_config") && !body["quantization_config"].is_null())
    config["quantization_config"] = body["quantization_config"];

  Json schema = Json::object();
  for (auto it = c.payload_schema().begin(); it != c.payload_schema().end(); ++it) {
    // Negating `is_empty` selects the points that have a value at this field. Adding up the mask
    // counts them as long as its entries are 0 or 1.
    Filter has_field = Filter::parse(Json{{"must_not", Json::array({Json{{"is_empty", Json{{"key", it.key()}}}}})}});
    size_t points = 0;
    for (uint8_t m : c.mask(&has_field)) points += m;
    Json entry = it.value();
    entry["points"] = points;
    schema[it.key()] = std::move(entry);
  }
  Json info = Json::object();
  // Yellow while the indexer still has rows to add, as the server reports
  // an optimisation in progress.
  info["status"] = c.staged_rows() ? "yellow" : "green";
  info["optimizer_status"] = "ok";
  info["indexed_vectors_count"] = c.indexed_rows();
  info["points_count"] = c.points_count();
  info["segments_count"] = 1;
  info["config"] = std::move(config);
  info["payload_schema"] = std::move(schema);
  return info;
}

bool Engine::create_collection(const std::string& name, const Json& body) {
  // Names already in a data directory load as they are.
  if (!replaying_) check_collection_name(name);
  CollectionConfig config = CollectionConfig::parse(object_or_empty(body));
  auto lk = write_lock();
  // Tested under the same lock that covers the insertion, so of two requests racing for a name one
  // gets the 409, and before the commit, so the refused one is not journalled.
  if (collections_.count(name)) throw ApiError(409, "Wrong input: Collection `" + name + "` already exists!");
  commit("create_collection", name, body);
  collections_.emplace(name, std::make_unique<Collection>(std::move(config)));
  return true;
}

bool Engine::delete_collection(const std::string& name) {
  auto lk = write_lock();
  auto it = collections_.find(name);
  // Deleting an unknown name is no error and writes no record.
  if (it == collections_.end()) return false;
  commit("delete_collection", name, Json());
  collections_.erase(it);
  return true;
}

Json Engine::create_index(const std::string& name, const Json& body) {
  const Json& req = object_or_empty(body);
  if (!req.contains("field_name") || !req["field_name"].is_string()) format_error("missing field `field_name`");
  std::string field = req["field_name"].get<std::string>();
  // Called for its check alone; the result is dropped and the field is passed on as text.
  parse_payload_path(field);
  // Both "keyword" and {"type": "keyword"} are accepted and come down to the type name. Any other
  // shape leaves `type` empty, which matches no known type and is refused below.
  Json schema = member_or_null(req, "field_schema");
  std::string type;
  if (schema.is_string()) type = schema.get<std::string>();
  else if (schema.is_object() && schema.contains("type") && schema["type"].is_string()) type = schema["type"].get<std::string>();
  bool known = false;
  for (const char* t : kIndexTypes) known = known || type == t;
  if (!known) format_error("field_schema: data did not match any variant of untagged enum PayloadFieldSchema");
  auto lk = write_lock();
  Collection& c = get(name);
  commit("create_index", name, req);
  c.declare_index(field, type);
  return update_result();
}

Json Engine::upsert(const std::string& name, const Json& body) {
  return upsert_text(name, body.is_null() ? std::string() : body.dump(), kestrune::json::kMaxDepth);
}

Json Engine::upsert_text(const std::string& name, std::string_view text, size_t max_depth) {
  // Counts the request from here until it returns or throws. While the count is above zero the
  // indexer starts no chunk and cuts a running one short.
  struct Busy {
    std::atomic<int>& n;
    explicit Busy(std::atomic<int>& count) : n(count) { ++n; }
    ~Busy() { --n; }
  } busy(upserts_);
  // Read and journal text made without the lock (a batch takes a while);
  // the layout it was read for is checked again under the lock.
  CollectionConfig layout;
  {
    auto lk = read_lock();
    // A copy, because the lock ends with this block and the collection may be gone before the text
    // is read.
    layout = get(name).config();
  }
  UpsertBody req = read_upsert(layout, text, max_depth);
  UpsertRule rule = upsert_rule(req.rest);
  bool journal = hook_ && !replaying_;
  std::string record = journal ? points_record(name, rule.record, req.points) : std::string();
  auto lk = write_lock();
  Collection& c = get(name);
  // The collection may have been deleted and created anew between the two locks. The batch was
  // read for the old layout, so batch and record are both made again, this time under the writer
  // lock.
  if (c.config().create_body != layout.create_body) {
    req.points = read_upsert(c.config(), text, max_depth).points;
    if (journal) record = points_record(name, rule.record, req.points);
  }
  // The hook runs before the first point changes, as in commit, but gets the record built outside
  // the lock.
  if (journal) hook_(record);
  apply_upsert(c, req.points, rule);
  return update_result();
}

// Needs the writer lock. Each id is looked up just before its write, so a repeated id meets the
// point its first occurrence stored: with insert_only the first one stays, with a plain upsert the
// last one wins.
void Engine::apply_upsert(Collection& c, const PointBatch& points, const UpsertRule& rule) {
  for (size_t i = 0; i < points.size(); ++i) {
    auto existing = c.find(points.ids[i]);
    if (existing) {
      if (rule.mode == "insert_only") continue;
      // The guard looks at the stored payload, not the new one, and does not apply to ids that are
      // not there yet.
      if (rule.guard && !rule.guard->matches(c.payload(*existing), points.ids[i])) continue;
    } else if (rule.mode == "update_only") {
      continue;
    }
    c.upsert(points, i);
  }
  // Once per batch, after all rows are in. The indexer is woken only when rows are staged.
  if (c.refresh_indexes()) {
    std::lock_guard ilk(index_mu_);
    index_wanted_ = true;
    index_idle_ = false;
    index_cv_.notify_all();
  }
}

Json Engine::retrieve(const std::string& name, const Json& body) const {
  const Json& req = object_or_empty(body);
  if (!req.contains("ids")) format_error("missing field `ids`");
  std::vector<PointId> ids = parse_ids(req["ids"], "ids");
  PayloadSelector payload = PayloadSelector::from_json(req.contains("with_payload") ? &req["with_payload"] : nullptr, true);
  VectorSelector vectors = VectorSelector::from_json(req.contains("with_vector") ? &req["with_vector"] : nullptr);
  auto lk = read_lock();
  const Collection& c = get(name);
  Json out = Json::array();
  // Ids that do not exist are left out, so the answer can be shorter than the request.
  for (const auto& id : ids)
    if (auto slot = c.find(id)) out.push_back(record_json(c, *slot, payload, vectors, nullptr));
  return out;
}

namespace {

// The slots a delete or payload request names: "points" ids or a "filter".
std::vector<PointId> selected_ids(const Collection& c, const Json& req, bool missing_is_error) {
  std::vector<PointId> out;
  // With both members given, `points` wins and the filter is not read.
  if (req.contains("points") && !req["points"].is_null()) {
    for (const auto& id : parse_ids(req["points"], "points")) {
      if (c.find(id)) out.push_back(id);
      else if (missing_is_error) throw ApiError(404, "Not found: No point with id " + id.to_json().dump() + " found");
    }
    return out;
  }
  std::optional<Filter> filter = parse_optional_filter(req, "filter");
  if (!filter) format_error("either `points` or `filter` is required");
  std::vector<uint8_t> passing = c.mask(&*filter);
  for (const auto& [id, slot] : c.by_id())
    if (passing[slot]) out.push_back(id);
  return out;
}

}  // namespace

Json Engine::delete_points(const std::string& name, const Json& body) {
  const Json& req = object_or_empty(body);
  // Parsed here only to refuse bad input before taking the writer lock; selected_ids parses again
  // under it.
  if (req.contains("points") && !req["points"].is_null()) parse_ids(req["points"], "points");
  else if (req.contains("filter")) Filter::parse(req["filter"]);
  auto lk = write_lock();
  Collection& c = get(name);
  // Collected in full before the first removal, because a filter selection walks the id map that
  // remove changes.
  std::vector<PointId> doomed = selected_ids(c, req, false);
  // The request is journalled, not the ids it selected. Replay evaluates a filter again, so
  // records must be applied in order to meet the same points.
  commit("delete_points", name, req);
  for (const auto& id : doomed) c.remove(id);
  return update_result();
}

Json Engine::set_payload(const std::string& name, const Json& body, bool overwrite) {
  const Json& req = object_or_empty(body);
  if (!req.contains("payload") || !req["payload"].is_object()) format_error("missing field `payload`");
  if (req.contains("points") && !req["points"].is_null()) parse_ids(req["points"], "points");
  std::optional<PayloadPath> key;
  if (req.contains("key") && !req["key"].is_null()) {
    if (!req["key"].is_string()) format_error("key: expected a string");
    key = parse_payload_path(req["key"].get<std::string>());
    for (const auto& item : *key)
      if (item.kind != PathItem::Key) format_error("key: only object keys may be set");
  }
  auto lk = write_lock();
  Collection& c = get(name);
  const Json& given = req["payload"];
  // All new payloads are built before one is stored, so an unknown id fails the request with
  // nothing changed or journalled.
  std::vector<std::pair<uint32_t, Json>> changed;
  for (const auto& id : selected_ids(c, req, true)) {
    uint32_t slot = *c.find(id);
    // With {"a": 1, "b": 2} stored and {"b": 3} given, overwriting leaves {"b": 3}, merging {"a":
    // 1, "b": 3}, and merging under key `a` {"a": {"b": 3}, "b": 2}.
    Json payload = overwrite ? given : c.payload(slot);
    if (!overwrite && key) set_nested(payload, *key, given);
    else if (!overwrite)
      for (auto it = given.begin(); it != given.end(); ++it) payload[it.key()] = it.value();
    changed.emplace_back(slot, std::move(payload));
  }
  commit(overwrite ? "overwrite_payload" : "set_payload", name, req);
  for (auto& [slot, payload] : changed) c.set_payload(slot, std::move(payload));
  return update_result();
}

Json Engine::scroll(const std::string& name, const Json& body) const {
  const Json& req = object_or_empty(body);
  std::optional<Filter> filter = parse_optional_filter(req, "filter");
  size_t limit = size_member(req, "limit", 10, 1);
  std::optional<PointId> offset;
  if (req.contains("offset") && !req["offset"].is_null()) offset = parse_point_id(req["offset"]);
  PayloadSelector payload = PayloadSelector::from_json(req.contains("with_payload") ? &req["with_payload"] : nullptr, true);
  VectorSelector vectors = VectorSelector::from_json(req.contains("with_vector") ? &req["with_vector"] : nullptr);
  auto lk = read_lock();
  const Collection& c = get(name);
  Json points = Json::array();
  Json next = nullptr;
  std::vector<uint8_t> passing = c.mask(filter ? &*filter : nullptr);
  // lower_bound also works when the offset's point has been deleted since the last page: the scan
  // starts at the next larger id.
  auto it = offset ? c.by_id().lower_bound(*offset) : c.by_id().begin();
  for (; it != c.by_id().end(); ++it) {
    if (!passing[it->second]) continue;
    // The first passing point beyond the page becomes the next offset. For ids 1 to 5 and limit 2
    // the pages are 1-2 with next 3, 3-4 with next 5, and 5 with null.
    if (points.size() == limit) {
      next = it->first.to_json();
      break;
    }
    points.push_back(record_json(c, it->second, payload, vectors, nullptr));
  }
  return Json{{"points", std::move(points)}, {"next_page_offset", std::move(next)}};
}

Json Engine::count(const std::string& name, const Json& body) const {
  const Json& req = object_or_empty(body);
  std::optional<Filter> filter = parse_optional_filter(req, "filter");
  auto lk = read_lock();
  const Collection& c = get(name);
  // Without a filter the size of the id map answers, and no mask is built.
  if (!filter) return Json{{"count", c.points_count()}};
  size_t n = 0;
  for (uint8_t m : c.mask(&*filter)) n += m;
  return Json{{"count", n}};
}

Json Engine::query(const std::string& name, const Json& body) const {
  const Json& req = object_or_empty(body);
  // Held until the whole answer is built, so the slots found by the search still belong to the
  // same points.
  auto lk = read_lock();
  return run_query(get(name), req);
}

void Engine::apply_record(std::string_view text) {
  replaying_ = true;
  // Clears the flag on every way out, also when a record throws; otherwise later writes would go
  // unjournalled.
  struct Reset {
    bool& flag;
    ~Reset() { flag = false; }
  } reset{replaying_};
  // Replayed writes hold what was acknowledged: no depth limit of requests.
  constexpr size_t kAnyDepth = size_t(1) << 20;
  // A leading `#` marks a points record, which holds an encoded batch; other records carry an
  // operation, a collection and a JSON body.
  if (!text.empty() && text[0] == '#') {
    PointsRecordView points;
    if (!split_points_record(text, points)) throw std::runtime_error("a points record that is not one");
    Json rest;
    if (!kestrune::json::parse_ordered(points.rest, rest, nullptr, kAnyDepth))
      throw std::runtime_error("a points record whose members are not JSON");
    auto lk = write_lock();
    Collection& c = get(points.collection);
    // The batch is decoded against the layout the collection has at this point of the replay, so
    // its create record must have been applied before.
    apply_upsert(c, decode_batch(points.points, c.config()), upsert_rule(rest));
    return;
  }
  RecordView record;
  if (!split_record(text, record)) throw std::runtime_error("a record that is not one: " + std::string(text.substr(0, 80)));
  const std::string& op = record.op;
  const std::string& name = record.collection;
  if (op == "upsert") {
    upsert_text(name, record.body, kAnyDepth);
    return;
  }
  Json body;
  if (!kestrune::json::parse_ordered(record.body, body, nullptr, kAnyDepth))
    throw std::runtime_error("a record whose body is not JSON");
  if (op == "create_collection") {
    auto lk = write_lock();
    // A create record replaces a collection of that name, where create_collection alone would
    // answer 409. The lock is given up first because create_collection takes it itself and `mu_`
    // is not recursive.
    collections_.erase(name);
    lk.unlock();
    create_collection(name, body);
  } else if (op == "delete_collection") delete_collection(name);
  else if (op == "create_index") create_index(name, body);
  else if (op == "delete_points") delete_points(name, body);
  else if (op == "set_payload") set_payload(name, body, false);
  else if (op == "overwrite_payload") set_payload(name, body, true);
  else throw std::runtime_error("unknown journal record `" + op + "`");
}

void Engine::snapshot(const std::function<void()>& first, const std::function<void(std::string_view)>& sink) const {
  // Held to the end, so no write falls between `first` and the last record, and the records
  // describe a single state.
  auto lk = read_lock();
  if (first) first();
  for (const auto& [name, c] : collections_) {
    // The create record goes first because replaying the index and points records looks the
    // collection up by name.
    sink(record_text("create_collection", name, c->config().create_body.dump()));
    const Json& schema = c->payload_schema();
    for (auto it = schema.begin(); it != schema.end(); ++it)
      sink(record_text("create_index", name,
                       Json{{"field_name", it.key()}, {"field_schema", it.value()["data_type"]}}.dump()));
    std::vector<uint32_t> slots;
    auto flush = [&] {
      if (slots.empty()) return;
      // The empty object means no filter and no mode, so replay applies the points without
      // conditions.
      sink(points_record(name, "{}", stored_points(*c, slots)));
      slots.clear();
    };
    for (const auto& [id, slot] : c->by_id()) {
      slots.push_back(slot);
      // Points go out in id order, at most 1024 to a record: 2500 points make records of 1024,
      // 1024 and 452. The last flush writes nothing when no slots are left.
      if (slots.size() == 1024) flush();
    }
    flush();
  }
}

size_t Engine::vector_bytes() const {
  auto lk = read_lock();
  size_t total = 0;
  for (const auto& [name, c] : collections_) total += c->vector_bytes();
  return total;
}

}  // namespace vectordb
