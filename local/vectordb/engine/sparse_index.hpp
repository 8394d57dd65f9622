// The points' vectors of one sparse vector name, kept once: per index a
// posting list of (slot, value), sorted by slot, which searches walk; per
// slot only the indices of its entries (in one shared array), which say
// where its values are.
//
// Invariants: the postings hold exactly the entries of the present rows;
// a row's indices are sorted without repeats. Rows cleared leave their
// indices behind as garbage until the array is compacted (when garbage
// is more than half of it).
#pragma once

#include <cstddef>
#include <cstdint>
#include <unordered_map>
#include <vector>

namespace vectordb {

class SparseIndex {
 public:
  struct Posting {
    uint32_t slot;
    float value;
  };

  // Room for slots below `slots`.
  void grow(size_t slots);
  // Stores the row of a slot that has none; indices sorted, unique.
  void put(uint32_t slot, const uint32_t* indices, const float* values, size_t n);
  // Drops the slot's row, if any.
  void clear(uint32_t slot);
  // Appends the slot's entries; false when it has no row.
  bool row(uint32_t slot, std::vector<uint32_t>& indices, std::vector<float>& values) const;

  // Rows present (the IDF's document count).
  size_t present() const { return present_; }
  // The postings of `index`, nullptr when no row has it.
  const std::vector<Posting>* postings(uint32_t index) const;
  // Entries held.
  size_t entries() const { return entries_; }

 private:
  float value(uint32_t index, uint32_t slot) const;
  void compact();

  std::unordered_map<uint32_t, std::vector<Posting>> postings_;
  std::vector<uint32_t> indices_;      // the rows' indices, row after row
  std::vector<uint64_t> row_begin_;    // per slot, into indices_
  std::vector<uint32_t> row_size_;     // per slot
  std::vector<uint8_t> has_row_;       // per slot
  size_t garbage_ = 0;                 // indices_ of cleared rows
  size_t present_ = 0;
  size_t entries_ = 0;
};

}  // namespace vectordb
