// Parsing JSON text into nlohmann::ordered_json in linear time.
//
// ordered_json keeps members in a vector and its own parser looks every new
// key up in it, which makes an object of n members cost O(n^2) to read. This
// parser appends members without the lookup and settles duplicate keys once
// per object afterwards, with Python's json.loads rule: the first occurrence
// keeps its place, the last one gives the value.
//
// Header-only and free of Python, so the local servers can use it too.
#pragma once

#include <nlohmann/json.hpp>

#include "kestrune/core/json/limits.hpp"

#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

namespace kestrune::json {

namespace detail {

class OrderedBuilder {
 public:
  using Json = nlohmann::ordered_json;
  using number_integer_t = Json::number_integer_t;
  using number_unsigned_t = Json::number_unsigned_t;
  using number_float_t = Json::number_float_t;
  using string_t = Json::string_t;
  using binary_t = Json::binary_t;

  OrderedBuilder(Json& root, std::size_t max_depth) : root_(root), max_depth_(max_depth) {}

  bool null() { return put(Json(nullptr)); }
  bool boolean(bool v) { return put(Json(v)); }
  bool number_integer(number_integer_t v) { return put(Json(v)); }
  bool number_unsigned(number_unsigned_t v) { return put(Json(v)); }
  bool number_float(number_float_t v, const string_t&) { return put(Json(v)); }
  bool string(string_t& v) { return put(Json(std::move(v))); }
  bool binary(binary_t& v) { return put(Json::binary(std::move(v))); }

  bool start_object(std::size_t) {
    if (too_deep()) return false;
    Json* slot = place(Json::object());
    stack_.push_back(slot);
    return true;
  }
  bool key(string_t& k) {
    key_ = std::move(k);
    return true;
  }
  bool end_object() {
    settle_duplicates(stack_.back()->get_ref<Json::object_t&>());
    stack_.pop_back();
    return true;
  }
  bool start_array(std::size_t) {
    if (too_deep()) return false;
    Json* slot = place(Json::array());
    stack_.push_back(slot);
    return true;
  }
  bool end_array() {
    stack_.pop_back();
    return true;
  }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& e) {
    error_ = e.what();
    return false;
  }

  const std::string& error() const { return error_; }

 private:
  bool too_deep() {
    if (stack_.size() < max_depth_) return false;
    error_ = kNestedTooDeeply;
    return true;
  }

  bool put(Json&& v) {
    place(std::move(v));
    return true;
  }

  // Stores `v` in the open container (or as the root) and returns where it
  // now lives. Pointers on the stack stay valid: only the innermost open
  // container grows, and it holds none of them.
  Json* place(Json&& v) {
    if (stack_.empty()) {
      root_ = std::move(v);
      return &root_;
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

  Json& root_;
  std::size_t max_depth_;
  std::vector<Json*> stack_;
  string_t key_;
  std::string error_;
};

}  // namespace detail

// Parses `text` into `out`. Returns false (and the reason in `error`, when
// given) on malformed text, or on arrays and objects nested more than
// `max_depth` levels (error kNestedTooDeeply); `out` is then unspecified.
inline bool parse_ordered(std::string_view text, nlohmann::ordered_json& out,
                          std::string* error = nullptr,
                          std::size_t max_depth = static_cast<std::size_t>(-1)) {
  detail::OrderedBuilder builder(out, max_depth);
  bool ok = nlohmann::ordered_json::sax_parse(text.begin(), text.end(), &builder);
  if (!ok && error) *error = builder.error().empty() ? "invalid JSON" : builder.error();
  return ok;
}

}  // namespace kestrune::json
