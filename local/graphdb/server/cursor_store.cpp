/*
 * Hands a query result out in batches and keeps the rest under a numeric id until it is fetched,
 * dropped or expired. Both open overloads end in the one taking rows, which cuts the first batch
 * with take and stores a cursor only if rows remain. next cuts the later batches and erases the
 * cursor with the last one. Access to cursors_ happens under mu_.
 */
#include "cursor_store.hpp"

#include <algorithm>
#include <vector>

#include "memory_account.hpp"
#include "value.hpp"

namespace graphdb::server {

// Called with mu_ held. Five rows with a batch size of 2 come out as 2, 2 and 1, and has_more is
// false only for the last batch.
CursorBatch CursorStore::take(const std::string& id, Cursor& c) {
  CursorBatch b;
  size_t end = std::min(c.rows.size(), c.pos + c.batch_size);
  b.rows.reserve(end - c.pos);
  // Moving empties the slots but keeps the vector's length, on which has_more and count depend.
  for (size_t i = c.pos; i < end; ++i) b.rows.push_back(std::move(c.rows[i]));
  c.pos = end;
  ++c.batch_id;
  b.has_more = end < c.rows.size();
  if (b.has_more) {
    b.id = id;
    b.next_batch_id = c.batch_id + 1;
  }
  if (c.with_count) b.count = c.rows.size();
  c.expires = Clock::now() + std::chrono::duration_cast<Clock::duration>(c.ttl);
  return b;
}

Json CursorBatch::result() const {
  Json out = Json::array();
  for (const auto& r : rows) out.push_back(*r);
  return out;
}

std::string CursorBatch::reply_body(int status) const {
  Json tail = Json::object();
  tail["hasMore"] = has_more;
  if (has_more) {
    tail["id"] = id;
    tail["nextBatchId"] = std::to_string(next_batch_id);
  }
  if (count) tail["count"] = *count;
  if (!extra.is_null()) tail["extra"] = extra;
  tail["cached"] = false;
  tail["error"] = false;
  tail["code"] = status;
  std::string out = "{\"result\":[";
  for (size_t i = 0; i < rows.size(); ++i) {
    if (i) out += ',';
    rows[i].append_json(out);
  }
  out += "],";
  std::string rest = dump_compact(tail);  // "{...}": its members follow the result
  // Starts at index 1 to skip the opening brace of rest, since out already has one.
  out.append(rest, 1);
  return out;
}

CursorBatch CursorStore::open(const std::string& db, Json result, size_t batch_size,
                              bool with_count, double ttl_seconds, Json extra) {
  CursorRows rows;
  rows.reserve(result.size());
  for (auto& v : result) rows.push_back(make_freeing_shared<const Json>(std::move(v)));
  return open(db, std::move(rows), batch_size, with_count, ttl_seconds, std::move(extra));
}

CursorBatch CursorStore::open(const std::string& db, CursorRows rows, size_t batch_size,
                              bool with_count, double ttl_seconds, Json extra) {
  std::lock_guard lk(mu_);
  std::string id = std::to_string(++next_id_);
  // A batch size of 0 is raised to 1; otherwise pos would never advance and the cursor would never
  // finish.
  Cursor c{db, std::move(rows), 0, std::max<size_t>(batch_size, 1), with_count, 0,
           std::chrono::duration<double>(ttl_seconds > 0 ? ttl_seconds : 30.0), {}};
  CursorBatch b = take(id, c);
  b.extra = std::move(extra);
  if (b.has_more) cursors_.emplace(id, std::move(c));
  return b;
}

std::optional<CursorBatch> CursorStore::next(const std::string& db, const std::string& id) {
  std::lock_guard lk(mu_);
  auto it = cursors_.find(id);
  // A cursor of another database looks the same to the caller as an unknown id.
  if (it == cursors_.end() || it->second.db != db) return std::nullopt;
  if (it->second.expires < Clock::now()) {
    cursors_.erase(it);
    return std::nullopt;
  }
  CursorBatch b = take(id, it->second);
  if (!b.has_more) cursors_.erase(it);
  return b;
}

bool CursorStore::drop(const std::string& db, const std::string& id) {
  std::lock_guard lk(mu_);
  auto it = cursors_.find(id);
  if (it == cursors_.end() || it->second.db != db) return false;
  cursors_.erase(it);
  return true;
}

void CursorStore::expire() {
  std::lock_guard lk(mu_);
  auto now = Clock::now();
  std::erase_if(cursors_, [&](const auto& kv) { return kv.second.expires < now; });
}

}  // namespace graphdb::server
