#include "hnsw_index.hpp"

#include <hnswlib/hnswlib.h>

#include <algorithm>
#include <atomic>
#include <thread>

namespace vectordb {

HnswIndex::HnswIndex(size_t dim, Distance distance, const HnswSettings& settings)
    : dim_(dim), settings_(settings) {
  if (distance == Distance::Euclid) space_ = std::make_unique<hnswlib::L2Space>(dim);
  else space_ = std::make_unique<hnswlib::InnerProductSpace>(dim);
  capacity_ = 1024;
  graph_ = std::make_unique<hnswlib::HierarchicalNSW<float>>(space_.get(), capacity_, std::max<size_t>(settings.m, 2),
                                                             settings.ef_construct);
}

HnswIndex::~HnswIndex() = default;

void HnswIndex::add(const std::vector<std::pair<uint32_t, const float*>>& rows) {
  if (rows.empty()) return;
  size_t needed = graph_->cur_element_count + rows.size();
  bool moved = false;
  if (needed > capacity_) {
    capacity_ = std::max(needed, capacity_ * 2);
    graph_->resizeIndex(capacity_);
    moved = true;
  }
  uint32_t top = 0;
  for (const auto& r : rows) top = std::max(top, r.first);
  if (indexed_.size() <= top) {
    indexed_.resize(size_t(top) + 1, 0);
    rows_.resize(size_t(top) + 1, nullptr);
  }
  // hnswlib adds new labels in parallel, but rewrites the vector of a label
  // it holds without a lock while other additions read it: those go first,
  // one by one.
  std::vector<const std::pair<uint32_t, const float*>*> fresh;
  for (const auto& r : rows) {
    if (graph_->label_lookup_.count(r.first)) graph_->addPoint(r.second, r.first);
    else fresh.push_back(&r);
  }
  size_t workers = std::min<size_t>(std::max(1u, std::thread::hardware_concurrency()), fresh.size() / 64 + 1);
  std::atomic<size_t> next{0};
  auto work = [&] {
    for (size_t i = next++; i < fresh.size(); i = next++) graph_->addPoint(fresh[i]->second, fresh[i]->first);
  };
  std::vector<std::thread> pool;
  for (size_t w = 1; w < workers; ++w) pool.emplace_back(work);
  work();
  for (auto& t : pool) t.join();
  for (const auto& r : rows) indexed_[r.first] = 1;
  // Growing the graph moves its storage: then every row pointer is renewed.
  auto renew = [&](size_t label, hnswlib::tableint internal) {
    rows_[label] = reinterpret_cast<const float*>(graph_->getDataByInternalId(internal));
  };
  if (moved) {
    for (const auto& [label, internal] : graph_->label_lookup_) renew(label, internal);
  } else {
    for (const auto& r : rows) renew(r.first, graph_->label_lookup_.at(r.first));
  }
}

void HnswIndex::remove(uint32_t slot) {
  if (!contains(slot)) return;
  graph_->markDelete(slot);
  indexed_[slot] = 0;
}

std::vector<uint32_t> HnswIndex::search(const float* query, size_t k, size_t ef) const {
  // hnswlib's searchKnn reads the beam width from the graph itself; the
  // descent is repeated here so that each query brings its own.
  const auto& g = *graph_;
  if (g.cur_element_count == 0 || k == 0) return {};
  hnswlib::tableint current = g.enterpoint_node_;
  float best = g.fstdistfunc_(query, g.getDataByInternalId(current), g.dist_func_param_);
  for (int level = g.maxlevel_; level > 0; --level) {
    for (bool changed = true; changed;) {
      changed = false;
      auto* list = g.get_linklist(current, level);
      auto* links = reinterpret_cast<const hnswlib::tableint*>(list + 1);
      for (int i = 0, n = g.getListCount(list); i < n; ++i) {
        float d = g.fstdistfunc_(query, g.getDataByInternalId(links[i]), g.dist_func_param_);
        if (d < best) {
          best = d;
          current = links[i];
          changed = true;
        }
      }
    }
  }
  size_t beam = std::max(ef, k);
  auto found = g.num_deleted_ ? g.searchBaseLayerST<true>(current, query, beam)
                              : g.searchBaseLayerST<false>(current, query, beam);
  while (found.size() > k) found.pop();
  std::vector<uint32_t> out(found.size());
  for (size_t i = found.size(); i-- > 0;) {
    out[i] = static_cast<uint32_t>(g.getExternalLabel(found.top().second));
    found.pop();
  }
  return out;
}

}  // namespace vectordb
