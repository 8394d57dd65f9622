// One collection's points: ids, payloads, dense vectors in one contiguous
// float array per vector name, sparse vectors with an inverted index and
// document frequencies per sparse name.
//
// Invariants: a point lives in one slot; `index_` maps every live id to its
// slot and iterates in id order (integers before UUIDs); a free slot has no
// vectors, an empty payload and is listed in `free_`. Dense rows of a Cosine
// vector are stored normalised. `postings_` of a sparse name hold exactly
// the (slot, value) pairs of the live points' vectors, and `df_` counts, per
// index, the live points whose vector names it.
//
// Dense search is an exact scan of the contiguous rows while the rows (or
// the points a filter leaves) fit hnsw_config.full_scan_threshold
// (kilobytes, as the server counts). Above it an HNSW graph over the same
// rows proposes candidates, which are scored exactly. Rows written since
// the graph last grew are staged: searches score them exactly, and
// index_some adds them to the graph a chunk at a time without stopping
// searches; while more rows than the threshold wait, a search scans
// exactly, so a search never costs more than a scan.
//
// Not thread-safe, except that index_some may run beside const members
// (the engine runs it under its reader lock).
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "collection_config.hpp"
#include "filter.hpp"
#include "hnsw_index.hpp"
#include "payload_index.hpp"
#include "point_batch.hpp"
#include "sparse_index.hpp"

namespace vectordb {

struct SparseVec {
  std::vector<uint32_t> indices;  // strictly increasing
  std::vector<float> values;
};

struct PointInput {
  PointId id;
  std::vector<std::optional<std::vector<float>>> dense;  // per CollectionConfig::dense
  std::vector<std::optional<SparseVec>> sparse;          // per CollectionConfig::sparse
  Json payload = Json::object();
};

struct Scored {
  uint32_t slot;
  float score;
};

// A query's "params": `exact` scans every candidate; `hnsw_ef` sizes the
// graph's search beam (a default that reaches the stated recall otherwise).
struct SearchParams {
  bool exact = false;
  std::optional<size_t> hnsw_ef;
};

class Collection {
 public:
  // The beam of a graph search without hnsw_ef (ef_construct when larger).
  static constexpr size_t kDefaultEf = 128;

  explicit Collection(CollectionConfig config);
  Collection(const Collection&) = delete;
  Collection& operator=(const Collection&) = delete;

  const CollectionConfig& config() const { return config_; }
  size_t points_count() const { return index_.size(); }
  const std::map<PointId, uint32_t>& by_id() const { return index_; }
  std::optional<uint32_t> find(const PointId& id) const;

  const PointId& id(uint32_t slot) const { return ids_[slot]; }
  // Payloads are kept as compact JSON text (a tree costs several times
  // its text); filters read the columns of payload_index.hpp instead.
  Json payload(uint32_t slot) const;
  // The stored text ("" for an empty payload).
  std::string_view payload_text(uint32_t slot) const;
  // Replaces the payload of a live slot.
  void set_payload(uint32_t slot, const Json& payload);
  // The stored dense row (normalised for Cosine) or nullptr.
  const float* dense(size_t vector, uint32_t slot) const;
  // Appends the slot's sparse entries (by index); false when it has none.
  bool sparse_row(size_t vector, uint32_t slot, std::vector<uint32_t>& indices, std::vector<float>& values) const;

  // Replaces the whole point with the batch's point `i` (vectors not given
  // are dropped).
  void upsert(const PointBatch& batch, size_t i);
  bool remove(const PointId& id);
  // Creates the graphs that became due (staging all their rows) and makes
  // room in them; true when staged rows wait for index_some. Writers call
  // it after a batch.
  bool refresh_indexes();
  // Adds up to `max_rows` staged rows per vector to its graph, stopping
  // early once `stop` says so; true when more remain. May run beside
  // searches, not beside writers.
  bool index_some(size_t max_rows, const std::function<bool()>& stop);
  bool has_graph(size_t vector) const { return dense_[vector].graph != nullptr; }
  // Rows held by graphs, and rows waiting for the indexer.
  size_t indexed_rows() const;
  size_t staged_rows() const;

  // Live slots passing `filter` (all live slots without one), as a mask.
  std::vector<uint8_t> mask(const Filter* filter) const;

  // Best `limit` points among `mask`, best first; ties by id. Points
  // without this vector are skipped. `threshold` drops worse scores.
  std::vector<Scored> search_dense(size_t vector, std::vector<float> query, const std::vector<uint8_t>& mask,
                                   size_t limit, std::optional<float> threshold,
                                   const SearchParams& params = {}) const;
  // Only points sharing an index with `query` score; with the IDF modifier
  // query weights are scaled by the collection's current statistics.
  std::vector<Scored> search_sparse(size_t vector, const SparseVec& query, const std::vector<uint8_t>& mask,
                                    size_t limit, std::optional<float> threshold) const;

  // Payload indices declared on the collection: field -> {"data_type"}.
  const Json& payload_schema() const { return payload_schema_; }
  // Declares a payload index; one on a top-level key keeps its column
  // whole (payload_index.hpp).
  void declare_index(const std::string& field, const std::string& type);

  // Bytes of vectors held (for memory accounting and benchmarks).
  size_t vector_bytes() const;

 private:
  // Rows live in `data` (slot * dim). `in_graph` and `graphed` change
  // under index_some while searches read them: both go through atomic_ref.
  struct DenseColumn {
    size_t dim = 0;
    std::vector<float> data;
    std::vector<uint8_t> present;
    size_t count = 0;                  // slots present
    std::unique_ptr<HnswIndex> graph;  // once the rows outgrow the threshold
    std::vector<uint8_t> in_graph;     // per slot: its current row is linked
    size_t graphed = 0;                // slots in_graph
    std::vector<uint32_t> waiting;     // slots to (re)link, oldest first; may repeat
    size_t waiting_from = 0;           // index_some's position in `waiting`
  };
  static bool linked(const DenseColumn& col, uint32_t slot);
  static size_t graphed(const DenseColumn& col);
  const float* row(const DenseColumn& col, uint32_t slot) const;

  uint32_t take_slot(const PointId& id);
  void set_payload_text(uint32_t slot, std::string_view text);
  void clear_slot(uint32_t slot);
  void ranked(std::vector<Scored>& all, size_t limit, bool descending) const;
  // Whether `bytes` of vectors exceed hnsw_config.full_scan_threshold (a
  // threshold too large to count in bytes never is).
  bool above_full_scan_threshold(size_t bytes) const;
  // The best `limit` rows of `vector` that `mask` allows, scored exactly.
  std::vector<Scored> scan_dense(size_t vector, const float* query, const std::vector<uint8_t>& mask, size_t limit,
                                 std::optional<float> threshold) const;
  // Candidates from the graph, scored exactly; nullopt when the filter
  // leaves too few points for the graph to find them.
  std::optional<std::vector<Scored>> graph_search(size_t vector, const std::vector<float>& query,
                                                  const std::vector<uint8_t>& mask, size_t limit,
                                                  std::optional<float> threshold, size_t ef) const;

  CollectionConfig config_;
  std::vector<PointId> ids_;
  std::vector<std::string> payloads_;  // "" for an empty payload
  std::vector<uint8_t> live_;
  std::vector<uint32_t> free_;
  std::map<PointId, uint32_t> index_;
  std::vector<DenseColumn> dense_;
  std::vector<SparseIndex> sparse_;
  Json payload_schema_ = Json::object();
  PayloadIndex payload_index_;
};

// In place; a zero vector stays zero.
void normalize(float* v, size_t n);
inline void normalize(std::vector<float>& v) { normalize(v.data(), v.size()); }

}  // namespace vectordb
