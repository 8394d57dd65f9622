// Parsing JSON text into nlohmann::ordered_json in linear time.
//
// ordered_json keeps members in a vector and its own parser looks every new
// key up in it, which makes an object of n members cost O(n^2) to read. This
// builder, driven by the core's reader, appends members without the lookup
// and settles duplicate keys once per object afterwards, with Python's
// json.loads rule: the first occurrence keeps its place, the last one gives
// the value.
//
// Header-only and free of Python, so the local servers can use it too.
#pragma once

#include <nlohmann/json.hpp>

#include "kestrune/core/json/limits.hpp"
#include "kestrune/core/json/reader.hpp"

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <limits>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

namespace kestrune::json {

// Builds an ordered_json from the reader's events. Numbers follow
// nlohmann's rules: integers as int64, else uint64, else double; a number
// beyond double's range is an error unless non-finite numbers are allowed
// (then it is +-inf, as json.loads reads it). Usable as a sub-builder: feed it the
// events of one value, and it is done() when that value is complete.
class OrderedBuilder {
 public:
  using Json = nlohmann::ordered_json;

  explicit OrderedBuilder(Json& root, bool non_finite = false) : root_(&root), non_finite_(non_finite) {}

  // Starts over with a new root.
  void reset(Json& root) {
    root_ = &root;
    stack_.clear();
  }
  bool done() const { return stack_.empty(); }

  bool on_null() { return put(Json(nullptr)); }
  bool on_bool(bool v) { return put(Json(v)); }
  bool on_int(std::int64_t v) { return put(Json(v)); }
  bool on_big_int(std::string_view text) {
    std::string digits(text);
    if (digits[0] != '-') {
      errno = 0;
      unsigned long long u = std::strtoull(digits.c_str(), nullptr, 10);
      if (errno == 0) return put(Json(static_cast<std::uint64_t>(u)));
    }
    return on_double(std::strtod(digits.c_str(), nullptr), text);
  }
  bool on_double(double v, std::string_view) { return (non_finite_ || std::isfinite(v)) && put(Json(v)); }
  bool on_string(std::string_view v, bool) { return put(Json(std::string(v))); }
  bool on_key(std::string_view k, bool) {
    key_.assign(k);
    return true;
  }
  bool begin_object() {
    stack_.push_back(place(Json::object()));
    return true;
  }
  bool end_object(std::size_t) {
    settle_duplicates(stack_.back()->get_ref<Json::object_t&>());
    stack_.pop_back();
    return true;
  }
  bool begin_array() {
    stack_.push_back(place(Json::array()));
    return true;
  }
  bool end_array(std::size_t) {
    stack_.pop_back();
    return true;
  }

 private:
  bool put(Json&& v) {
    place(std::move(v));
    return true;
  }

  // Stores `v` in the open container (or as the root) and returns where it
  // now lives. Pointers on the stack stay valid: only the innermost open
  // container grows, and it holds none of them.
  Json* place(Json&& v) {
    if (stack_.empty()) {
      *root_ = std::move(v);
      return root_;
    }
    Json* top = stack_.back();
    if (top->is_array()) {
      auto& arr = top->get_ref<Json::array_t&>();
      arr.push_back(std::move(v));
      return &arr.back();
    }
    auto& obj = top->get_ref<Json::object_t&>();
    obj.Container::emplace_back(std::move(key_), std::move(v));
    return &obj.Container::back().second;
  }

  // ordered_json looks every new key up in a vector: members are appended
  // without the lookup and duplicate keys settled once per object, with
  // json.loads' rule: the first occurrence keeps its place, the last one
  // gives the value.
  static void settle_duplicates(Json::object_t& map) {
    Json::object_t::Container& obj = map;  // positional access, not key lookup
    const std::size_t n = obj.size();
    if (n < 2) return;
    std::vector<std::size_t> first_of(n);
    bool any = false;
    if (n <= 16) {
      for (std::size_t i = 0; i < n; ++i) {
        first_of[i] = i;
        for (std::size_t j = 0; j < i; ++j)
          if (obj[j].first == obj[i].first) { first_of[i] = first_of[j]; any = true; break; }
      }
    } else {
      std::unordered_map<std::string_view, std::size_t> seen;
      seen.reserve(n);
      for (std::size_t i = 0; i < n; ++i) {
        auto [it, inserted] = seen.emplace(obj[i].first, i);
        first_of[i] = it->second;
        any |= !inserted;
      }
    }
    if (!any) return;
    for (std::size_t i = 0; i < n; ++i)
      if (first_of[i] != i) obj[first_of[i]].second = std::move(obj[i].second);
    Json::object_t out;
    for (std::size_t i = 0; i < n; ++i)
      if (first_of[i] == i) out.Container::emplace_back(obj[i].first, std::move(obj[i].second));
    map = std::move(out);
  }

  Json* root_;
  bool non_finite_;
  std::vector<Json*> stack_;
  std::string key_;
};

// Parses `text` into `out`. Returns false (and the reason in `error`, when
// given) on malformed text, or on arrays and objects nested more than
// `max_depth` levels (error kNestedTooDeeply); `out` is then unspecified.
// The local servers pass their protocols' own limits (up to 10,000 levels,
// read on threads with a stack sized for it). `python_numbers`: NaN,
// Infinity and -Infinity are read, and a float beyond double's range is
// +-inf, as json.loads reads them.
inline bool parse_ordered(std::string_view text, nlohmann::ordered_json& out,
                          std::string* error = nullptr, std::size_t max_depth = kMaxDepth,
                          bool python_numbers = false) {
  OrderedBuilder builder(out, python_numbers);
  ReadOptions options;
  options.allow_nan = python_numbers;
  options.max_depth = static_cast<int>(std::min<std::size_t>(max_depth, std::numeric_limits<int>::max()));
  ReadError read_error;
  if (read(text, builder, read_error, options)) return true;
  if (error)
    *error = read_error.message == kNestedTooDeeply ? std::string(kNestedTooDeeply)
                                                    : describe(read_error, "number out of range");
  return false;
}

}  // namespace kestrune::json
