/*
 * Orders, encodes and converts JSON values by the AQL type rules. type_rank() comes first in most
 * of these functions: it folds the JSON library's types into six ranks, and comparison, canonical
 * encoding and the conversions then branch on the rank. Comparison and encoding both treat absent
 * elements and attributes as null and visit object keys in sorted order, so a change to one needs
 * the same change in the other. The rest holds the process-wide nesting limit, a depth check that
 * uses its own stack instead of recursion, and a clamped conversion to integers.
 */
#include "value.hpp"

#include <charconv>
#include <cmath>
#include <cstring>
#include <vector>
#include <algorithm>
#include <atomic>

namespace graphdb {

// Signed, unsigned and floating-point numbers share a rank, so 1 and 1.0 are compared by value and
// not by type.
int type_rank(const Json& v) {
  switch (v.type()) {
    case Json::value_t::null:
    case Json::value_t::discarded: return 0;
    case Json::value_t::boolean: return 1;
    case Json::value_t::number_integer:
    case Json::value_t::number_unsigned:
    case Json::value_t::number_float: return 2;
    case Json::value_t::string: return 3;
    case Json::value_t::array:
    case Json::value_t::binary: return 4;
    case Json::value_t::object: return 5;
  }
  return 0;
}

const char* type_name(const Json& v) {
  static const char* names[] = {"null", "bool", "number", "string", "array", "object"};
  // The names are indexed by rank, so their order must follow type_rank().
  return names[type_rank(v)];
}

namespace {

// Stands for an absent element or attribute. It is static so that references to it stay valid in
// the callers.
const Json& null_json() {
  static const Json n;
  return n;
}

int compare_numbers(const Json& a, const Json& b) {
  if (a.is_number_integer() && b.is_number_integer()) {
    int64_t x = a.get<int64_t>(), y = b.get<int64_t>();
    // An unsigned number above INT64_MAX would turn negative when read as int64_t, so a pair
    // containing an unsigned number is compared as doubles.
    if (a.is_number_unsigned() || b.is_number_unsigned()) {
      double dx = a.get<double>(), dy = b.get<double>();
      return dx < dy ? -1 : (dx > dy ? 1 : 0);
    }
    return x < y ? -1 : (x > y ? 1 : 0);
  }
  double x = a.get<double>(), y = b.get<double>();
  return x < y ? -1 : (x > y ? 1 : 0);
}

// Members keep their insertion order, so comparing objects independently of that order needs a
// sort. The pointers refer to keys inside `o`, which must stay unchanged while they are used.
std::vector<const std::string*> sorted_keys(const Json& o) {
  std::vector<const std::string*> keys;
  keys.reserve(o.size());
  for (auto it = o.begin(); it != o.end(); ++it) keys.push_back(&it.key());
  std::sort(keys.begin(), keys.end(), [](auto* x, auto* y) { return *x < *y; });
  return keys;
}

}  // namespace

int compare_values(const Json& a, const Json& b) {
  int ra = type_rank(a), rb = type_rank(b);
  if (ra != rb) return ra < rb ? -1 : 1;
  switch (ra) {
    case 0: return 0;
    case 1: return a.get<bool>() == b.get<bool>() ? 0 : (a.get<bool>() ? 1 : -1);
    case 2: return compare_numbers(a, b);
    case 3: {
      const auto& x = a.get_ref<const std::string&>();
      const auto& y = b.get_ref<const std::string&>();
      int c = x.compare(y);
      return c < 0 ? -1 : (c > 0 ? 1 : 0);
    }
    case 4: {
      // Runs to the longer length, with null filling the gap: [1] equals [1,null] but sorts before
      // [1,0], because null ranks below a number.
      size_t n = std::max(a.size(), b.size());
      for (size_t i = 0; i < n; ++i) {
        const Json& x = i < a.size() ? a[i] : null_json();
        const Json& y = i < b.size() ? b[i] : null_json();
        int c = compare_values(x, y);
        if (c != 0) return c;
      }
      return 0;
    }
    default: {
      auto ka = sorted_keys(a), kb = sorted_keys(b);
      std::vector<const std::string*> all;
      all.reserve(ka.size() + kb.size());
      // Merging two sorted lists puts a key found in both side by side, where the `prev` check
      // drops the repeat. The smallest key that differs decides: {"a":1} sorts after {"b":1},
      // since at "a" it has 1 against null.
      std::merge(ka.begin(), ka.end(), kb.begin(), kb.end(), std::back_inserter(all),
                 [](auto* x, auto* y) { return *x < *y; });
      const std::string* prev = nullptr;
      for (auto* k : all) {
        if (prev && *prev == *k) continue;
        prev = k;
        auto ia = a.find(*k), ib = b.find(*k);
        const Json& x = ia != a.end() ? *ia : null_json();
        const Json& y = ib != b.end() ? *ib : null_json();
        int c = compare_values(x, y);
        if (c != 0) return c;
      }
      return 0;
    }
  }
}

void append_canonical(const Json& v, std::string& out) {
  switch (type_rank(v)) {
    case 0: out += 'n'; return;
    case 1: out += v.get<bool>() ? 't' : 'f'; return;
    case 2: {
      double d = v.get<double>();
      // The bytes of `d` are copied below, and -0 differs from 0 in its sign bit.
      if (d == 0) d = 0;  // -0 == 0
      if (v.is_number_integer() && !v.is_number_unsigned()) {
        int64_t i = v.get<int64_t>();
        // From 2^53 on, neighbouring integers can round to the same double, so signed ones keep
        // their exact digits: 9007199254740993 is written as I9007199254740993; with the semicolon
        // marking its end.
        if (static_cast<double>(i) != d || std::fabs(d) >= 9007199254740992.0) {
          out += 'I';
          out += std::to_string(i);
          out += ';';
          return;
        }
      }
      out += 'd';
      char buf[sizeof(double)];
      std::memcpy(buf, &d, sizeof d);
      out.append(buf, sizeof buf);
      return;
    }
    case 3: {
      const auto& s = v.get_ref<const std::string&>();
      out += 's';
      // The length prefix keeps text from being mistaken for structure: ["a","b"] gives [s1:as1:b]
      // while ["as1:b"] gives [s5:as1:b].
      out += std::to_string(s.size());
      out += ':';
      out += s;
      return;
    }
    case 4: {
      // Only nulls at the end are dropped; one before another value stays as 'n', because it fixes
      // the position of what follows.
      size_t n = v.size();
      while (n > 0 && v[n - 1].is_null()) --n;  // trailing nulls compare equal to absence
      out += '[';
      for (size_t i = 0; i < n; ++i) append_canonical(v[i], out);
      out += ']';
      return;
    }
    default: {
      out += '{';
      for (auto* k : sorted_keys(v)) {
        const Json& x = v.at(*k);
        if (x.is_null()) continue;  // a null attribute equals a missing one
        out += std::to_string(k->size());
        out += ':';
        out += *k;
        append_canonical(x, out);
      }
      out += '}';
      return;
    }
  }
}

std::string canonical(const Json& v) {
  std::string out;
  append_canonical(v, out);
  return out;
}

bool truthy(const Json& v) {
  switch (type_rank(v)) {
    case 0: return false;
    case 1: return v.get<bool>();
    case 2: return v.get<double>() != 0;
    case 3: return !v.get_ref<const std::string&>().empty();
    // Arrays and objects count as true even when empty.
    default: return true;
  }
}

namespace {

// Succeeds only if the whole text, apart from surrounding white space, is one finite number; on
// failure `out` is left as it was.
bool parse_number_text(const std::string& s, double& out) {
  size_t b = 0, e = s.size();
  auto space = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; };
  while (b < e && space(s[b])) ++b;
  while (e > b && space(s[e - 1])) --e;
  if (b == e) return false;
  const char* p = s.data() + b;
  const char* end = s.data() + e;
  // from_chars does not accept a leading plus sign, so it is passed over here.
  if (*p == '+') ++p;
  if (p == end) return false;
  // Only plain decimal forms (no hex, inf or nan).
  for (const char* q = p; q < end; ++q) {
    char c = *q;
    if (!((c >= '0' && c <= '9') || c == '.' || c == 'e' || c == 'E' || c == '-' || c == '+')) return false;
  }
  double d = 0;
  auto r = std::from_chars(p, end, d);
  // The end check refuses text that is a number only in part: "1-2" stops after the 1. A value out
  // of range, such as 1e999, fails through the error code.
  if (r.ec != std::errc() || r.ptr != end) return false;
  if (!std::isfinite(d)) return false;
  out = d;
  return true;
}

}  // namespace

double to_number(const Json& v) {
  switch (type_rank(v)) {
    case 0: return 0;
    case 1: return v.get<bool>() ? 1 : 0;
    case 2: {
      double d = v.get<double>();
      return std::isfinite(d) ? d : 0;
    }
    case 3: {
      double d = 0;
      return parse_number_text(v.get_ref<const std::string&>(), d) ? d : 0;
    }
    // An array of one element converts as that element, to any depth: [["7"]] gives 7, while []
    // and [1,2] give 0.
    case 4: return v.size() == 1 ? to_number(v[0]) : 0;
    default: return 0;
  }
}

Json number_value(double d) {
  if (!std::isfinite(d)) return Json();
  // The 2^53 bound also keeps the cast within int64_t. A -0 passes this test and becomes the
  // integer 0.
  if (d == std::trunc(d) && std::fabs(d) < 9007199254740992.0) return Json(static_cast<int64_t>(d));
  return Json(d);
}

std::string number_to_text(double d) {
  if (!std::isfinite(d)) return "null";
  if (d == 0) return "0";
  if (d == std::trunc(d) && std::fabs(d) < 1e21) {
    // 9.2e18 lies just under 2^63, so the cast cannot overflow. Larger whole numbers below 1e21
    // are written in full by the fixed format, without an exponent.
    if (std::fabs(d) < 9.2e18) return std::to_string(static_cast<int64_t>(d));
    char buf[64];
    auto r = std::to_chars(buf, buf + sizeof buf, d, std::chars_format::fixed);
    return std::string(buf, r.ptr);
  }
  char buf[64];
  auto r = std::to_chars(buf, buf + sizeof buf, d);
  std::string s(buf, r.ptr);
  // "2e-07" -> "2e-7", "1e+21" stays with its sign.
  auto e = s.find('e');
  if (e != std::string::npos) {
    size_t i = e + 1;
    if (i < s.size() && (s[i] == '-' || s[i] == '+')) ++i;
    size_t j = i;
    while (j + 1 < s.size() && s[j] == '0') ++j;
    // Removes the zeros between i and j. The loop above stops at the last character, so at least
    // one exponent digit remains.
    s.erase(i, j - i);
  }
  return s;
}

std::string dump_compact(const Json& v) {
  return v.dump(-1, ' ', false, Json::error_handler_t::replace);
}

std::string to_text(const Json& v) {
  switch (type_rank(v)) {
    case 0: return "";
    case 1: return v.get<bool>() ? "true" : "false";
    case 2:
      // Integers are written from their own digits; going through double would alter those above
      // 2^53.
      if (v.is_number_integer()) return v.dump();
      return number_to_text(v.get<double>());
    case 3: return v.get<std::string>();
    default: return dump_compact(v);
  }
}

}  // namespace graphdb

namespace graphdb {

namespace {
std::atomic<size_t> g_max_nesting{kDefaultMaxNesting};
}  // namespace

// Relaxed order is enough, since no other data is published through this number.
size_t max_nesting() { return g_max_nesting.load(std::memory_order_relaxed); }
void set_max_nesting(size_t levels) {
  g_max_nesting.store(std::min(levels, kMaxStoredNesting), std::memory_order_relaxed);
}

bool nesting_exceeds(const Json& v, size_t limit) {
  if (!v.is_structured()) return false;
  if (limit < 1) return true;
  // Depth-first walk; the stack holds (next child, end) of each open container.
  std::vector<std::pair<Json::const_iterator, Json::const_iterator>> stack;
  stack.emplace_back(v.cbegin(), v.cend());
  while (!stack.empty()) {
    auto& top = stack.back();
    if (top.first == top.second) {
      stack.pop_back();
      continue;
    }
    const Json& child = *top.first;
    // Advanced before the push below, which can reallocate the stack and leave `top` dangling.
    ++top.first;
    if (!child.is_structured()) continue;
    // stack.size() is the depth of the container holding this child, so the child is one deeper:
    // [[1]] with limit 1 finds the inner array at depth 2 and returns true.
    if (stack.size() + 1 > limit) return true;
    stack.emplace_back(child.cbegin(), child.cend());
  }
  return false;
}

ArangoError nesting_error() {
  return ArangoError(err::kCorruptedJson, 400,
                     "VPackError error: Nesting too deep (more than " + std::to_string(max_nesting()) +
                         " levels)");
}

int64_t clamp_to_int(double d, int64_t lo, int64_t hi) {
  // NaN fails both comparisons below and would reach the cast, whose result is then undefined.
  if (std::isnan(d)) d = 0;
  d = std::trunc(d);
  // Compare in double: both bounds round to representable values, and a
  // value at or past a rounded bound takes the bound itself.
  if (d <= static_cast<double>(lo)) return lo;
  // INT64_MAX rounds up to 2^63 as a double, so whatever gets past this line fits the cast. For
  // instance, 1e30 gives hi, and -2.7 within [0, 10] is cut to -2 and then gives 0.
  if (d >= static_cast<double>(hi)) return hi;
  return static_cast<int64_t>(d);
}

}  // namespace graphdb
