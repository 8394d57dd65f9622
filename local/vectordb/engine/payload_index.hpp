// Columns over the payloads' top-level keys, so that filters run as set
// operations over slots instead of walking each payload.
//
// A column codes each slot's value of one key: absent, one of the key's
// distinct scalar values (interned), or "other" (an array or object, or a
// value past the column's cap on distinct values). A condition on one key
// is decided once per distinct value and then read per slot by code; only
// "other" slots are checked on their payloads. Results are those of
// Filter::matches by construction: both use Condition::holds_for.
//
// Declared payload indices get a column without a cap; every other key
// gets one too while the collection has fewer than kMaxAutoColumns, with
// at most kMaxAutoValues distinct values. A key without a column was never
// seen while there was room, so while every key seen has one, a key
// without a column is absent from every payload.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "filter.hpp"

namespace vectordb {

class PayloadIndex {
 public:
  static constexpr size_t kMaxAutoColumns = 64;
  static constexpr size_t kMaxAutoValues = 4096;

  // The points' view the filters need: live slots, payloads, ids, and the
  // slot of an id.
  struct Points {
    const std::vector<uint8_t>& live;
    const std::vector<PointId>& ids;
    std::function<Json(uint32_t)> payload;
    std::function<std::optional<uint32_t>(const PointId&)> find;
  };

  // A declared index on a top-level key: its column, uncapped (built from
  // the payloads of slots below `slots` when new or capped before).
  void declare(const std::string& key, size_t slots, const std::function<Json(uint32_t)>& payload);
  // The slot's payload is now the object `text` holds, compact JSON as a
  // collection stores it ("" when cleared); only its top-level members
  // are read.
  void update(uint32_t slot, std::string_view text);

  // The live slots passing `filter`, as a mask.
  std::vector<uint8_t> mask(const Filter& filter, const Points& points) const;

 private:
  static constexpr int32_t kAbsent = -1;
  static constexpr int32_t kOther = -2;
  struct Column {
    explicit Column(std::string k) : key(std::move(k)) {}
    std::string key;
    bool capped = true;
    std::vector<int32_t> codes;  // per slot; slots past the end are absent
    std::vector<Json> values;    // per code
    std::unordered_map<std::string, int32_t> lookup;
  };

  // nullptr: an array or object.
  int32_t code_of(Column& col, const Json* value);
  void set(Column& col, uint32_t slot, int32_t code);
  const Column* column(const std::string& key) const;

  std::vector<uint8_t> clause_mask(const Condition& c, const Points& points) const;

  std::vector<Column> columns_;
  std::unordered_map<std::string, size_t> by_key_;
  bool every_key_has_column_ = true;
};

}  // namespace vectordb
