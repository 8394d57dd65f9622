// The vector store behind the REST API: named collections and the
// operations the routes call, each taking the request body as JSON and
// returning the "result" member of the reply, or throwing ApiError with the
// status and text the reply carries.
//
// Thread safety: any number of readers run together; a writer runs alone.
// Write operations that succeed (and change or may change something) are
// handed to the commit hook, still under the writer lock and in the order
// they were applied, as one record {"op", "collection", "body"} that
// `apply_record` replays; a hook that throws fails the request (the change
// stays applied in memory, but the client is told it failed).
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <shared_mutex>
#include <string>

#include "collection.hpp"

namespace vectordb {

class Engine {
 public:
  using CommitHook = std::function<void(const Json& record)>;

  Engine() = default;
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
  Json retrieve(const std::string& name, const Json& body) const;
  Json retrieve_one(const std::string& name, const Json& id) const;
  Json delete_points(const std::string& name, const Json& body);
  Json set_payload(const std::string& name, const Json& body, bool overwrite);
  Json scroll(const std::string& name, const Json& body) const;
  Json count(const std::string& name, const Json& body) const;
  Json query(const std::string& name, const Json& body) const;

  // Replays one record given to the commit hook (the hook is not called).
  void apply_record(const Json& record);
  // Hands `sink` the records that rebuild the whole current state, under
  // the reader lock (no write commits meanwhile); `first` runs under that
  // lock before the first record.
  void snapshot(const std::function<void()>& first, const std::function<void(const Json&)>& sink) const;

  // Dense and sparse vector bytes held by all collections.
  size_t vector_bytes() const;

 private:
  Collection& get(const std::string& name);
  const Collection& get(const std::string& name) const;
  void commit(const char* op, const std::string& name, const Json& body);

  mutable std::shared_mutex mu_;
  std::map<std::string, std::unique_ptr<Collection>> collections_;
  CommitHook hook_;
  bool replaying_ = false;
};

// {"operation_id": 0, "status": "completed"}
Json update_result();

}  // namespace vectordb
