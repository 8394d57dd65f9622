/*
 * Builds batches of points column by column, joins them, and converts them to and from a flat
 * binary record. Variable-length data, sparse entries and payload text, lies end to end with one
 * end offset per point, so each step that adds data must also keep those offsets right.
 * encode_batch writes the columns as they are, while decode_batch checks counts and offsets as it
 * reads and throws on a mismatch. The two must change together, since fields are recognised only
 * by their order.
 */
#include "point_batch.hpp"

#include <cmath>
#include <cstring>
#include <stdexcept>

#include "collection.hpp"
#include "distance.hpp"

namespace vectordb {

// Creates the columns that the loops below run over. A default-constructed batch has none and gets
// them when another batch is moved into it.
PointBatch::PointBatch(const CollectionConfig& config) {
  dense.resize(config.dense.size());
  sparse.resize(config.sparse.size());
}

void PointBatch::append(PointInput&& point, const CollectionConfig& config) {
  ids.push_back(point.id);
  for (size_t v = 0; v < dense.size(); ++v) {
    size_t dim = config.dense[v].size;
    Dense& col = dense[v];
    bool given = v < point.dense.size() && point.dense[v];
    col.present.push_back(given);
    if (!given) {
      // An absent vector still takes `dim` zeros, so that point i's row starts at i * dim.
      col.rows.resize(col.rows.size() + dim, 0.0f);
      continue;
    }
    col.rows.insert(col.rows.end(), point.dense[v]->begin(), point.dense[v]->end());
    // Normalises the last `dim` floats, the row just added, which must therefore have exactly
    // `dim` values.
    if (config.dense[v].distance == Distance::Cosine) normalize(col.rows.data() + col.rows.size() - dim, dim);
  }
  for (size_t v = 0; v < sparse.size(); ++v) {
    Sparse& col = sparse[v];
    bool given = v < point.sparse.size() && point.sparse[v];
    col.present.push_back(given);
    if (given) {
      col.indices.insert(col.indices.end(), point.sparse[v]->indices.begin(), point.sparse[v]->indices.end());
      col.values.insert(col.values.end(), point.sparse[v]->values.begin(), point.sparse[v]->values.end());
    }
    // Written for absent vectors too, repeating the previous end: points with 2, 0 and 3 entries
    // give ends 2, 2, 5.
    col.ends.push_back(static_cast<uint32_t>(col.indices.size()));
  }
  // An empty payload adds no text, so its end equals the one before and payload(i) is empty
  // instead of "{}".
  if (!point.payload.empty()) payloads += point.payload.dump();
  payload_ends.push_back(payloads.size());
}

void PointBatch::append(PointBatch&& other) {
  // Moving the whole batch saves the copy and also brings the columns along if this one has none.
  if (ids.empty()) {
    *this = std::move(other);
    return;
  }
  ids.insert(ids.end(), other.ids.begin(), other.ids.end());
  for (size_t v = 0; v < dense.size(); ++v) {
    dense[v].rows.insert(dense[v].rows.end(), other.dense[v].rows.begin(), other.dense[v].rows.end());
    dense[v].present.insert(dense[v].present.end(), other.dense[v].present.begin(), other.dense[v].present.end());
  }
  for (size_t v = 0; v < sparse.size(); ++v) {
    Sparse& to = sparse[v];
    const Sparse& from = other.sparse[v];
    // Must be read before the indices are appended. With 5 entries here, ends 2 and 3 of the other
    // batch become 7 and 8.
    auto base = static_cast<uint32_t>(to.indices.size());
    for (uint32_t end : from.ends) to.ends.push_back(base + end);
    to.indices.insert(to.indices.end(), from.indices.begin(), from.indices.end());
    to.values.insert(to.values.end(), from.values.begin(), from.values.end());
    to.present.insert(to.present.end(), from.present.begin(), from.present.end());
  }
  // The payload ends need the same shift, so the old length is taken before the text grows.
  size_t base = payloads.size();
  payloads += other.payloads;
  for (size_t end : other.payload_ends) payload_ends.push_back(base + end);
}

namespace {

// Layout: u64 points; per point: u8 id kind (0 integer, 1 UUID), u64 lo,
// u64 hi; per dense vector: u32 dim, the present flags, the rows; per
// sparse vector: u64 entries, present flags, ends, indices, values; u64
// payload bytes, payload ends, the payload text.

template <typename T>
void put(std::string& out, const T& v) {
  // Copies raw bytes, so callers name T explicitly to fix the stored width whatever the argument's
  // type.
  out.append(reinterpret_cast<const char*>(&v), sizeof v);
}

template <typename T>
void put_array(std::string& out, const std::vector<T>& v) {
  // Stores no length; the reader must know the count from a field written earlier.
  out.append(reinterpret_cast<const char*>(v.data()), v.size() * sizeof(T));
}

// A cursor over the record. Each read checks the bytes left before it moves, so `at_` never passes
// the end and the subtractions cannot wrap.
class Input {
 public:
  explicit Input(std::string_view data) : data_(data) {}

  template <typename T>
  T get() {
    T v;
    take(&v, sizeof v);
    return v;
  }
  template <typename T>
  void get_array(std::vector<T>& v, size_t n) {
    // Divides instead of multiplying, because n * sizeof(T) could wrap: 2^62 floats would come to
    // 0 bytes. Coming before resize, it also keeps a corrupt count from causing a huge allocation.
    if (n > (data_.size() - at_) / sizeof(T)) corrupt();
    v.resize(n);
    take(v.data(), n * sizeof(T));
  }
  // The next `n` bytes, in place.
  std::string_view get_text(size_t n) {
    if (n > data_.size() - at_) corrupt();
    std::string_view v = data_.substr(at_, n);
    at_ += n;
    return v;
  }
  bool done() const { return at_ == data_.size(); }
  [[noreturn]] static void corrupt() { throw std::runtime_error("a points record that is not one"); }

 private:
  void take(void* to, size_t n) {
    if (n > data_.size() - at_) corrupt();
    std::memcpy(to, data_.data() + at_, n);
    at_ += n;
  }

  std::string_view data_;
  size_t at_ = 0;
};

}  // namespace

void encode_batch(const PointBatch& b, std::string& out) {
  size_t n = b.size();
  // Only a size hint; vectors are not counted, and the string grows as needed.
  out.reserve(out.size() + 32 + n * 32 + b.payloads.size());
  put<uint64_t>(out, n);
  for (const PointId& id : b.ids) {
    put<uint8_t>(out, id.is_uuid ? 1 : 0);
    put<uint64_t>(out, id.lo);
    put<uint64_t>(out, id.hi);
  }
  put<uint32_t>(out, static_cast<uint32_t>(b.dense.size()));
  for (const auto& col : b.dense) {
    put<uint64_t>(out, n ? col.rows.size() / n : 0);
    put_array(out, col.present);
    put_array(out, col.rows);
  }
  put<uint32_t>(out, static_cast<uint32_t>(b.sparse.size()));
  for (const auto& col : b.sparse) {
    put<uint64_t>(out, col.indices.size());
    put_array(out, col.present);
    put_array(out, col.ends);
    put_array(out, col.indices);
    put_array(out, col.values);
  }
  put<uint64_t>(out, b.payloads.size());
  put_array(out, b.payload_ends);
  out += b.payloads;
}

PointBatch decode_batch(std::string_view data, const CollectionConfig& config) {
  Input in(data);
  PointBatch b(config);
  auto n = in.get<uint64_t>();
  // A point takes more than one byte, so a count above the record's length is impossible. This
  // bounds the resize below.
  if (n > data.size()) Input::corrupt();
  b.ids.resize(n);
  for (auto& id : b.ids) {
    auto kind = in.get<uint8_t>();
    if (kind > 1) Input::corrupt();
    id.is_uuid = kind == 1;
    id.lo = in.get<uint64_t>();
    id.hi = in.get<uint64_t>();
  }
  if (in.get<uint32_t>() != config.dense.size()) Input::corrupt();
  for (size_t v = 0; v < config.dense.size(); ++v) {
    if (in.get<uint64_t>() != config.dense[v].size) Input::corrupt();
    in.get_array(b.dense[v].present, n);
    in.get_array(b.dense[v].rows, n * config.dense[v].size);
  }
  if (in.get<uint32_t>() != config.sparse.size()) Input::corrupt();
  for (auto& col : b.sparse) {
    auto entries = in.get<uint64_t>();
    // The ends are 32-bit and could not address more entries.
    if (entries > UINT32_MAX) Input::corrupt();
    in.get_array(col.present, n);
    in.get_array(col.ends, n);
    in.get_array(col.indices, entries);
    in.get_array(col.values, entries);
    uint32_t from = 0;
    for (size_t i = 0; i < n; ++i) {
      uint32_t end = col.ends[i];
      // Ends may not fall or pass the entry count, and an absent vector must have an empty range.
      // With 5 entries, ends 2, 5, 4 fail at the 4.
      if (end < from || end > entries || (!col.present[i] && end != from)) Input::corrupt();
      // Starts at from + 1 so that only neighbours within one point are compared; order begins
      // anew with each point.
      for (uint32_t k = from + 1; k < end; ++k)
        if (col.indices[k - 1] >= col.indices[k]) Input::corrupt();
      from = end;
    }
    // Entries after the last end would belong to no point.
    if (from != entries) Input::corrupt();
  }
  auto bytes = in.get<uint64_t>();
  in.get_array(b.payload_ends, n);
  size_t from = 0;
  for (size_t end : b.payload_ends) {
    // The same rule for payload text, so that payload(i) always cuts a range inside it.
    if (end < from || end > bytes) Input::corrupt();
    from = end;
  }
  if (from != bytes) Input::corrupt();
  b.payloads.assign(in.get_text(bytes));
  // Bytes left over mean the record does not match this layout.
  if (!in.done()) Input::corrupt();
  return b;
}

}  // namespace vectordb
