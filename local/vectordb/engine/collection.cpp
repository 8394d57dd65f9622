/*
 * Keeps the points of one collection in numbered slots and answers vector searches over them. One
 * slot number indexes the ids, live flags, payload texts and vector columns alike, and is reused
 * after its point is removed. upsert writes rows and queues them in `waiting`; refresh_indexes
 * creates and grows the graphs, and index_some links queued rows in portions. Searches take a mask
 * from mask(); dense ones try the graph, score rows not linked yet directly, and fall back to an
 * exact scan. Linking may overlap with searches through atomic flags and counts; refresh_indexes
 * must not.
 */
#include "collection.hpp"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdint>
#include <thread>

#include "distance.hpp"
#include "kestrune/core/json/ordered_parse.hpp"

namespace vectordb {

// {3, 4} has norm 5 and becomes {0.6, 0.8}. An all-zero vector stays as it is, since dividing by
// its norm would give NaN.
void normalize(float* v, size_t n) {
  float norm = std::sqrt(dot(v, v, n));
  if (norm > 0)
    for (size_t i = 0; i < n; ++i) v[i] /= norm;
}

Collection::Collection(CollectionConfig config) : config_(std::move(config)) {
  dense_.resize(config_.dense.size());
  for (size_t i = 0; i < dense_.size(); ++i) dense_[i].dim = config_.dense[i].size;
  sparse_.resize(config_.sparse.size());
}

std::optional<uint32_t> Collection::find(const PointId& id) const {
  auto it = index_.find(id);
  if (it == index_.end()) return std::nullopt;
  return it->second;
}

// nullptr means the slot has no vector in this column. The pointer is good only until take_slot
// grows `data`, which may move it.
const float* Collection::row(const DenseColumn& col, uint32_t slot) const {
  return col.present[slot] ? col.data.data() + size_t(slot) * col.dim : nullptr;
}

// Threads one exact scan may use.
constexpr size_t kMaxScanThreads = 4;

// Pairs with the release store in index_some: whoever reads 1 here also sees the writes made
// before that store.
bool Collection::linked(const DenseColumn& col, uint32_t slot) {
  return std::atomic_ref<const uint8_t>(col.in_graph[slot]).load(std::memory_order_acquire) != 0;
}

// index_some raises this count after setting the flags, so a reader of the count also sees the
// flags it covers. graph_search relies on this when it skips looking for unlinked rows.
size_t Collection::graphed(const DenseColumn& col) {
  return std::atomic_ref<const size_t>(col.graphed).load(std::memory_order_acquire);
}

const float* Collection::dense(size_t vector, uint32_t slot) const { return row(dense_[vector], slot); }

bool Collection::sparse_row(size_t vector, uint32_t slot, std::vector<uint32_t>& indices,
                            std::vector<float>& values) const {
  return sparse_[vector].row(slot, indices, values);
}

Json Collection::payload(uint32_t slot) const {
  const std::string& text = payloads_[slot];
  if (text.empty()) return Json::object();
  Json out;
  // Stored by set_payload from a value read already: it reads back.
  kestrune::json::parse_ordered(text, out, nullptr, size_t(1) << 20);
  return out;
}

// The view ends when the slot's payload is set again or a new slot is added. Empty text stands for
// the empty object.
std::string_view Collection::payload_text(uint32_t slot) const { return payloads_[slot]; }

void Collection::set_payload(uint32_t slot, const Json& payload) {
  set_payload_text(slot, payload.empty() ? std::string() : payload.dump());
}

void Collection::set_payload_text(uint32_t slot, std::string_view text) {
  payload_index_.update(slot, text);
  payloads_[slot].assign(text);
  // assign keeps the old capacity, so a slot that once held a large payload would go on holding
  // its memory.
  payloads_[slot].shrink_to_fit();
}

void Collection::declare_index(const std::string& field, const std::string& type) {
  payload_schema_[field] = Json{{"data_type", type}};
  // A nested path such as "a.b" or "a[]" is recorded in the schema but gets no index.
  if (field.find_first_of(".[") == std::string::npos)
    payload_index_.declare(field, payloads_.size(), [this](uint32_t s) { return payload(s); });
}

// Reuses the slot freed last, or appends one to every per-slot array at once, so that they all
// stay ids_.size() long. A reused slot needs no clearing, because remove has done it. The caller
// must have checked that `id` has no slot yet.
uint32_t Collection::take_slot(const PointId& id) {
  uint32_t slot;
  if (!free_.empty()) {
    slot = free_.back();
    free_.pop_back();
  } else {
    slot = static_cast<uint32_t>(ids_.size());
    ids_.push_back(id);
    payloads_.emplace_back();
    live_.push_back(0);
    for (auto& col : dense_) {
      col.data.resize(col.data.size() + col.dim);
      col.present.push_back(0);
      col.in_graph.push_back(0);
    }
    for (auto& col : sparse_) col.grow(ids_.size());
  }
  ids_[slot] = id;
  live_[slot] = 1;
  index_[id] = slot;
  return slot;
}

// Empties the slot but leaves its id, live flag and index_ entry, so upsert can refill it in
// place. Both counters drop along with their flags: `count` is the number of present rows and
// `graphed` the number of linked ones. Entries in `waiting` stay behind; index_some skips those
// that no longer apply.
void Collection::clear_slot(uint32_t slot) {
  for (auto& col : dense_) {
    if (!col.present[slot]) continue;
    col.present[slot] = 0;
    --col.count;
    if (col.in_graph[slot]) {
      col.graph->remove(slot);
      col.in_graph[slot] = 0;
      --col.graphed;
    }
  }
  for (auto& col : sparse_) col.clear(slot);
  set_payload_text(slot, {});
}

// Replaces the whole point: an existing slot is cleared first, so vectors that the new version
// does not carry disappear instead of keeping their old values.
void Collection::upsert(const PointBatch& batch, size_t i) {
  const PointId& id = batch.ids[i];
  auto existing = find(id);
  uint32_t slot;
  if (existing) {
    slot = *existing;
    clear_slot(slot);
  } else {
    slot = take_slot(id);
  }
  set_payload_text(slot, batch.payload(i));
  for (size_t v = 0; v < dense_.size(); ++v) {
    if (!batch.dense[v].present[i]) continue;
    DenseColumn& col = dense_[v];
    // The batch keeps room for absent rows too, so point i always starts at i * dim.
    const float* given = batch.dense[v].rows.data() + i * col.dim;
    std::copy(given, given + col.dim, col.data.begin() + size_t(slot) * col.dim);
    col.present[slot] = 1;
    ++col.count;
    if (col.graph) col.waiting.push_back(slot);
  }
  for (size_t v = 0; v < sparse_.size(); ++v) {
    const PointBatch::Sparse& given = batch.sparse[v];
    if (!given.present[i]) continue;
    size_t from = batch.sparse_begin(v, i), to = given.ends[i];
    sparse_[v].put(slot, given.indices.data() + from, given.values.data() + from, to - from);
  }
}

// The slot keeps its place in the arrays with live_ at 0, so other slot numbers do not shift. `it`
// stays valid across clear_slot, which does not touch index_.
bool Collection::remove(const PointId& id) {
  auto it = index_.find(id);
  if (it == index_.end()) return false;
  uint32_t slot = it->second;
  clear_slot(slot);
  live_[slot] = 0;
  index_.erase(it);
  free_.push_back(slot);
  return true;
}

bool Collection::refresh_indexes() {
  bool pending = false;
  for (size_t v = 0; v < dense_.size(); ++v) {
    DenseColumn& col = dense_[v];
    const DenseSpec& spec = config_.dense[v];
    if (!col.graph) {
      bool due = HnswIndex::supports(spec.distance) && config_.hnsw.m > 0 &&
                 above_full_scan_threshold(col.count * col.dim * sizeof(float));
      if (!due) continue;
      col.graph = std::make_unique<HnswIndex>(col.data, col.dim, spec.distance, config_.hnsw);
      // Rows written before the graph existed were never queued, so all present ones are queued
      // now.
      for (size_t s = 0; s < col.present.size(); ++s)
        if (col.present[s]) col.waiting.push_back(static_cast<uint32_t>(s));
    }
    // Growing the graph moves its storage: only here, with no search running.
    col.graph->reserve(ids_.size());
    // Drops the consumed front only once it makes up half the queue, so the cost of moving the
    // rest stays small per row. With 1000 entries, 400 consumed stay and 500 are erased.
    if (col.waiting_from > 0 && col.waiting_from * 2 >= col.waiting.size()) {
      col.waiting.erase(col.waiting.begin(), col.waiting.begin() + static_cast<std::ptrdiff_t>(col.waiting_from));
      col.waiting_from = 0;
    }
    pending = pending || col.waiting_from < col.waiting.size();
  }
  return pending;
}

// Takes up to max_rows queued rows per column and returns whether more wait. `stop` is handed to
// the graph, which returns the rows it did not add.
bool Collection::index_some(size_t max_rows, const std::function<bool()>& stop) {
  bool pending = false;
  for (auto& col : dense_) {
    if (!col.graph) continue;
    std::vector<uint32_t> rows;
    while (col.waiting_from < col.waiting.size() && rows.size() < max_rows) {
      uint32_t slot = col.waiting[col.waiting_from++];
      // Gone since, or linked already (a slot written twice waits twice).
      if (col.present[slot] && !col.in_graph[slot]) rows.push_back(slot);
    }
    // Sorting brings repeated slots together for unique and is what the lower_bound below needs.
    std::sort(rows.begin(), rows.end());
    rows.erase(std::unique(rows.begin(), rows.end()), rows.end());
    std::vector<uint32_t> left = col.graph->add(rows, stop);
    // Rows not added wait again (after the others: `waiting` may repeat).
    std::vector<uint8_t> added(rows.size(), 1);
    for (uint32_t slot : left) {
      added[size_t(std::lower_bound(rows.begin(), rows.end(), slot) - rows.begin())] = 0;
      col.waiting.push_back(slot);
    }
    for (size_t k = 0; k < rows.size(); ++k)
      if (added[k]) std::atomic_ref<uint8_t>(col.in_graph[rows[k]]).store(1, std::memory_order_release);
    std::atomic_ref<size_t>(col.graphed).fetch_add(rows.size() - left.size(), std::memory_order_release);
    pending = pending || col.waiting_from < col.waiting.size();
  }
  return pending;
}

// Gives one byte per slot. The bytes must be 0 or 1, since searches AND them with `present` and
// add up the results.
std::vector<uint8_t> Collection::mask(const Filter* filter) const {
  if (!filter) return live_;
  PayloadIndex::Points points{live_, ids_, [this](uint32_t s) { return payload(s); },
                              [this](const PointId& id) { return find(id); }};
  return payload_index_.mask(*filter, points);
}

// Equal scores are ordered by id, so results do not depend on slot order or on how a scan was
// split. nth_element first cuts the list to the best `limit`, so only those are sorted.
void Collection::ranked(std::vector<Scored>& all, size_t limit, bool descending) const {
  auto better = [&](const Scored& a, const Scored& b) {
    if (a.score != b.score) return descending ? a.score > b.score : a.score < b.score;
    return ids_[a.slot] < ids_[b.slot];
  };
  if (all.size() > limit) {
    std::nth_element(all.begin(), all.begin() + static_cast<std::ptrdiff_t>(limit), all.end(), better);
    all.resize(limit);
  }
  std::sort(all.begin(), all.end(), better);
}

std::optional<std::vector<Scored>> Collection::graph_search(size_t vector, const std::vector<float>& query,
                                                           const std::vector<uint8_t>& mask, size_t limit,
                                                           std::optional<float> threshold, size_t ef) const {
  const DenseColumn& col = dense_[vector];
  size_t in_graph = graphed(col);
  // Too many rows still wait for the graph: one scan is cheaper than the
  // graph plus scoring them.
  if (above_full_scan_threshold((col.count - std::min(col.count, in_graph)) * col.dim * sizeof(float)))
    return std::nullopt;
  size_t allowed = 0;
  for (size_t s = 0; s < mask.size(); ++s) allowed += mask[s] & col.present[s];
  size_t allowed_in_graph = allowed;
  // Unlinked rows are collected before the graph is searched. The other way round, a row linked in
  // between could be missed by both.
  std::vector<uint32_t> staged;
  if (in_graph < col.count)
    for (size_t s = 0; s < mask.size(); ++s)
      if ((mask[s] & col.present[s]) && !linked(col, static_cast<uint32_t>(s))) {
        staged.push_back(static_cast<uint32_t>(s));
        --allowed_in_graph;
      }
  // A filter that leaves few points: scanning them is cheaper and exact.
  if (!above_full_scan_threshold(allowed * col.dim * sizeof(float))) return std::nullopt;
  Distance distance = config_.dense[vector].distance;
  bool descending = bigger_is_better(distance);
  std::vector<Scored> out;
  auto consider = [&](uint32_t s) {
    float score = score_dense(distance, query.data(), row(col, s), col.dim);
    if (threshold && (descending ? score < *threshold : score > *threshold)) return;
    out.push_back(Scored{s, score});
  };
  for (uint32_t s : staged) consider(s);
  size_t from_graph = 0;
  // With limit 10, 100000 rows in the graph and 20000 of them allowed, k is 75 + 16 = 91; one in
  // five passes, so the 75 alone give about 15. The check also keeps the division from dividing by
  // zero.
  if (allowed_in_graph > 0) {
    // Enough candidates that about 1.5 x limit of them pass the filter.
    size_t k = std::min(in_graph, (limit * in_graph * 3) / (allowed_in_graph * 2) + 16);
    for (uint32_t s : col.graph->search(query.data(), k, ef))
      if (mask[s] && col.present[s] && linked(col, s)) {
        ++from_graph;
        consider(s);
      }
  }
  // Too few survivors (and no threshold to explain it): search exactly.
  if (from_graph < std::min(allowed_in_graph, limit) && !threshold) return std::nullopt;
  // A row linked while this search ran may have been scored as staged too.
  if (!staged.empty()) {
    std::sort(out.begin(), out.end(), [](const Scored& a, const Scored& b) { return a.slot < b.slot; });
    auto same = [](const Scored& a, const Scored& b) { return a.slot == b.slot; };
    out.erase(std::unique(out.begin(), out.end(), same), out.end());
  }
  ranked(out, limit, descending);
  return out;
}

std::vector<Scored> Collection::search_dense(size_t vector, std::vector<float> query, const std::vector<uint8_t>& mask,
                                             size_t limit, std::optional<float> threshold,
                                             const SearchParams& params) const {
  const DenseColumn& col = dense_[vector];
  Distance distance = config_.dense[vector].distance;
  // `query` is a copy, so normalizing it leaves the caller's vector alone.
  if (distance == Distance::Cosine) normalize(query);
  if (col.graph && !params.exact) {
    size_t ef = params.hnsw_ef.value_or(std::max<size_t>(config_.hnsw.ef_construct, kDefaultEf));
    if (auto found = graph_search(vector, query, mask, limit, threshold, ef)) return std::move(*found);
  }
  return scan_dense(vector, query.data(), mask, limit, threshold);
}

std::vector<Scored> Collection::scan_dense(size_t vector, const float* query, const std::vector<uint8_t>& mask,
                                           size_t limit, std::optional<float> threshold) const {
  const DenseColumn& col = dense_[vector];
  Distance distance = config_.dense[vector].distance;
  bool descending = bigger_is_better(distance);
  auto scan = [&](size_t from, size_t to) {
    std::vector<Scored> part;
    part.reserve(std::min(to - from, size_t(1) << 16));
    const float* rows = col.data.data();
    for (size_t s = from; s < to; ++s) {
      if (!(mask[s] & col.present[s])) continue;
      float score = score_dense(distance, query, rows + s * col.dim, col.dim);
      if (threshold && (descending ? score < *threshold : score > *threshold)) continue;
      part.push_back(Scored{static_cast<uint32_t>(s), score});
    }
    ranked(part, limit, descending);
    return part;
  };
  // A scan is bound by memory bandwidth, which one core does not fill: a
  // large one is split over a few threads (each keeps its own best `limit`,
  // so the best of their union is the best of all).
  constexpr size_t kBytesPerThread = size_t(8) << 20;
  size_t bytes = mask.size() * col.dim * sizeof(float);
  // 20 MiB of rows allow 20 / 8 + 1 = 3 threads, if half the cores are as many.
  // hardware_concurrency may return 0, hence the floor of 1.
  size_t threads = std::min<size_t>({kMaxScanThreads, std::max(1u, std::thread::hardware_concurrency() / 2),
                                     bytes / kBytesPerThread + 1});
  if (threads <= 1) return scan(0, mask.size());
  std::vector<std::vector<Scored>> parts(threads);
  // Rounded up so that no slot is left over: 10 slots on 3 threads give step 4 and the ranges 0-4,
  // 4-8 and 8-10. The min calls cut off the last ranges, which may be empty.
  size_t step = (mask.size() + threads - 1) / threads;
  {
    std::vector<std::jthread> pool;
    for (size_t t = 1; t < threads; ++t)
      pool.emplace_back([&, t] { parts[t] = scan(std::min(mask.size(), t * step), std::min(mask.size(), (t + 1) * step)); });
    // The calling thread scans the first range itself. The jthreads join at the end of this block,
    // so all parts are complete before they are merged.
    parts[0] = scan(0, std::min(mask.size(), step));
  }
  std::vector<Scored> all = std::move(parts[0]);
  for (size_t t = 1; t < threads; ++t) all.insert(all.end(), parts[t].begin(), parts[t].end());
  ranked(all, limit, descending);
  return all;
}

std::vector<Scored> Collection::search_sparse(size_t vector, const SparseVec& query, const std::vector<uint8_t>& mask,
                                              size_t limit, std::optional<float> threshold) const {
  const SparseIndex& col = sparse_[vector];
  bool idf = config_.sparse[vector].idf;
  double n = static_cast<double>(col.present());
  std::vector<float> acc(mask.size(), 0.0f);
  // A separate flag is needed because weights may cancel out to a sum of 0, which would look like
  // a slot not hit yet.
  std::vector<uint8_t> touched(mask.size(), 0);
  std::vector<uint32_t> hits;
  for (size_t i = 0; i < query.indices.size(); ++i) {
    const auto* postings = col.postings(query.indices[i]);
    if (!postings) continue;
    float weight = query.values[i];
    if (idf) {
      // df counts all postings of the index, masked out or not, so a filter does not change the
      // weights. With n = 4 and df = 1 the factor is ln(3.5 / 1.5 + 1), about 1.2; rarer indices
      // weigh more.
      double df = static_cast<double>(postings->size());
      weight = static_cast<float>(weight * std::log((n - df + 0.5) / (df + 0.5) + 1.0));
    }
    for (const SparseIndex::Posting& p : *postings) {
      if (!mask[p.slot]) continue;
      if (!touched[p.slot]) {
        touched[p.slot] = 1;
        hits.push_back(p.slot);
      }
      acc[p.slot] += weight * p.value;
    }
  }
  std::vector<Scored> all;
  all.reserve(hits.size());
  for (uint32_t s : hits)
    if (!threshold || acc[s] >= *threshold) all.push_back(Scored{s, acc[s]});
  ranked(all, limit, true);
  return all;
}

// The threshold is in KiB: 10000 means 10240000 bytes, which rows of 256 floats (1024 bytes)
// exceed from the 10001st on. A value too large to convert to bytes counts as never exceeded, so
// no graph is built.
bool Collection::above_full_scan_threshold(size_t bytes) const {
  size_t kib = config_.hnsw.full_scan_threshold;
  return kib <= SIZE_MAX / 1024 && bytes > kib * 1024;
}

// Counts rows per column: a point with two linked vectors counts twice.
size_t Collection::indexed_rows() const {
  size_t n = 0;
  for (const auto& col : dense_) n += graphed(col);
  return n;
}

size_t Collection::staged_rows() const {
  size_t n = 0;
  for (const auto& col : dense_)
    if (col.graph) n += col.count - std::min(col.count, graphed(col));
  // The min keeps the unsigned difference from wrapping below zero.
  return n;
}

// Counts stored vectors, not allocated memory: 1000 rows of 128 floats are 512000 bytes, and each
// sparse entry adds 8. Freed slots do not count.
size_t Collection::vector_bytes() const {
  size_t total = 0;
  for (const auto& col : dense_) total += col.count * col.dim * sizeof(float);
  for (const auto& col : sparse_) total += col.entries() * (sizeof(uint32_t) + sizeof(float));
  return total;
}

}  // namespace vectordb
