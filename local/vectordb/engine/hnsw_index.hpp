// An HNSW graph (hnswlib) over the rows of one dense vector, labelled by
// slot. It proposes candidates, which callers score exactly, so the scores
// reported never depend on the graph. The graph keeps a copy of every row
// it holds; `row` exposes it so that callers need not keep a second one.
//
// Concurrency: `search` may run on many threads at once; `add` and `remove`
// run alone (the engine's writer lock). `add` spreads a batch over threads.
#pragma once

#include <cstdint>
#include <memory>
#include <utility>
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

  HnswIndex(size_t dim, Distance distance, const HnswSettings& settings);
  ~HnswIndex();
  HnswIndex(const HnswIndex&) = delete;
  HnswIndex& operator=(const HnswIndex&) = delete;

  // Adds or replaces the rows (slot, data); data must stay valid meanwhile.
  void add(const std::vector<std::pair<uint32_t, const float*>>& rows);
  // Drops a slot from the results (a later add of it brings it back).
  void remove(uint32_t slot);
  bool contains(uint32_t slot) const { return slot < indexed_.size() && indexed_[slot]; }

  // The row stored for a slot that was added, or nullptr. Valid until the
  // next `add`.
  const float* row(uint32_t slot) const { return slot < rows_.size() ? rows_[slot] : nullptr; }

  // Up to `k` labels, roughly best first, from a beam of max(ef, k).
  std::vector<uint32_t> search(const float* query, size_t k, size_t ef) const;

 private:
  size_t dim_;
  std::unique_ptr<hnswlib::SpaceInterface<float>> space_;
  std::unique_ptr<hnswlib::HierarchicalNSW<float>> graph_;
  std::vector<uint8_t> indexed_;   // per slot: in the graph and not removed
  std::vector<const float*> rows_;  // per slot: its row in the graph's storage
  size_t capacity_ = 0;
  HnswSettings settings_;
};

}  // namespace vectordb
