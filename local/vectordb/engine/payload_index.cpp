/*
 * Keeps coded columns of top-level payload values up to date and turns filters into byte masks
 * over slots. On a write, the payload text runs through an event reader that passes each top-level
 * member to its column; on a query, each condition becomes a mask and the masks are combined with
 * bitwise operations. What a column cannot decide is checked on the payload itself. A column must
 * therefore reflect the slot's current payload exactly, which is why an update first wipes the
 * slot in every column.
 */
#include "payload_index.hpp"

#include <algorithm>

#include "kestrune/core/json/ordered_parse.hpp"
#include "kestrune/core/json/reader.hpp"

namespace vectordb {

namespace {

// The interning key of a scalar: its JSON type and text, so that 1, 1.0,
// "1" and true stay apart as the filters' strict matching keeps them.
bool scalar_key(const Json& v, std::string& out) {
  // The first letter carries the type: the string "1" gives `s1`, the integer 1 gives `i1`, the
  // float 1.0 gives `f1.0`. False is `F` and floats start with `f`, so case matters here.
  out.clear();
  if (v.is_string()) {
    out += 's';
    out += v.get_ref<const std::string&>();
  } else if (v.is_number_integer()) {
    out += 'i';
    out += v.dump();
  } else if (v.is_number_float()) {
    out += 'f';
    out += v.dump();
  } else if (v.is_boolean()) {
    out += v.get<bool>() ? 'T' : 'F';
  } else if (v.is_null()) {
    out += 'n';
  } else {
    // Arrays and objects get no key, which makes code_of answer kOther.
    return false;
  }
  return true;
}

// Reader events of a payload's text: each top-level member's key and
// value, the value as the core's builder reads a scalar, nullptr for an
// array or object (not read further).
template <typename Fn>
class TopLevelMembers {
 public:
  explicit TopLevelMembers(Fn& fn) : fn_(fn) {}

  bool on_null() { return scalar(Json(nullptr)); }
  bool on_bool(bool v) { return scalar(Json(v)); }
  bool on_int(std::int64_t v) { return scalar(Json(v)); }
  bool on_big_int(std::string_view text) {
    // Nested numbers are dropped before the builder runs, since scalar would ignore them anyway.
    if (depth_ != 1) return true;
    Json v;
    kestrune::json::OrderedBuilder builder(v);
    builder.on_big_int(text);
    return scalar(std::move(v));
  }
  bool on_double(double v, std::string_view) { return scalar(Json(v)); }
  bool on_string(std::string_view v, bool) { return depth_ != 1 || scalar(Json(std::string(v))); }
  bool on_key(std::string_view k, bool) {
    if (depth_ == 1) key_.assign(k);
    return true;
  }
  bool begin_object() { return open(); }
  bool end_object(std::size_t) { return close(); }
  bool begin_array() { return open(); }
  bool end_array(std::size_t) { return close(); }

 private:
  bool scalar(Json v) {
    if (depth_ == 1) fn_(key_, &v);
    return true;
  }
  bool open() {
    // Reported before the depth rises. The payload's own braces open at depth 0 and report
    // nothing; an array or object that is a member's value opens at depth 1 and reports nullptr;
    // deeper ones are silent. For {"a":{"b":[1]}} the callback runs once, for `a`.
    if (depth_ == 1) fn_(key_, nullptr);
    ++depth_;
    return true;
  }
  bool close() {
    --depth_;
    return true;
  }

  Fn& fn_;
  int depth_ = 0;
  std::string key_;
};

}  // namespace

// Finds or assigns the code of a value. A code is the value's position in `values`, so entries
// must never be moved or erased while slots hold codes.
int32_t PayloadIndex::code_of(Column& col, const Json* value) {
  std::string key;
  if (!value || !scalar_key(*value, key)) return kOther;
  auto it = col.lookup.find(key);
  if (it != col.lookup.end()) return it->second;
  // Checked after the lookup, so a full column still codes the values it knows; only a new
  // distinct value, the 4097th, becomes kOther.
  if (col.capped && col.values.size() >= kMaxAutoValues) return kOther;
  auto code = static_cast<int32_t>(col.values.size());
  col.values.push_back(*value);
  col.lookup.emplace(std::move(key), code);
  return code;
}

void PayloadIndex::set(Column& col, uint32_t slot, int32_t code) {
  if (col.codes.size() <= slot) {
    // Slots past the end already read as absent, so nothing needs storing.
    if (code == kAbsent) return;
    // At least doubles, so that slots filled in rising order do not resize each time: with 100
    // codes, slot 100 grows the column to 200. The new entries must be kAbsent, as they belong to
    // slots not yet set.
    col.codes.resize(std::max<size_t>(size_t(slot) + 1, col.codes.size() * 2), kAbsent);
  }
  col.codes[slot] = code;
}

const PayloadIndex::Column* PayloadIndex::column(const std::string& key) const {
  auto it = by_key_.find(key);
  return it == by_key_.end() ? nullptr : &columns_[it->second];
}

void PayloadIndex::declare(const std::string& key, size_t slots, const std::function<Json(uint32_t)>& payload) {
  auto it = by_key_.find(key);
  // An uncapped column was filled when it was declared and update has kept it current since.
  if (it != by_key_.end() && !columns_[it->second].capped) return;
  if (it == by_key_.end()) {
    it = by_key_.emplace(key, columns_.size()).first;
    columns_.push_back(Column{key});
  }
  Column& col = columns_[it->second];
  col.capped = false;
  // A column that was capped is recoded in full, because values beyond the cap were stored as
  // kOther and can now have codes of their own. Codes given earlier stay valid, as code_of finds
  // them again.
  for (size_t s = 0; s < slots; ++s) {
    Json p = payload(static_cast<uint32_t>(s));
    auto v = p.find(key);
    set(col, static_cast<uint32_t>(s), v == p.end() ? kAbsent : code_of(col, &*v));
  }
}

void PayloadIndex::update(uint32_t slot, std::string_view text) {
  // Members missing from the new text produce no event, so without this reset they would keep the
  // codes of the old payload.
  for (Column& col : columns_) set(col, slot, kAbsent);
  if (text.empty()) return;
  // A key given twice: the last value counts, as when the text is read.
  auto member = [&](const std::string& key, const Json* value) {
    auto found = by_key_.find(key);
    if (found == by_key_.end()) {
      if (columns_.size() >= kMaxAutoColumns) {
        // From here on a missing column no longer proves that a key is absent, and clause_mask
        // must read payloads for such keys.
        every_key_has_column_ = false;
        return;
      }
      found = by_key_.emplace(key, columns_.size()).first;
      columns_.push_back(Column{key});
    }
    // Taken only after push_back, which may move the columns; by_key_ holds positions for the same
    // reason.
    Column& col = columns_[found->second];
    set(col, slot, code_of(col, value));
  };
  TopLevelMembers<decltype(member)> reader(member);
  kestrune::json::ReadOptions options;
  options.max_depth = 1 << 20;
  kestrune::json::ReadError error;
  // The collection wrote the text from a value read already: it reads.
  kestrune::json::read(text, reader, error, options);
}

// One condition as a mask of 0 and 1 per slot, by the cheapest way open to it. Slots that are not
// live may come out as 1; mask clears them, as it combines every result with `live`.
std::vector<uint8_t> PayloadIndex::clause_mask(const Condition& c, const Points& points) const {
  size_t n = points.live.size();
  std::vector<uint8_t> out(n, 0);
  if (c.kind == Condition::Sub) return mask(*c.filter, points);
  if (c.kind == Condition::HasId) {
    for (const PointId& id : c.ids)
      if (auto slot = points.find(id)) out[*slot] = 1;
    return out;
  }
  const Column* col = c.on_one_key() ? column(c.path[0].key) : nullptr;
  // No payload has this key, so one answer, that for a missing value, fits all slots.
  if (c.on_one_key() && !col && every_key_has_column_) {
    std::fill(out.begin(), out.end(), c.holds_for(nullptr));
    return out;
  }
  if (!col) {
    // Without a column each live payload is fetched and tested, the slowest path.
    for (size_t s = 0; s < n; ++s)
      if (points.live[s]) out[s] = c.holds(points.payload(static_cast<uint32_t>(s)), points.ids[s]);
    return out;
  }
  // The condition runs once per distinct value: a column with 3 values over a million slots needs
  // 3 calls plus one for absent, and the rest is table reads.
  std::vector<uint8_t> by_code(col->values.size());
  for (size_t k = 0; k < by_code.size(); ++k) by_code[k] = c.holds_for(&col->values[k]);
  uint8_t absent = c.holds_for(nullptr);
  size_t coded = std::min(n, col->codes.size());
  for (size_t s = 0; s < coded; ++s) {
    int32_t code = col->codes[s];
    if (code >= 0) out[s] = by_code[size_t(code)];
    else if (code == kAbsent) out[s] = absent;
    else if (points.live[s]) out[s] = c.holds(points.payload(static_cast<uint32_t>(s)), points.ids[s]);
  }
  // Slots the column has not grown to count as absent, and a negated condition may well hold for
  // them.
  std::fill(out.begin() + static_cast<std::ptrdiff_t>(coded), out.end(), absent);
  return out;
}

std::vector<uint8_t> PayloadIndex::mask(const Filter& filter, const Points& points) const {
  std::vector<uint8_t> out = points.live;
  for (const Condition& c : filter.must) {
    std::vector<uint8_t> m = clause_mask(c, points);
    for (size_t s = 0; s < out.size(); ++s) out[s] &= m[s];
  }
  for (const Condition& c : filter.must_not) {
    std::vector<uint8_t> m = clause_mask(c, points);
    // XOR with 1 inverts only entries that are 0 or 1, so clause masks must hold nothing else.
    for (size_t s = 0; s < out.size(); ++s) out[s] &= m[s] ^ 1;
  }
  // An empty `should` places no restriction; combining with an all-zero `any` would reject every
  // slot.
  if (!filter.should.empty()) {
    std::vector<uint8_t> any(out.size(), 0);
    for (const Condition& c : filter.should) {
      std::vector<uint8_t> m = clause_mask(c, points);
      for (size_t s = 0; s < any.size(); ++s) any[s] |= m[s];
    }
    for (size_t s = 0; s < out.size(); ++s) out[s] &= any[s];
  }
  if (filter.has_min_should) {
    std::vector<uint32_t> count(out.size(), 0);
    for (const Condition& c : filter.min_should) {
      std::vector<uint8_t> m = clause_mask(c, points);
      for (size_t s = 0; s < count.size(); ++s) count[s] += m[s];
    }
    // Each clause counts by itself: with min_count 2, a slot matched by one of three clauses is
    // dropped and one matched by two stays.
    for (size_t s = 0; s < out.size(); ++s) out[s] &= count[s] >= filter.min_count;
  }
  return out;
}

}  // namespace vectordb
