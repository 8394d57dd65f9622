// Counts of the requests served, total and per route, for tests that must
// show that no request (of some kind) was sent.
#pragma once

#include <cstdint>
#include <map>
#include <mutex>
#include <string>

namespace graphdb::server {

class RequestStats {
 public:
  void count(const std::string& route);
  void reset();
  // {"total": N, "routes": {"GET /_api/version": 1, ...}}
  std::string to_json() const;

 private:
  mutable std::mutex mu_;
  uint64_t total_ = 0;
  std::map<std::string, uint64_t> routes_;
};

}  // namespace graphdb::server
