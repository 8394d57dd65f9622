#include "hnsw_index.hpp"

#include <hnswlib/hnswlib.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <thread>

#include "distance.hpp"

namespace vectordb {

namespace {

constexpr uint32_t kQueryMark = UINT32_MAX;

// What a search hands hnswlib as its query: the mark where an element's
// slot would be, then the query's own row.
struct QueryRef {
  uint32_t mark = kQueryMark;
  const float* row = nullptr;
};

// Elements are 4-byte slots; distances read the rows they name.
class SlotSpace : public hnswlib::SpaceInterface<float> {
 public:
  SlotSpace(const std::vector<float>& rows, size_t dim, bool euclid) : rows_(rows), dim_(dim), euclid_(euclid) {}

  size_t get_data_size() override { return sizeof(uint32_t); }
  hnswlib::DISTFUNC<float> get_dist_func() override { return &SlotSpace::distance; }
  void* get_dist_func_param() override { return this; }

 private:
  const float* resolve(const void* element) const {
    uint32_t slot;
    std::memcpy(&slot, element, sizeof slot);
    if (slot == kQueryMark) return static_cast<const QueryRef*>(element)->row;
    return rows_.data() + size_t(slot) * dim_;
  }

  // hnswlib ranks by smallest: squared L2, or 1 - dot for normalised and
  // dot-product rows.
  static float distance(const void* a, const void* b, const void* param) {
    auto* self = static_cast<const SlotSpace*>(param);
    const float* x = self->resolve(a);
    const float* y = self->resolve(b);
    return self->euclid_ ? squared_l2(x, y, self->dim_) : 1.0f - dot(x, y, self->dim_);
  }

  const std::vector<float>& rows_;
  size_t dim_;
  bool euclid_;
};

}  // namespace

HnswIndex::HnswIndex(const std::vector<float>& rows, size_t dim, Distance distance, const HnswSettings& settings)
    : space_(std::make_unique<SlotSpace>(rows, dim, distance == Distance::Euclid)) {
  capacity_ = 1024;
  graph_ = std::make_unique<hnswlib::HierarchicalNSW<float>>(space_.get(), capacity_, std::max<size_t>(settings.m, 2),
                                                             settings.ef_construct);
}

HnswIndex::~HnswIndex() = default;

void HnswIndex::reserve(size_t slots) {
  if (slots <= capacity_) return;
  // Each element's links and lock are allocated with the room: grow by a
  // quarter, not double.
  capacity_ = std::max(slots, capacity_ + capacity_ / 4);
  graph_->resizeIndex(capacity_);
}

std::vector<uint32_t> HnswIndex::add(const std::vector<uint32_t>& slots, const std::function<bool()>& stop) {
  // hnswlib adds in parallel; a label it holds already is re-linked, which
  // rewrites its links without the locks the other additions take: those
  // go first, one by one.
  std::vector<uint32_t> left;
  std::vector<const uint32_t*> fresh;
  for (const uint32_t& s : slots) {
    if (!graph_->label_lookup_.count(s)) fresh.push_back(&s);
    else if (stop()) left.push_back(s);
    else graph_->addPoint(&s, s);
  }
  // Half the cores: searches keep running meanwhile.
  size_t workers = std::min<size_t>(std::max(1u, std::thread::hardware_concurrency() / 2), fresh.size() / 8 + 1);
  std::atomic<size_t> next{0};
  std::atomic<bool> stopped{false};
  auto work = [&] {
    while (!stopped.load(std::memory_order_relaxed)) {
      size_t i = next++;
      if (i >= fresh.size()) return;
      graph_->addPoint(fresh[i], *fresh[i]);
      if (stop()) stopped = true;
    }
  };
  std::vector<std::thread> pool;
  for (size_t w = 1; w < workers; ++w) pool.emplace_back(work);
  work();
  for (auto& t : pool) t.join();
  // Every index taken below `next` was added; the rest were not.
  for (size_t i = std::min(next.load(), fresh.size()); i < fresh.size(); ++i) left.push_back(*fresh[i]);
  return left;
}

void HnswIndex::remove(uint32_t slot) {
  auto it = graph_->label_lookup_.find(slot);
  if (it != graph_->label_lookup_.end() && !graph_->isMarkedDeleted(it->second)) graph_->markDelete(slot);
}

std::vector<uint32_t> HnswIndex::search(const float* query_row, size_t k, size_t ef) const {
  // hnswlib's searchKnn reads the beam width from the graph itself; the
  // descent is repeated here so that each query brings its own.
  const auto& g = *graph_;
  if (g.cur_element_count == 0 || k == 0) return {};
  QueryRef query{kQueryMark, query_row};
  hnswlib::tableint current = g.enterpoint_node_;
  float best = g.fstdistfunc_(&query, g.getDataByInternalId(current), g.dist_func_param_);
  for (int level = g.maxlevel_; level > 0; --level) {
    for (bool changed = true; changed;) {
      changed = false;
      auto* list = g.get_linklist(current, level);
      auto* links = reinterpret_cast<const hnswlib::tableint*>(list + 1);
      for (int i = 0, n = g.getListCount(list); i < n; ++i) {
        float d = g.fstdistfunc_(&query, g.getDataByInternalId(links[i]), g.dist_func_param_);
        if (d < best) {
          best = d;
          current = links[i];
          changed = true;
        }
      }
    }
  }
  size_t beam = std::max(ef, k);
  auto found = g.num_deleted_ ? g.searchBaseLayerST<true>(current, &query, beam)
                              : g.searchBaseLayerST<false>(current, &query, beam);
  while (found.size() > k) found.pop();
  std::vector<uint32_t> out(found.size());
  for (size_t i = found.size(); i-- > 0;) {
    out[i] = static_cast<uint32_t>(g.getExternalLabel(found.top().second));
    found.pop();
  }
  return out;
}

size_t HnswIndex::graph_bytes() const {
  const auto& g = *graph_;
  return capacity_ * g.size_data_per_element_ + capacity_ * sizeof(void*);
}

}  // namespace vectordb
