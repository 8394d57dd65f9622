// Server-side AQL cursors: the rest of a result waiting to be fetched in
// batches. A cursor belongs to one database and lives `ttl` seconds after
// its last access; it is destroyed after its last batch was handed out.
// Rows are shared, immutable values (for documents, the stored ones): a
// cursor over a collection holds one pointer per document, not a copy, and
// each batch is written out only when it is fetched.
#pragma once

#include <chrono>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "database.hpp"

namespace graphdb::server {

using CursorRows = std::vector<SharedValue>;

struct CursorBatch {
  CursorRows rows;
  bool has_more = false;
  std::string id;       // set when has_more
  uint64_t next_batch_id = 0;
  std::optional<size_t> count;
  Json extra;           // statement extras of the first batch, else null

  Json result() const;  // the rows as a JSON array (a copy)
  // The reply body: {"result":[...],"hasMore",["id","nextBatchId"],
  // ["count"],["extra"],"cached","error","code"}, written from the shared
  // rows without copying them into a JSON tree.
  std::string reply_body(int status) const;
};

class CursorStore {
 public:
  // Takes the whole result; returns the first batch and keeps the rest.
  CursorBatch open(const std::string& db, CursorRows rows, size_t batch_size, bool with_count,
                   double ttl_seconds, Json extra);
  // The same for a JSON array result (its elements become the rows).
  CursorBatch open(const std::string& db, Json result, size_t batch_size, bool with_count,
                   double ttl_seconds, Json extra);
  // Next batch; nullopt when the cursor is unknown, expired or of another database.
  std::optional<CursorBatch> next(const std::string& db, const std::string& id);
  bool drop(const std::string& db, const std::string& id);
  void expire();

 private:
  using Clock = std::chrono::steady_clock;
  struct Cursor {
    std::string db;
    CursorRows rows;    // the whole result; handed-out rows are released
    size_t pos = 0;     // first row not yet handed out
    size_t batch_size;
    bool with_count;
    uint64_t batch_id;  // id of the batch handed out last
    std::chrono::duration<double> ttl;
    Clock::time_point expires;
  };
  CursorBatch take(const std::string& id, Cursor& c);

  std::mutex mu_;
  uint64_t next_id_ = 1000;
  std::unordered_map<std::string, Cursor> cursors_;
};

}  // namespace graphdb::server
