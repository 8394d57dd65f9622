// The vector store behind the REST API: named collections and the
// operations the routes call, each taking the request body as JSON and
// returning the "result" member of the reply, or throwing ApiError with the
// status and text the reply carries.
//
// Thread safety: any number of readers run together; a writer runs alone.
// The indexer thread adds rows to the graphs as a reader, one chunk at a
// time (it alone changes a graph under the reader lock).
// A write operation is checked in full first; one that will succeed (and
// changes or may change something) is handed to the commit hook under the
// writer lock, in order, as the text of one record (records.hpp) that
// `apply_record` replays, and only then applied. A hook that throws fails
// the request and nothing changes.
#pragma once

#include <atomic>
#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <thread>

#include "collection.hpp"

namespace vectordb {

// How an upsert treats the points it names: its update_mode, and the
// update_filter an existing point must pass to be replaced. `record` is
// the JSON text of both as a points record keeps them.
struct UpsertRule {
  std::string mode = "upsert";
  std::optional<Filter> guard;
  std::string record;
};

// ApiError 400 for malformed members.
UpsertRule upsert_rule(const Json& rest);

class Engine {
 public:
  using CommitHook = std::function<void(std::string_view record)>;

  // Starts the indexer: a thread that links staged rows into the HNSW
  // graphs a chunk at a time.
  Engine();
  ~Engine();
  Engine(const Engine&) = delete;
  Engine& operator=(const Engine&) = delete;

  void set_commit_hook(CommitHook hook) { hook_ = std::move(hook); }

  Json list_collections() const;
  Json collection_info(const std::string& name) const;
  Json collection_exists(const std::string& name) const;
  bool create_collection(const std::string& name, const Json& body);
  bool delete_collection(const std::string& name);
  Json create_index(const std::string& name, const Json& body);

  Json upsert(const std::string& name, const Json& body);
  // The same from the body's text, read straight into points (nesting
  // beyond `max_depth` refused); the record journaled is that text.
  Json upsert_text(const std::string& name, std::string_view text, size_t max_depth);
  Json retrieve(const std::string& name, const Json& body) const;
  Json delete_points(const std::string& name, const Json& body);
  Json set_payload(const std::string& name, const Json& body, bool overwrite);
  Json scroll(const std::string& name, const Json& body) const;
  Json count(const std::string& name, const Json& body) const;
  Json query(const std::string& name, const Json& body) const;

  // Replays one record given to the commit hook (the hook is not called);
  // std::runtime_error for text that is not a record.
  void apply_record(std::string_view record);
  // Hands `sink` the records that rebuild the whole current state, under
  // the reader lock (no write commits meanwhile); `first` runs under that
  // lock before the first record.
  void snapshot(const std::function<void()>& first, const std::function<void(std::string_view)>& sink) const;

  // Dense and sparse vector bytes held by all collections.
  size_t vector_bytes() const;

  // Blocks until every staged row is in its graph (tests and benchmarks).
  void wait_indexed();

 private:
  Collection& get(const std::string& name);
  const Collection& get(const std::string& name) const;
  void commit(const char* op, const std::string& name, const Json& body);
  // Under the writer lock.
  void apply_upsert(Collection& c, const PointBatch& points, const UpsertRule& rule);

  mutable std::shared_mutex mu_;
  mutable std::atomic<int> waiting_{0};
  std::atomic<int> writers_waiting_{0};
  std::atomic<int> upserts_{0};  // upserts being read or applied
  std::map<std::string, std::unique_ptr<Collection>> collections_;
  // The engine lock, counting who waits for it so that the indexer can
  // let requests go first.
  std::shared_lock<std::shared_mutex> read_lock() const;
  std::unique_lock<std::shared_mutex> write_lock();
  void indexer_loop();
  bool index_stop_requested();

  CommitHook hook_;
  bool replaying_ = false;

  std::mutex index_mu_;  // guards the three below
  std::condition_variable index_cv_;
  bool index_wanted_ = false;
  bool index_stop_ = false;
  bool index_idle_ = true;
  std::thread indexer_;
};

// {"operation_id": 0, "status": "completed"}
Json update_result();

}  // namespace vectordb
