// The test API's view of traffic: a counter per route and a bounded log of
// the product requests received, oldest first. Bodies are kept as their
// text (far smaller than parsed values) and parsed when the log is read;
// the log holds at most kMaxEntries requests and kMaxBodyBytes of bodies
// and paths, dropping the oldest first. Thread-safe.
#pragma once

#include <cstdint>
#include <deque>
#include <map>
#include <mutex>
#include <string>

#include "point_id.hpp"

namespace vectordb::server {

class RequestLog {
 public:
  static constexpr size_t kMaxEntries = 5000;
  static constexpr size_t kMaxBodyBytes = size_t(4) << 20;

  // `entry` is {"method", "path", "query", "status"}; `body` the request's
  // JSON text (empty: logged as null); `route` the route pattern
  // ("POST /collections/{c}/points/count"), one of a fixed set.
  void record(Json entry, std::string body, const std::string& route);
  void reset();
  // {"requests": n, "by_route": {route: n}}
  Json stats() const;
  // The logged entries as a JSON array.
  Json entries() const;

 private:
  mutable std::mutex mu_;
  uint64_t requests_ = 0;
  std::map<std::string, uint64_t> by_route_;
  struct Entry {
    Json entry;
    std::string body;
    size_t bytes;  // counted against kMaxBodyBytes
  };
  std::deque<Entry> log_;
  size_t body_bytes_ = 0;
};

}  // namespace vectordb::server
