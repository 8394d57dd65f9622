#include "sliced_parse.hpp"

#include <algorithm>
#include <string>
#include <thread>
#include <vector>

#include "kestrune/core/json/ordered_parse.hpp"
#include "kestrune/core/json/scan.hpp"
#include "parallel.hpp"

namespace graphdb::server {

namespace {

constexpr size_t kSliceBytes = 1 << 20;  // about this much of the array's text per slice
constexpr size_t kMaxSlices = 8;
constexpr size_t kNone = std::string_view::npos;
// Slices are read on ordinary threads, whose stacks are not sized for the
// deepest nesting a request may have: deeper bodies are read as a whole.
constexpr size_t kShallowLevels = 64;

// The string value standing in for the array while the rest is read: a text
// no request holds (checked: it must turn up exactly once).
constexpr std::string_view kStandIn = "\"\\u0001graphdb sliced array\\u0001\"";
const std::string& stand_in_value() {
  static const std::string value = "\x01graphdb sliced array\x01";
  return value;
}

// The index after the string literal whose opening quote is before t[i].
size_t skip_string(std::string_view t, size_t i) {
  using kestrune::json::plain_run;
  using kestrune::json::Run;
  while (i < t.size()) {
    i += plain_run<Run::kUtf8>(t.data() + i, t.size() - i);
    if (i >= t.size()) break;
    if (t[i] == '"') return i + 1;
    i += t[i] == '\\' ? 2 : 1;  // an escape, or a control character the reader refuses
  }
  return kNone;
}

// The brackets of the text's longest array and its nesting level (the
// outermost value is level 1); nullopt when the brackets do not pair up or
// nest deeper than `max_depth`.
struct ArraySpan {
  size_t open = 0, close = 0, level = 0;
};

std::optional<ArraySpan> longest_array(std::string_view t, size_t max_depth) {
  std::vector<size_t> open_at;  // where each open bracket is: t[] there says which kind
  std::optional<ArraySpan> best;
  for (size_t i = 0; i < t.size(); ++i) {
    char c = t[i];
    if (c == '"') {
      i = skip_string(t, i + 1);
      if (i == kNone) return std::nullopt;
      --i;
    } else if (c == '[' || c == '{') {
      open_at.push_back(i);
      if (open_at.size() > max_depth) return std::nullopt;
    } else if (c == ']' || c == '}') {
      if (open_at.empty() || t[open_at.back()] != (c == ']' ? '[' : '{')) return std::nullopt;
      if (c == ']' && (!best || i - open_at.back() > best->close - best->open))
        best = ArraySpan{open_at.back(), i, open_at.size()};
      open_at.pop_back();
    }
  }
  if (!open_at.empty()) return std::nullopt;
  return best;
}

// Positions of the commas between the array's elements where its text is
// cut into `slices` runs of about equal length.
std::vector<size_t> cuts_of(std::string_view t, const ArraySpan& a, size_t slices) {
  size_t per = (a.close - a.open) / slices;
  std::vector<size_t> cuts;
  size_t next = a.open + per;
  int level = 0;
  for (size_t i = a.open + 1; i < a.close && cuts.size() + 1 < slices; ++i) {
    char c = t[i];
    if (c == '"') {
      i = skip_string(t, i + 1) - 1;  // the literal ended before: longest_array read it
    } else if (c == '[' || c == '{') {
      ++level;
    } else if (c == ']' || c == '}') {
      --level;
    } else if (c == ',' && level == 0 && i >= next) {
      cuts.push_back(i);
      next = i + per;
    }
  }
  return cuts;
}

// The value nodes that hold the stand-in string.
void find_stand_ins(Json& v, std::vector<Json*>& out) {
  if (v.is_string()) {
    if (v.get_ref<const std::string&>() == stand_in_value()) out.push_back(&v);
  } else if (v.is_array()) {
    for (auto& e : v) find_stand_ins(e, out);
  } else if (v.is_object()) {
    for (auto& [k, e] : v.items()) find_stand_ins(e, out);
  }
}

}  // namespace

std::optional<Json> parse_sliced(std::string_view text, size_t max_depth) {
  std::optional<ArraySpan> array = longest_array(text, std::min(max_depth, kShallowLevels));
  if (!array) return std::nullopt;
  size_t slices = std::min({kMaxSlices, (array->close - array->open) / kSliceBytes,
                            static_cast<size_t>(std::max(1u, std::thread::hardware_concurrency()))});
  if (slices < 2) return std::nullopt;
  std::vector<size_t> cuts = cuts_of(text, *array, slices);
  if (cuts.empty()) return std::nullopt;
  // Slice k holds the elements between bounds[k] and bounds[k + 1].
  std::vector<size_t> bounds{array->open};
  bounds.insert(bounds.end(), cuts.begin(), cuts.end());
  bounds.push_back(array->close);
  size_t parts = bounds.size() - 1;
  // A slice is read as an array standing where the whole one stood.
  size_t slice_depth = max_depth - (array->level - 1);
  std::vector<Json> read(parts + 1);
  std::vector<char> ok(parts + 1, 0);
  run_tasks(parts + 1, parts + 1, [&](size_t k) {
    if (k == parts) {  // the rest of the body, the array replaced by the stand-in
      std::string rest;
      rest.reserve(array->open + kStandIn.size() + (text.size() - array->close));
      rest.append(text.substr(0, array->open)).append(kStandIn).append(text.substr(array->close + 1));
      ok[k] = kestrune::json::parse_ordered(rest, read[k], nullptr, max_depth);
      return;
    }
    std::string slice;
    slice.reserve(bounds[k + 1] - bounds[k] + 1);
    slice.push_back('[');
    slice.append(text.substr(bounds[k] + 1, bounds[k + 1] - bounds[k] - 1));
    slice.push_back(']');
    ok[k] = kestrune::json::parse_ordered(slice, read[k], nullptr, slice_depth) && read[k].is_array();
  });
  if (std::find(ok.begin(), ok.end(), 0) != ok.end()) return std::nullopt;
  std::vector<Json*> stand_ins;
  find_stand_ins(read[parts], stand_ins);
  if (stand_ins.size() != 1) return std::nullopt;
  size_t total = 0;
  for (size_t k = 0; k < parts; ++k) total += read[k].size();
  Json whole = Json::array();
  auto& elements = whole.get_ref<Json::array_t&>();
  elements.reserve(total);
  for (size_t k = 0; k < parts; ++k)
    for (auto& e : read[k]) elements.push_back(std::move(e));
  *stand_ins[0] = std::move(whole);
  return std::move(read[parts]);
}

}  // namespace graphdb::server
