/*
 * Turns the JSON text of an upsert body into a PointBatch plus the remaining members as JSON.
 * read_upsert first tries a quick path: scan_points finds the spans of the elements of "points",
 * PlainPoint writes them straight into batches, on several threads when the body is large, and the
 * other members are read with an empty "points" array in place. When that path gives up it reports
 * no error; the whole text is read again through Handler, which builds PointInput values and words
 * the errors. Both paths have to yield the same points, so a change to one's rules needs its match
 * in the other.
 */
#include "upsert_reader.hpp"

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <optional>
#include <thread>
#include <utility>

#ifdef __SSE2__
#include <emmintrin.h>
#endif

#include "api_error.hpp"
#include "collection.hpp"
#include "distance.hpp"
#include "kestrune/core/json/ordered_parse.hpp"
#include "kestrune/core/json/reader.hpp"
#include "kestrune/core/json/text.hpp"

namespace vectordb {

namespace {

using kestrune::json::OrderedBuilder;
using kestrune::json::detail::is_space;

// points is filled from the "points" form only; a "batch" member lands in rest, and read_once
// makes points of it afterwards.
struct GeneralBody {
  std::vector<PointInput> points;
  Json rest = Json::object();
};

// Reader events of an upsert body. Dense vectors of the "points" form go
// straight into float rows; every other value is built as JSON by a
// sub-builder and checked as parse_point checks it.
class Handler {
 public:
  explicit Handler(const CollectionConfig& config) : config_(config) {}

  GeneralBody body;
  // Set when a rule of the body is broken; read_once throws it in preference to the reader's own
  // error.
  std::optional<ApiError> error;

  bool on_null() { return scalar(Json(nullptr)); }
  bool on_bool(bool v) { return scalar(Json(v)); }
  bool on_int(std::int64_t v) {
    // No sub-builder runs inside a dense vector, so the number can go to the row before sub_ is
    // looked at.
    if (at() == Dense) return number(static_cast<double>(v));
    return sub_ ? forward([&] { return sub_->on_int(v); }) : scalar(Json(v));
  }
  bool on_big_int(std::string_view text) {
    // strtod needs a terminated string, hence the copy. A value too large for a float ends up
    // infinite, and number refuses it.
    if (at() == Dense) return number(std::strtod(std::string(text).c_str(), nullptr));
    if (!sub_) start_sub();
    return forward([&] { return sub_->on_big_int(text); });
  }
  bool on_double(double v, std::string_view text) {
    if (at() == Dense) return number(v);
    if (!sub_) start_sub();
    return forward([&] { return sub_->on_double(v, text); });
  }
  bool on_string(std::string_view v, bool) { return scalar(Json(std::string(v))); }
  bool on_key(std::string_view k, bool ascii) {
    // While a sub-builder runs, keys belong to the value it builds. key_ must stay untouched,
    // since deliver uses it to place the result.
    if (sub_) return forward([&] { return sub_->on_key(k, ascii); });
    key_.assign(k);
    switch (at()) {
      case Root:
        if (key_ == "points") {
          // A repeated "points" starts over, so the last array wins; a repeated "vector" does the
          // same below.
          body.points.clear();
          saw_points_ = true;
          return true;
        }
        if (key_ != "batch" && key_ != "update_filter" && key_ != "update_mode" && key_ != "shard_key")
          return fail(400, "Format error in JSON body: unknown field `" + key_ + "`");
        return true;
      case Point:
        if (key_ != "id" && key_ != "vector" && key_ != "payload")
          return fail(400, "Format error in JSON body: points: unknown field `" + key_ + "`");
        if (key_ == "vector") {
          point_.dense.clear();
          point_.vector = Json();
        }
        return true;
      default: return true;  // Vectors: a vector's name
    }
  }
  bool begin_object() {
    if (sub_) return forward([&] { return sub_->begin_object(); });
    switch (at()) {
      case Top: return push(Root);
      case Points:
        point_ = PointText{};
        return push(Point);
      case Point:
        // For {"d": [1, 2], "s": {"indices": [3], "values": [0.5]}} the Vectors frame sends d to
        // point_.dense as a float row, while s is built as JSON and becomes a member of
        // point_.vector.
        if (key_ == "vector") {
          point_.vector = Json::object();
          return push(Vectors);
        }
        break;
      case Dense: return fail(400, "Format error in JSON body: vector: expected an array of numbers");
      default: break;
    }
    // The opening event itself has to reach the new sub-builder too, or its nesting would be one
    // level short.
    start_sub();
    return forward([&] { return sub_->begin_object(); });
  }
  bool end_object(std::size_t members) {
    if (sub_) return forward([&] { return sub_->end_object(members); });
    // Read before the pop, because only the end of a Point frame completes a point.
    Frame done = at();
    stack_.pop_back();
    if (done == Point) return finish_point();
    return true;
  }
  bool begin_array() {
    if (sub_) return forward([&] { return sub_->begin_array(); });
    switch (at()) {
      case Top: return fail(400, "Format error in JSON body: expected an object");
      case Root:
        if (key_ == "points") return push(Points);
        break;
      case Point:
        if (key_ == "vector") {
          point_.dense.emplace_back(std::string(), std::vector<float>());
          return push(Dense);
        }
        break;
      case Vectors:
        point_.dense.emplace_back(key_, std::vector<float>());
        return push(Dense);
      case Dense: return fail(400, "Format error in JSON body: vector: expected an array of numbers");
      default: break;
    }
    start_sub();
    return forward([&] { return sub_->begin_array(); });
  }
  bool end_array(std::size_t items) {
    if (sub_) return forward([&] { return sub_->end_array(items); });
    stack_.pop_back();
    return true;
  }

  bool saw_points() const { return saw_points_; }

 private:
  // Frames track only the levels Handler reads itself; a value in the hands of sub_ adds none. Top
  // is never pushed: it stands for the empty stack.
  enum Frame { Top, Root, Points, Point, Vectors, Dense };

  // One point as read: its dense rows, and the rest as JSON.
  struct PointText {
    Json id, payload, vector;  // vector: what is not a dense row
    bool has_id = false;
    std::vector<std::pair<std::string, std::vector<float>>> dense;  // name ("" unnamed), row
  };

  Frame at() const { return stack_.empty() ? Top : stack_.back(); }
  bool push(Frame f) {
    stack_.push_back(f);
    return true;
  }
  bool fail(int status, std::string message) {
    // The first error is kept; a later one does not replace it.
    if (!error) error.emplace(status, std::move(message));
    return false;
  }

  bool number(double v) {
    float f = static_cast<float>(v);
    // The check follows the narrowing: 1e39 is a fine double but exceeds the largest float, about
    // 3.4e38, and becomes infinite.
    if (!std::isfinite(f)) return fail(400, "Format error in JSON body: vector: number out of range");
    point_.dense.back().second.push_back(f);
    return true;
  }

  bool scalar(Json v) {
    switch (at()) {
      case Dense:
        if (!sub_) return fail(400, "Format error in JSON body: vector: expected an array of numbers");
        break;
      case Top:  // an absent body is an empty one
        // null passes here and leaves rest empty, so read_once then fails for want of "points" or
        // "batch".
        return v.is_null() || fail(400, "Format error in JSON body: expected an object");
      case Points: return fail(400, "Format error in JSON body: points: missing field `id`");
      default: break;
    }
    // A lone scalar gets a sub-builder of its own, which is done after this one event, so forward
    // delivers it at once.
    if (!sub_) start_sub();
    return forward([&] {
      if (v.is_null()) return sub_->on_null();
      if (v.is_boolean()) return sub_->on_bool(v.get<bool>());
      if (v.is_number_integer()) return sub_->on_int(v.get<std::int64_t>());
      // Callers pass only null, a boolean, an int64 or a string, so what is left here is a string.
      return sub_->on_string(v.get_ref<const std::string&>(), false);
    });
  }

  // A value built as JSON, delivered where the current key points once done.
  void start_sub() {
    target_ = Json();
    sub_.emplace(target_);
  }
  template <typename Event>
  bool forward(Event event) {
    // A sub-builder refusing an event is reported as a number out of range, whatever the event
    // was.
    if (!event()) return fail(400, "Format error in JSON body: number out of range");
    if (!sub_->done()) return true;
    // The builder was set up over target_, so it goes before deliver moves target_ out. With sub_
    // empty, the next event is Handler's own again.
    sub_.reset();
    deliver();
    return !error;
  }
  void deliver() {
    switch (at()) {
      case Root:
        // An array under "points" gets a frame in begin_array and never comes this way; this is
        // some other value in its place.
        if (key_ == "points") {
          error.emplace(400, "Format error in JSON body: points: expected an array");
          return;
        }
        body.rest[key_] = std::move(target_);
        return;
      case Point:
        if (key_ == "id") {
          point_.id = std::move(target_);
          point_.has_id = true;
        } else if (key_ == "payload") {
          point_.payload = std::move(target_);
        } else {
          point_.vector = std::move(target_);
        }
        return;
      case Vectors: point_.vector[key_] = std::move(target_); return;
      default: error.emplace(400, "Format error in JSON body: points: expected an object"); return;
    }
  }

  bool finish_point() {
    // An ApiError thrown here is kept in error and stops the read; read_once throws it again once
    // the reader has returned.
    try {
      if (!point_.has_id) format_error("points: missing field `id`");
      PointInput p = empty_point(config_);
      p.id = parse_point_id(point_.id);
      for (auto& [name, row] : point_.dense) put_dense(config_, p, name, std::move(row));
      put_vectors(config_, p, point_.vector);
      put_payload(p, std::move(point_.payload));
      body.points.push_back(std::move(p));
    } catch (const ApiError& e) {
      error.emplace(e);
      return false;
    }
    return true;
  }

  // Held by reference, so the config must outlive the handler.
  const CollectionConfig& config_;
  std::vector<Frame> stack_;
  std::string key_;
  std::optional<OrderedBuilder> sub_;
  Json target_;
  PointText point_;
  bool saw_points_ = false;
};

// Where the elements of the body's "points" array lie: spans in the text.
// nullopt when the body is not plainly laid out (a second "points", a key
// with escapes, unbalanced text): then it is read in one pass, which also
// reports any error in the server's words.
struct PointsLayout {
  size_t array_begin = 0, array_end = 0;  // '[' .. one past ']'
  std::vector<std::pair<size_t, size_t>> elements;
};

// The first byte at or after `i` that is a quote or a bracket, or also a
// comma when `commas`; text.size() when there is none. Numbers and spaces,
// most of a body, are skipped sixteen bytes at a time where SSE2 is there.
size_t next_stop(std::string_view text, size_t i, bool commas) {
  // Row 0 stops at quotes and brackets, row 1 at commas as well. The table serves the last bytes
  // that do not fill a block of sixteen, or the whole text without SSE2.
  static const auto stops = [] {
    std::array<std::array<bool, 256>, 2> t{};
    for (unsigned char c : std::string_view("\"[]{}")) t[0][c] = t[1][c] = true;
    t[1][static_cast<unsigned char>(',')] = true;
    return t;
  }();
#ifdef __SSE2__
  // '[' | 0x20 == '{' and ']' | 0x20 == '}', and no other byte maps there.
  const __m128i case_bit = _mm_set1_epi8(0x20), open = _mm_set1_epi8('{'), close = _mm_set1_epi8('}');
  const __m128i quote = _mm_set1_epi8('"');
  // Without commas the quote is simply compared twice, so the loop needs no branch.
  const __m128i comma = commas ? _mm_set1_epi8(',') : quote;
  // Only whole blocks are loaded, so nothing past the end of the text is read.
  for (; i + 16 <= text.size(); i += 16) {
    __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(text.data() + i));
    __m128i folded = _mm_or_si128(v, case_bit);
    __m128i hit = _mm_or_si128(_mm_or_si128(_mm_cmpeq_epi8(folded, open), _mm_cmpeq_epi8(folded, close)),
                               _mm_or_si128(_mm_cmpeq_epi8(v, quote), _mm_cmpeq_epi8(v, comma)));
    // Bit k of the mask stands for byte i + k, so the lowest set bit is the nearest stop: with
    // bits 3 and 5 set the result is i + 3.
    if (int mask = _mm_movemask_epi8(hit)) return i + static_cast<size_t>(__builtin_ctz(static_cast<unsigned>(mask)));
  }
#endif
  const auto& table = stops[commas ? 1 : 0];
  while (i < text.size() && !table[static_cast<unsigned char>(text[i])]) ++i;
  return i;
}

// Walks the text once, counting depth at brackets and stepping over strings. For {"points":[7, 8]}
// the array begins at 10 and ends at 16, and the elements are the spans (11, 12) and (14, 15), the
// space before the 8 trimmed off.
std::optional<PointsLayout> scan_points(std::string_view text) {
  PointsLayout out;
  int depth = 0;
  bool found = false, in_points = false;
  size_t element_begin = 0;
  // [b, e) without the spaces around it.
  auto trimmed = [text](size_t b, size_t e) {
    while (b < e && is_space(text[b])) ++b;
    while (e > b && is_space(text[e - 1])) --e;
    return std::pair<size_t, size_t>(b, e);
  };
  for (size_t i = 0; i < text.size(); ++i) {
    // Only the commas between the elements of "points" matter.
    i = next_stop(text, i, in_points && depth == 2);
    if (i == text.size()) break;
    char c = text[i];
    if (c == '"') {
      size_t start = ++i;
      bool escaped = false;
      while (i < text.size()) {
        i += kestrune::json::plain_run<kestrune::json::Run::kUtf8>(text.data() + i, text.size() - i);
        if (i >= text.size() || text[i] == '"') break;
        // A control character (left for the reader to refuse) or an escape.
        if (text[i] == '\\') {
          escaped = true;
          // Together with the step below this passes the backslash and the byte after it, so an
          // escaped quote does not end the string.
          ++i;
        }
        ++i;
      }
      // After a backslash as the last byte, i stands one past the end, hence >= and not ==.
      if (i >= text.size()) return std::nullopt;
      // Only at depth 1 can a string be a key of the body itself; a "points" inside a payload lies
      // deeper.
      if (depth != 1) continue;
      size_t j = i + 1;
      while (j < text.size() && is_space(text[j])) ++j;
      // The colon tells a key from a value: in {"a": "points"} the string is followed by a brace
      // and is passed over.
      if (j >= text.size() || text[j] != ':' || text.substr(start, i - start) != "points") continue;
      if (escaped || found) return std::nullopt;
      ++j;
      while (j < text.size() && is_space(text[j])) ++j;
      if (j >= text.size() || text[j] != '[') return std::nullopt;
      found = in_points = true;
      out.array_begin = j;
      element_begin = j + 1;
      // The bracket is consumed here, not by the branch below, so depth is set by hand; the loop's
      // increment then steps past it.
      depth = 2;
      i = j;
      continue;
    }
    if (c == '{' || c == '[') {
      ++depth;
    } else if (c == '}' || c == ']') {
      // The last element has no comma after it, so it is closed here, before depth drops.
      if (in_points && depth == 2) {
        // "[]" and "[ ]" hold no element.
        if (auto element = trimmed(element_begin, i); element.first < element.second) out.elements.push_back(element);
        out.array_end = i + 1;
        in_points = false;
      }
      if (--depth < 0) return std::nullopt;
    } else if (c == ',' && in_points && depth == 2) {
      out.elements.push_back(trimmed(element_begin, i));
      element_begin = i + 1;
    }
  }
  // A body in the "batch" form has no "points" key and leaves here too, for the general reading.
  if (!found || depth != 0 || in_points) return std::nullopt;
  return out;
}

// One element of the "points" array in the plain shape a client writes:
// {"id": n | "uuid", "vector": [..] | {"name": [..] | {"indices": [..],
// "values": [..]}}, "payload": {..} | null}, every vector known and of
// its size, every number in range, no member twice. The point goes
// straight into the batch: dense rows as floats, sparse entries sorted,
// the payload as compact text, no JSON value built. Anything else stops
// the read (the caller then reads the body the general way, which also
// words any error).
class PlainPoint {
 public:
  // Position v in dense_ and dense_given_ stands for config.dense[v] and out.dense[v]; the sparse
  // members are laid out likewise.
  PlainPoint(const CollectionConfig& config, PointBatch& out) : config_(config), out_(out) {
    dense_.resize(config.dense.size());
    dense_given_.resize(config.dense.size());
    sparse_.resize(config.sparse.size());
    sparse_given_.resize(config.sparse.size());
  }

  bool on_null() {
    if (at() == Payload) return payload_value("null");
    if (at() != Point || key_ != Key::Payload || !take(seen_payload_)) return false;
    payload_.clear();  // no payload
    return true;
  }
  bool on_bool(bool v) { return at() == Payload && payload_value(v ? "true" : "false"); }
  bool on_int(std::int64_t v) {
    switch (at()) {
      case Point:
        // A negative id must be refused before the cast, which would turn -1 into
        // 18446744073709551615.
        if (key_ != Key::Id || v < 0) return false;
        id_ = PointId::integer(static_cast<uint64_t>(v));
        return take(seen_id_);
      case Dense: return dense_number(static_cast<double>(v));
      case SparseIndices:
        // 4294967295 is the largest index a uint32_t holds; 4294967296 would wrap to 0.
        if (v < 0 || v > INT64_C(0xFFFFFFFF)) return false;
        indices_.push_back(static_cast<uint32_t>(v));
        return true;
      case SparseValues: return sparse_value(static_cast<double>(v));
      case Payload: {
        // The longest value, -9223372036854775808, takes 20 characters, so to_chars has room in
        // 24.
        char buf[24];
        auto done = std::to_chars(buf, buf + sizeof buf, v);
        return payload_value(std::string_view(buf, static_cast<size_t>(done.ptr - buf)));
      }
      default: return false;
    }
  }
  // An integer that arrives as text ends the plain read wherever it stands, and the body is read
  // again the general way.
  bool on_big_int(std::string_view) { return false; }
  bool on_double(double v, std::string_view text) {
    switch (at()) {
      case Dense: return dense_number(v);
      case SparseValues: return sparse_value(v);
      // The payload takes the text handed over with the number, not a new rendering of v.
      case Payload: return std::isfinite(v) && payload_value(text);
      default: return false;
    }
  }
  bool on_string(std::string_view v, bool) {
    if (at() == Payload) {
      payload_item();
      kestrune::json::append_utf8_string(payload_, v);
      return true;
    }
    if (at() != Point || key_ != Key::Id) return false;
    try {
      id_ = parse_point_id(Json(std::string(v)));
    } catch (const ApiError&) {
      // The message is dropped on purpose: the general reading meets the same id and reports it.
      return false;
    }
    return take(seen_id_);
  }
  bool on_key(std::string_view k, bool) {
    switch (at()) {
      case Point:
        key_ = k == "id" ? Key::Id : k == "vector" ? Key::Vector : k == "payload" ? Key::Payload : Key::Other;
        return key_ != Key::Other;
      case Vectors: name_.assign(k); return true;
      case Sparse:
        key_ = k == "indices" ? Key::Indices : k == "values" ? Key::Values : Key::Other;
        return key_ != Key::Other;
      case Payload:
        // The comma goes ahead of each key but the first of its object; items counts keys here.
        if (open_.back().items++) payload_ += ',';
        kestrune::json::append_utf8_string(payload_, k);
        payload_ += ':';
        return true;
      default: return false;
    }
  }
  bool begin_object() {
    switch (at()) {
      case Top:
        start_point();
        return push(Point);
      case Point:
        if (key_ == Key::Vector) return take(seen_vector_) && push(Vectors);
        if (key_ == Key::Payload) {
          if (!take(seen_payload_)) return false;
          payload_ = '{';
          // The outermost level is opened here; payload_open adds the nested ones.
          open_.assign(1, Open{true, 0});
          return push(Payload);
        }
        return false;
      case Vectors: {
        // Only a sparse vector may be an object under its name, so the name is looked up among the
        // sparse ones alone.
        int v = config_.sparse_index(name_);
        if (v < 0 || !take(sparse_given_[size_t(v)])) return false;
        sparse_at_ = size_t(v);
        // "indices" and "values" may come in either order, so both are gathered apart and paired
        // in finish_sparse.
        indices_.clear();
        values_.clear();
        seen_indices_ = seen_values_ = false;
        return push(Sparse);
      }
      case Payload: return payload_open('{', true);
      default: return false;
    }
  }
  bool end_object(std::size_t) {
    switch (at()) {
      case Payload:
        payload_ += '}';
        open_.pop_back();
        // The whole payload shares one Payload frame while open_ holds its levels, so the frame
        // goes only with the outermost object.
        if (open_.empty()) stack_.pop_back();
        return true;
      case Sparse:
        stack_.pop_back();
        return finish_sparse();
      case Vectors: stack_.pop_back(); return true;
      case Point:
        stack_.pop_back();
        // A point without an id is refused before anything is appended to the batch.
        return seen_id_ && finish_point();
      default: return false;
    }
  }
  bool begin_array() {
    switch (at()) {
      case Point:
        if (key_ != Key::Vector || !take(seen_vector_)) return false;
        return start_dense(config_.dense_index(""));
      case Vectors: return start_dense(config_.dense_index(name_));
      case Sparse:
        if (key_ == Key::Indices) return take(seen_indices_) && push(SparseIndices);
        // on_key lets only "indices" and "values" through, so key_ is Values here.
        return take(seen_values_) && push(SparseValues);
      case Payload: return payload_open('[', false);
      default: return false;
    }
  }
  bool end_array(std::size_t) {
    switch (at()) {
      case Dense:
        stack_.pop_back();
        // Catches a vector that is too short: three numbers for a size of 4 leave filled_ at 3.
        // dense_number refuses one that is too long.
        return filled_ == config_.dense[dense_at_].size;
      case SparseIndices:
      case SparseValues: stack_.pop_back(); return true;
      case Payload:
        payload_ += ']';
        // The outermost level is an object, so the end of an array never empties open_ and the
        // frame stays.
        open_.pop_back();
        return true;
      default: return false;
    }
  }

 private:
  enum Frame { Top, Point, Vectors, Dense, Sparse, SparseIndices, SparseValues, Payload };
  enum class Key { Id, Vector, Payload, Indices, Values, Other };
  struct Open {
    bool object;
    size_t items;
  };

  Frame at() const { return stack_.empty() ? Top : stack_.back(); }
  bool push(Frame f) {
    stack_.push_back(f);
    return true;
  }
  // Marks a member seen; false when it was already.
  template <typename Flag>
  static bool take(Flag& seen) {
    bool was = seen;
    seen = true;
    return !was;
  }

  void start_point() {
    // One handler reads many elements, so the flags of the last point must go. dense_ and sparse_
    // keep their old contents and memory; the given flags decide whether those count.
    seen_id_ = seen_vector_ = seen_payload_ = false;
    std::fill(dense_given_.begin(), dense_given_.end(), 0);
    std::fill(sparse_given_.begin(), sparse_given_.end(), 0);
    payload_.clear();
  }
  bool start_dense(int v) {
    if (v < 0 || !take(dense_given_[size_t(v)])) return false;
    dense_at_ = size_t(v);
    dense_[dense_at_].resize(config_.dense[dense_at_].size);
    filled_ = 0;
    return push(Dense);
  }
  bool dense_number(double v) {
    auto f = static_cast<float>(v);
    if (!std::isfinite(f) || filled_ == dense_[dense_at_].size()) return false;
    dense_[dense_at_][filled_++] = f;
    return true;
  }
  bool sparse_value(double v) {
    auto f = static_cast<float>(v);
    if (!std::isfinite(f)) return false;
    values_.push_back(f);
    return true;
  }
  bool finish_sparse() {
    if (!seen_indices_ || !seen_values_ || values_.size() != indices_.size()) return false;
    auto& entries = sparse_[sparse_at_];
    entries.clear();
    for (size_t i = 0; i < indices_.size(); ++i) entries.emplace_back(indices_[i], values_[i]);
    // Indices 7, 2 with values 0.5, 1.5 become (2, 1.5), (7, 0.5). Sorting also brings equal
    // indices side by side, which the check below relies on.
    std::sort(entries.begin(), entries.end(), [](auto& a, auto& b) { return a.first < b.first; });
    for (size_t i = 1; i < entries.size(); ++i)
      if (entries[i - 1].first == entries[i].first) return false;
    return true;
  }
  // A value inside the payload: after a comma when an array's items
  // came before (an object's key wrote its comma).
  void payload_item() {
    // For {"a":[1,2]} the key writes its own part, the 1 finds items at 0 and gets no comma, and
    // the 2 finds items at 1 and gets one.
    Open& top = open_.back();
    if (!top.object && top.items++) payload_ += ',';
  }
  bool payload_open(char bracket, bool object) {
    payload_item();
    payload_ += bracket;
    open_.push_back(Open{object, 0});
    return true;
  }
  bool payload_value(std::string_view text) {
    payload_item();
    payload_ += text;
    return true;
  }
  // Appends one entry to each column of the batch, given or not, so that position i means the same
  // point in all of them.
  bool finish_point() {
    out_.ids.push_back(id_);
    for (size_t v = 0; v < dense_.size(); ++v) {
      auto& col = out_.dense[v];
      col.present.push_back(dense_given_[v]);
      size_t dim = config_.dense[v].size;
      if (!dense_given_[v]) {
        // A missing vector still takes dim zeros, so that point i's row begins at i * dim; present
        // tells it from a real row of zeros.
        col.rows.resize(col.rows.size() + dim, 0.0f);
        continue;
      }
      col.rows.insert(col.rows.end(), dense_[v].begin(), dense_[v].end());
      // Works in place on the row just added: with 3 rows of 4 floats it begins at 12 - 4 = 8.
      if (config_.dense[v].distance == Distance::Cosine) normalize(col.rows.data() + col.rows.size() - dim, dim);
    }
    for (size_t v = 0; v < sparse_.size(); ++v) {
      auto& col = out_.sparse[v];
      col.present.push_back(sparse_given_[v]);
      if (sparse_given_[v])
        for (auto [index, value] : sparse_[v]) {
          col.indices.push_back(index);
          col.values.push_back(value);
        }
      // A point without this vector repeats the previous end: ends of 2, 2, 5 mean 2, 0 and 3
      // entries.
      col.ends.push_back(static_cast<uint32_t>(col.indices.size()));
    }
    // "{}" is no payload, as an empty object is stored.
    if (payload_.size() > 2) out_.payloads += payload_;
    // Payload texts lie end to end, so lengths of 7, none and 9 give the ends 7, 7, 16.
    out_.payload_ends.push_back(out_.payloads.size());
    return true;
  }

  const CollectionConfig& config_;
  PointBatch& out_;
  std::vector<Frame> stack_;
  Key key_ = Key::Other;
  std::string name_;
  PointId id_;
  bool seen_id_ = false, seen_vector_ = false, seen_payload_ = false;
  std::vector<std::vector<float>> dense_;
  // Bytes and not bool, since take needs a reference to an element, which std::vector<bool> does
  // not give.
  std::vector<uint8_t> dense_given_;
  size_t dense_at_ = 0, filled_ = 0;
  std::vector<std::vector<std::pair<uint32_t, float>>> sparse_;
  std::vector<uint8_t> sparse_given_;
  size_t sparse_at_ = 0;
  std::vector<uint32_t> indices_;
  std::vector<float> values_;
  bool seen_indices_ = false, seen_values_ = false;
  std::string payload_;
  std::vector<Open> open_;
};

// The general reading: any body, every error in the server's words.
UpsertBody read_once(const CollectionConfig& config, std::string_view text, size_t max_depth) {
  Handler h(config);
  kestrune::json::ReadOptions options;
  // The cap at 1048576 keeps the limit within an int whatever size_t comes in.
  options.max_depth = static_cast<int>(std::min<size_t>(max_depth, 1 << 20));
  kestrune::json::ReadError read_error;
  // Each way Handler has of returning false sets h.error, so its words are at hand when it was the
  // one to stop the read.
  if (!kestrune::json::read(text, h, read_error, options) || h.error) {
    if (h.error) throw *h.error;
    if (read_error.message == kestrune::json::kNestedTooDeeply) format_error("recursion limit exceeded");
    format_error(kestrune::json::describe(read_error, "number out of range"));
  }
  std::vector<PointInput> points = std::move(h.body.points);
  UpsertBody out;
  out.rest = std::move(h.body.rest);
  if (!h.saw_points()) {
    // The "batch" form went into rest as ordinary JSON; parse_upsert_points makes the points from
    // it.
    auto batch = out.rest.find("batch");
    if (batch == out.rest.end())
      format_error("data did not match any variant of untagged enum PointInsertOperations");
    points = parse_upsert_points(config, Json{{"batch", *batch}});
  }
  out.points = PointBatch(config);
  for (auto& p : points) out.points.append(std::move(p), config);
  return out;
}

// The points at `elements` read the plain way (PlainPoint); nullopt when
// one is not plain.
std::optional<PointBatch> read_plain(const CollectionConfig& config, std::string_view text,
                                     const std::vector<std::pair<size_t, size_t>>& elements, size_t from, size_t to,
                                     int max_depth) {
  // The batch and the handler belong to this call, so calls on several threads share only what
  // they read.
  PointBatch out(config);
  PlainPoint handler(config, out);
  kestrune::json::ReadOptions options;
  options.max_depth = max_depth;
  for (size_t i = from; i < to; ++i) {
    kestrune::json::ReadError error;
    auto [b, e] = elements[i];
    // One failed element gives up the whole range, and out with it, so no partly read batch gets
    // out.
    if (!kestrune::json::read(text.substr(b, e - b), handler, error, options)) return std::nullopt;
  }
  return out;
}

// The body's points read the plain way, on several threads when it is
// large, and its other members the general way; nullopt when any part
// fails (the caller then reads the whole body in one pass, which words
// the first error).
std::optional<UpsertBody> read_plain_body(const CollectionConfig& config, std::string_view text, size_t max_depth,
                                          const PointsLayout& layout) {
  // An element is two levels below the body (body, "points").
  if (max_depth <= 2) return std::nullopt;
  // A limit of 64 for the body leaves 62 for an element read on its own.
  int element_depth = static_cast<int>(std::min<size_t>(max_depth - 2, 1 << 20));
  std::string rest;
  rest.reserve(text.size() - (layout.array_end - layout.array_begin) + 2);
  // {"points":[7, 8],"batch":1} becomes {"points":[],"batch":1}. The empty array has to stay: it
  // sets saw_points, without which read_once would look for the "batch" form.
  rest.append(text.substr(0, layout.array_begin)).append("[]").append(text.substr(layout.array_end));
  UpsertBody out;
  try {
    out = read_once(config, rest, max_depth);
  } catch (const std::exception&) {
    return std::nullopt;
  }
  // Reading is most of an upload's cost: a batch of a few hundred points
  // is split over threads.
  constexpr size_t kParallelFrom = size_t(256) << 10;
  size_t n = layout.elements.size();
  // hardware_concurrency may return 0 when the count is unknown, hence the floor of 1.
  size_t threads = std::min<size_t>(8, std::max(1u, std::thread::hardware_concurrency()));
  // With 8 threads, a split takes at least 262144 bytes of text and 16 elements, so that each
  // thread gets two or more.
  if (text.size() < kParallelFrom || n < 2 * threads) threads = 1;
  std::vector<std::optional<PointBatch>> parts(threads);
  auto work = [&](size_t t) {
    // For 100 elements and 8 threads the ranges are 0 to 12, 12 to 25 and so on up to 87 to 100,
    // without gap or overlap. Each thread writes only its own entry of parts, so no lock is
    // needed.
    parts[t] = read_plain(config, text, layout.elements, n * t / threads, n * (t + 1) / threads, element_depth);
  };
  std::vector<std::thread> pool;
  for (size_t t = 1; t < threads; ++t) pool.emplace_back(work, t);
  // The calling thread takes the first range itself; with threads at 1 no other is started.
  work(0);
  for (auto& th : pool) th.join();
  for (auto& part : parts) {
    // Looked at only after all threads are joined, so an early return leaves none running.
    // Appending part by part keeps the points in the body's order.
    if (!part) return std::nullopt;
    out.points.append(std::move(*part));
  }
  return out;
}

}  // namespace

UpsertBody read_upsert(const CollectionConfig& config, std::string_view text, size_t max_depth) {
  // An empty text counts as an empty object, so it fails for its missing members and not as broken
  // JSON.
  if (text.empty()) text = "{}";
  if (auto layout = scan_points(text))
    if (auto out = read_plain_body(config, text, max_depth, *layout)) return std::move(*out);
  return read_once(config, text, max_depth);
}

// Goes straight to the one-pass reading, with the same treatment of an empty text, and never tries
// the plain path.
UpsertBody read_upsert_general(const CollectionConfig& config, std::string_view text, size_t max_depth) {
  return read_once(config, text.empty() ? "{}" : text, max_depth);
}

}  // namespace vectordb
