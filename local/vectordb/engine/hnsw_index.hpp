// An HNSW graph (hnswlib) over the rows of one dense vector, labelled by
// slot. It proposes candidates, which callers score exactly, so the scores
// reported never depend on the graph.
//
// The graph holds no copy of the rows: each element's data is its slot,
// and distances read the rows from the collection's contiguous array
// (`rows`, slot * dim), which therefore must not move while the graph is
// searched or grown.
//
// Concurrency: `search` runs on any number of threads, also while `add`
// runs (hnswlib locks the links it rewrites); `reserve` and `remove` run
// alone (the engine's writer lock). `add` spreads a batch over threads.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

#include "collection_config.hpp"

namespace hnswlib {
template <typename T>
class HierarchicalNSW;
template <typename T>
class SpaceInterface;
}  // namespace hnswlib

namespace vectordb {

class HnswIndex {
 public:
  // Manhattan has no graph; callers search exactly.
  static bool supports(Distance d) { return d != Distance::Manhattan; }

  HnswIndex(const std::vector<float>& rows, size_t dim, Distance distance, const HnswSettings& settings);
  ~HnswIndex();
  HnswIndex(const HnswIndex&) = delete;
  HnswIndex& operator=(const HnswIndex&) = delete;

  // Room for labels below `slots`.
  void reserve(size_t slots);
  // Adds the slots (or re-links those added before to their current rows),
  // stopping early once `stop` says so; returns the slots not added.
  std::vector<uint32_t> add(const std::vector<uint32_t>& slots, const std::function<bool()>& stop);
  // Drops a slot from the results (a later add brings it back).
  void remove(uint32_t slot);

  // Up to `k` labels, roughly best first, from a beam of max(ef, k).
  std::vector<uint32_t> search(const float* query, size_t k, size_t ef) const;

  // Bytes of links (the graph's own memory).
  size_t graph_bytes() const;

 private:
  std::unique_ptr<hnswlib::SpaceInterface<float>> space_;
  std::unique_ptr<hnswlib::HierarchicalNSW<float>> graph_;
  size_t capacity_ = 0;
};

}  // namespace vectordb
