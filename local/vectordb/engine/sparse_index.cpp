/*
 * Keeps sparse rows in two linked forms: posting lists that hold the values by index, and a shared
 * array that holds only the rows' indices. put writes both; clear uses a row's indices to find the
 * postings to remove, and row uses them to gather the values back. Callers grow the per-slot
 * arrays before they put a slot, since put does not check the bound.
 */
#include "sparse_index.hpp"

#include <algorithm>

namespace vectordb {

namespace {

bool before(const SparseIndex::Posting& p, uint32_t slot) { return p.slot < slot; }

}  // namespace

void SparseIndex::grow(size_t slots) {
  if (slots <= has_row_.size()) return;
  row_begin_.resize(slots, 0);
  row_size_.resize(slots, 0);
  has_row_.resize(slots, 0);
}

void SparseIndex::put(uint32_t slot, const uint32_t* indices, const float* values, size_t n) {
  row_begin_[slot] = indices_.size();
  row_size_[slot] = static_cast<uint32_t>(n);
  has_row_[slot] = 1;
  indices_.insert(indices_.end(), indices, indices + n);
  for (size_t k = 0; k < n; ++k) {
    // With slots 2 and 9 in the list, slot 12 is appended while slot 5 is inserted before 9, so
    // binary search by slot keeps working.
    auto& list = postings_[indices[k]];
    // A quarter more at a time: lists live as long as the collection.
    if (list.size() == list.capacity()) list.reserve(list.size() + list.size() / 4 + 2);
    // New slots come last; a reused one goes to its place.
    if (list.empty() || list.back().slot < slot) list.push_back(Posting{slot, values[k]});
    else list.insert(std::lower_bound(list.begin(), list.end(), slot, before), Posting{slot, values[k]});
  }
  ++present_;
  entries_ += n;
}

void SparseIndex::clear(uint32_t slot) {
  if (slot >= has_row_.size() || !has_row_[slot]) return;
  const uint32_t* row = indices_.data() + row_begin_[slot];
  for (uint32_t k = 0; k < row_size_[slot]; ++k) {
    // The lookups go unchecked: put gave each index of a present row a posting for this slot.
    auto it = postings_.find(row[k]);
    auto& list = it->second;
    list.erase(std::lower_bound(list.begin(), list.end(), slot, before));
    if (list.empty()) postings_.erase(it);
  }
  has_row_[slot] = 0;
  garbage_ += row_size_[slot];
  entries_ -= row_size_[slot];
  row_size_[slot] = 0;
  --present_;
  // With 70000 garbage indices out of 120000 both tests pass; 60000 out of 100000 stays under the
  // floor of 65536.
  if (garbage_ > (size_t(1) << 16) && garbage_ * 2 > indices_.size()) compact();
}

void SparseIndex::compact() {
  std::vector<uint32_t> kept;
  kept.reserve(indices_.size() - garbage_);
  for (size_t s = 0; s < has_row_.size(); ++s) {
    // A cleared row keeps a stale start, which has_row_ keeps from being read.
    if (!has_row_[s]) continue;
    uint64_t begin = kept.size();
    kept.insert(kept.end(), indices_.begin() + static_cast<std::ptrdiff_t>(row_begin_[s]),
                indices_.begin() + static_cast<std::ptrdiff_t>(row_begin_[s] + row_size_[s]));
    row_begin_[s] = begin;
  }
  indices_ = std::move(kept);
  garbage_ = 0;
}

float SparseIndex::value(uint32_t index, uint32_t slot) const {
  const auto& list = postings_.at(index);
  return std::lower_bound(list.begin(), list.end(), slot, before)->value;
}

bool SparseIndex::row(uint32_t slot, std::vector<uint32_t>& indices, std::vector<float>& values) const {
  if (slot >= has_row_.size() || !has_row_[slot]) return false;
  const uint32_t* row = indices_.data() + row_begin_[slot];
  for (uint32_t k = 0; k < row_size_[slot]; ++k) {
    indices.push_back(row[k]);
    values.push_back(value(row[k], slot));
  }
  return true;
}

const std::vector<SparseIndex::Posting>* SparseIndex::postings(uint32_t index) const {
  auto it = postings_.find(index);
  // The pointer holds until clear empties this list and erases it.
  return it == postings_.end() ? nullptr : &it->second;
}

}  // namespace vectordb
