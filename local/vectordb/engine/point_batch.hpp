// Points in the form a collection stores them, column by column: the unit
// an upsert is read into, journalled as and applied from.
//
// Invariants: every column has one entry per id. Dense rows are already
// normalised for Cosine vectors (so applying a batch, or replaying it,
// never normalises twice); an absent row is zeros. Sparse entries are
// sorted by index without repeats, values finite. A payload is the compact
// JSON text of an object (read back with the core's reader), empty for
// none.
//
// The binary form (encode/decode) is the journal's and the snapshot's
// record of an upsert: native byte order, so a data directory stays on
// the machine family that wrote it.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "collection_config.hpp"

namespace vectordb {

struct PointInput;

struct PointBatch {
  struct Dense {
    std::vector<float> rows;  // size() * dim
    std::vector<uint8_t> present;
  };
  struct Sparse {
    std::vector<uint32_t> ends;  // point i: [ends[i - 1], ends[i]) of the two below
    std::vector<uint32_t> indices;
    std::vector<float> values;
    std::vector<uint8_t> present;
  };

  PointBatch() = default;
  explicit PointBatch(const CollectionConfig& config);

  size_t size() const { return ids.size(); }
  std::string_view payload(size_t i) const {
    size_t from = i ? payload_ends[i - 1] : 0;
    return std::string_view(payloads).substr(from, payload_ends[i] - from);
  }
  size_t sparse_begin(size_t v, size_t i) const { return i ? sparse[v].ends[i - 1] : 0; }

  // Appends one point already checked against the layout; its dense rows
  // are normalised here, its payload written as text.
  void append(PointInput&& point, const CollectionConfig& config);
  // Appends all points of `other` (same layout).
  void append(PointBatch&& other);

  std::vector<PointId> ids;
  std::vector<Dense> dense;    // per CollectionConfig::dense
  std::vector<Sparse> sparse;  // per CollectionConfig::sparse
  std::string payloads;
  std::vector<size_t> payload_ends;
};

// Appends the binary form of `batch` to `out`.
void encode_batch(const PointBatch& batch, std::string& out);
// The batch `data` holds, checked against `config` (counts, sizes,
// sorted sparse indices); std::runtime_error for data that is not one.
PointBatch decode_batch(std::string_view data, const CollectionConfig& config);

}  // namespace vectordb
