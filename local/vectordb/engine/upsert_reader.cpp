#include "upsert_reader.hpp"

#include <array>
#include <cmath>
#include <optional>
#include <thread>

#include "api_error.hpp"
#include "kestrune/core/json/ordered_parse.hpp"
#include "kestrune/core/json/reader.hpp"

namespace vectordb {

namespace {

using kestrune::json::OrderedBuilder;

bool detail_space(char c) { return c == ' ' || c == '\n' || c == '\r' || c == '\t'; }

// Reader events of an upsert body. Dense vectors of the "points" form go
// straight into float rows; every other value is built as JSON by a
// sub-builder and checked as parse_point checks it.
class Handler {
 public:
  explicit Handler(const CollectionConfig& config) : config_(config) {}

  UpsertBody body;
  std::optional<ApiError> error;

  bool on_null() { return scalar(Json(nullptr)); }
  bool on_bool(bool v) { return scalar(Json(v)); }
  bool on_int(std::int64_t v) {
    if (at() == Dense) return number(static_cast<double>(v));
    return sub_ ? forward([&] { return sub_->on_int(v); }) : scalar(Json(v));
  }
  bool on_big_int(std::string_view text) {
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
    if (sub_) return forward([&] { return sub_->on_key(k, ascii); });
    key_.assign(k);
    switch (at()) {
      case Root:
        if (key_ == "points") {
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
        if (key_ == "vector") {
          point_.vector = Json::object();
          return push(Vectors);
        }
        break;
      case Dense: return fail(400, "Format error in JSON body: vector: expected an array of numbers");
      default: break;
    }
    start_sub();
    return forward([&] { return sub_->begin_object(); });
  }
  bool end_object(std::size_t members) {
    if (sub_) return forward([&] { return sub_->end_object(members); });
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
    if (!error) error.emplace(status, std::move(message));
    return false;
  }

  bool number(double v) {
    float f = static_cast<float>(v);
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
        return v.is_null() || fail(400, "Format error in JSON body: expected an object");
      case Points: return fail(400, "Format error in JSON body: points: missing field `id`");
      default: break;
    }
    if (!sub_) start_sub();
    return forward([&] {
      if (v.is_null()) return sub_->on_null();
      if (v.is_boolean()) return sub_->on_bool(v.get<bool>());
      if (v.is_number_integer()) return sub_->on_int(v.get<std::int64_t>());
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
    if (!event()) return fail(400, "Format error in JSON body: number out of range");
    if (!sub_->done()) return true;
    sub_.reset();
    deliver();
    return !error;
  }
  void deliver() {
    switch (at()) {
      case Root:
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

std::optional<PointsLayout> scan_points(std::string_view text) {
  PointsLayout out;
  int depth = 0;
  bool found = false, in_points = false;
  size_t element_begin = 0;
  // Bytes the scan stops at; numbers and spaces (most of a body) are skipped.
  static const auto stops = [] {
    std::array<bool, 256> t{};
    for (unsigned char c : std::string_view("\"[]{},")) t[c] = true;
    return t;
  }();
  for (size_t i = 0; i < text.size(); ++i) {
    while (i < text.size() && !stops[static_cast<unsigned char>(text[i])]) ++i;
    if (i == text.size()) break;
    char c = text[i];
    if (c == '"') {
      size_t start = ++i;
      bool escaped = false;
      for (; i < text.size() && text[i] != '"'; ++i)
        if (text[i] == '\\') {
          escaped = true;
          ++i;
        }
      if (i >= text.size()) return std::nullopt;
      if (depth != 1) continue;
      size_t j = i + 1;
      while (j < text.size() && detail_space(text[j])) ++j;
      if (j >= text.size() || text[j] != ':' || text.substr(start, i - start) != "points") continue;
      if (escaped || found) return std::nullopt;
      ++j;
      while (j < text.size() && detail_space(text[j])) ++j;
      if (j >= text.size() || text[j] != '[') return std::nullopt;
      found = in_points = true;
      out.array_begin = j;
      element_begin = j + 1;
      depth = 2;
      i = j;
      continue;
    }
    if (c == '{' || c == '[') {
      ++depth;
    } else if (c == '}' || c == ']') {
      if (in_points && depth == 2) {
        size_t b = element_begin, e = i;
        while (b < e && detail_space(text[b])) ++b;
        while (e > b && detail_space(text[e - 1])) --e;
        if (b < e) out.elements.emplace_back(b, e);
        out.array_end = i + 1;
        in_points = false;
      }
      if (--depth < 0) return std::nullopt;
    } else if (c == ',' && in_points && depth == 2) {
      size_t b = element_begin, e = i;
      while (b < e && detail_space(text[b])) ++b;
      while (e > b && detail_space(text[e - 1])) --e;
      out.elements.emplace_back(b, e);
      element_begin = i + 1;
    }
  }
  if (!found || depth != 0 || in_points) return std::nullopt;
  return out;
}

UpsertBody read_once(const CollectionConfig& config, std::string_view text, size_t max_depth) {
  Handler h(config);
  kestrune::json::ReadOptions options;
  options.max_depth = static_cast<int>(std::min<size_t>(max_depth, 1 << 20));
  kestrune::json::ReadError read_error;
  if (!kestrune::json::read(text, h, read_error, options) || h.error) {
    if (h.error) throw *h.error;
    if (read_error.message == kestrune::json::kNestedTooDeeply) format_error("recursion limit exceeded");
    format_error(kestrune::json::describe(read_error, "number out of range"));
  }
  UpsertBody out = std::move(h.body);
  if (!h.saw_points()) {
    auto batch = out.rest.find("batch");
    if (batch == out.rest.end())
      format_error("data did not match any variant of untagged enum PointInsertOperations");
    out.points = parse_upsert_points(config, Json{{"batch", *batch}});
  }
  return out;
}

// A large body's points read on several threads, each its share of the
// array as a body of its own; nullopt when any share fails (the caller
// then reads the whole body in one pass for the error).
std::optional<UpsertBody> read_in_parallel(const CollectionConfig& config, std::string_view text, size_t max_depth,
                                           const PointsLayout& layout, size_t threads) {
  std::string rest;
  rest.reserve(text.size() - (layout.array_end - layout.array_begin) + 2);
  rest.append(text.substr(0, layout.array_begin)).append("[]").append(text.substr(layout.array_end));
  std::vector<std::optional<UpsertBody>> parts(threads);
  auto work = [&](size_t t) {
    size_t from = layout.elements.size() * t / threads, to = layout.elements.size() * (t + 1) / threads;
    if (from == to) {
      parts[t].emplace();
      return;
    }
    std::string body = "{\"points\":[";
    body.append(text.substr(layout.elements[from].first, layout.elements[to - 1].second - layout.elements[from].first));
    body += "]}";
    try {
      parts[t] = read_once(config, body, max_depth);
    } catch (const std::exception&) {
    }
  };
  std::vector<std::thread> pool;
  for (size_t t = 1; t < threads; ++t) pool.emplace_back(work, t);
  work(0);
  for (auto& th : pool) th.join();
  UpsertBody out;
  try {
    out = read_once(config, rest, max_depth);
  } catch (const std::exception&) {
    return std::nullopt;
  }
  out.points.reserve(layout.elements.size());
  for (auto& part : parts) {
    if (!part) return std::nullopt;
    for (auto& p : part->points) out.points.push_back(std::move(p));
  }
  return out;
}

}  // namespace

UpsertBody read_upsert(const CollectionConfig& config, std::string_view text, size_t max_depth) {
  if (text.empty()) text = "{}";
  // Reading is most of an upload's cost: a batch of a few hundred points
  // is split over threads.
  constexpr size_t kParallelFrom = size_t(256) << 10;
  size_t threads = std::min<size_t>(4, std::max(1u, std::thread::hardware_concurrency()));
  if (text.size() >= kParallelFrom && threads > 1)
    if (auto layout = scan_points(text); layout && layout->elements.size() >= 2 * threads)
      if (auto out = read_in_parallel(config, text, max_depth, *layout, threads)) return std::move(*out);
  return read_once(config, text, max_depth);
}

}  // namespace vectordb
