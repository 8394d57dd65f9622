// The AQL functions the engine supports. Wrong argument types give null
// plus warning 1542 unless a rule below says otherwise.
#include "functions.hpp"

#include <algorithm>
#include <cmath>
#include <set>
#include <unordered_map>

#include "../value.hpp"
#include "builtin.hpp"
#include "context.hpp"

namespace graphdb::aql {

namespace builtin {

// Gives the byte offset where each UTF-8 character starts, plus the total size at the end, so
// character i covers the bytes from offs[i] up to offs[i + 1]. For "aé" (bytes 61 C3 A9) the
// result is {0, 1, 3}. An empty string gives {0}.
std::vector<size_t> code_points(const std::string& s) {
  std::vector<size_t> offs;
  offs.reserve(s.size() + 1);
  // Continuation bytes have 10 as their top two bits; skipping them leaves one offset per
  // character.
  for (size_t i = 0; i < s.size(); ++i)
    if ((static_cast<unsigned char>(s[i]) & 0xC0) != 0x80) offs.push_back(i);
  offs.push_back(s.size());
  return offs;
}

// The closing offset is not a character, hence the minus one; an empty string has length 0.
size_t length_in_chars(const std::string& s) { return code_points(s).size() - 1; }

// Fractions are cut toward zero: 2.9 gives 2 and -2.9 gives -2.
int64_t int_arg(const Json& v) {
  double d = to_number(v);
  // Clamping comes before the cast because converting a double outside the int64_t range is
  // undefined. The bound lies just below 2^53, so whole numbers within it are exact in a double.
  if (d > 9e15) return 9'000'000'000'000'000LL;
  if (d < -9e15) return -9'000'000'000'000'000LL;
  return static_cast<int64_t>(d);
}

}  // namespace builtin

namespace {

using namespace builtin;

// ---- documents ------------------------------------------------------------

Json document_or_null(DocPtr d) { return d ? d->decode() : Json(); }

// With one argument the strings are full ids; with two, the first names the collection and the
// second holds keys. A single lookup that finds nothing gives null, while the array forms leave
// out misses and non-string members, so the result can be shorter than the input and positions
// need not match.
Val fn_document(Context& ctx, const Function&, std::vector<Val>& a) {
  if (a.size() == 1) {
    const Json& id = *a[0];
    if (id.is_string()) return V(document_or_null(ctx.document(id.get<std::string>())));
    if (id.is_array()) {
      Json out = Json::array();
      for (const auto& x : id)
        if (x.is_string())
          if (DocPtr d = ctx.document(x.get<std::string>())) out.push_back(d->decode());
      return V(std::move(out));
    }
    return null_val();
  }
  if (!a[0]->is_string()) return null_val();
  std::string coll = a[0]->get<std::string>();
  // Accepts a bare key or a full id, but an id must name the same collection. With coll "users",
  // both "7" and "users/7" look up key "7", while "orders/7" finds nothing.
  auto one = [&](const std::string& k) -> DocPtr {
    auto slash = k.find('/');
    if (slash == std::string::npos) return ctx.document(coll, k);
    if (k.substr(0, slash) != coll) return nullptr;
    return ctx.document(coll, k.substr(slash + 1));
  };
  const Json& key = *a[1];
  if (key.is_string()) return V(document_or_null(one(key.get<std::string>())));
  if (key.is_array()) {
    Json out = Json::array();
    for (const auto& x : key)
      if (x.is_string())
        if (DocPtr d = one(x.get<std::string>())) out.push_back(d->decode());
    return V(std::move(out));
  }
  return null_val();
}

// A value that is not an object has no attributes, so the answer is false rather than null with a
// warning. A name that is not a string is converted to text first.
Val fn_has(Context&, const Function&, std::vector<Val>& a) {
  if (!a[0]->is_object()) return V(false);
  std::string name = a[1]->is_string() ? a[1]->get<std::string>() : to_text(*a[1]);
  return V(a[0]->contains(name));
}

// The merge is shallow and later parts win: {a: {x: 1}} with {a: {y: 2}} gives {a: {y: 2}}. A
// single array argument supplies the parts itself, so an empty array gives an empty object.
Val fn_merge(Context& ctx, const Function& f, std::vector<Val>& a) {
  std::vector<const Json*> parts;
  if (a.size() == 1 && a[0]->is_array()) {
    for (const auto& x : *a[0]) parts.push_back(&x);
  } else {
    for (auto& v : a) parts.push_back(v.get());
  }
  Json out = Json::object();
  for (const Json* p : parts) {
    // One part that is not an object, null included, discards everything merged so far.
    if (!p->is_object()) {
      ctx.invalid_argument(f.name);
      return null_val();
    }
    for (auto it = p->begin(); it != p->end(); ++it) {
      ctx.tick();
      out[it.key()] = *it;
    }
  }
  return V(std::move(out));
}

// Walks nested arrays to any depth and ignores members that are neither strings nor arrays, so "a"
// and ["b", ["c"]] together name a, b and c.
void collect_names(const Json& v, std::set<std::string>& names) {
  if (v.is_string()) names.insert(v.get<std::string>());
  else if (v.is_array())
    for (const auto& x : v) collect_names(x, names);
}

Val fn_unset(Context& ctx, const Function& f, std::vector<Val>& a) {
  if (!a[0]->is_object()) {
    ctx.invalid_argument(f.name);
    return null_val();
  }
  std::set<std::string> names;
  for (size_t i = 1; i < a.size(); ++i) collect_names(*a[i], names);
  Json out = Json::object();
  // Only top-level attributes are compared with the names; nested objects are copied whole.
  for (auto it = a[0]->begin(); it != a[0]->end(); ++it)
    if (!names.count(it.key())) out[it.key()] = *it;
  return V(std::move(out));
}

Val fn_parse_identifier(Context& ctx, const Function& f, std::vector<Val>& a) {
  std::string id;
  if (a[0]->is_string()) id = a[0]->get<std::string>();
  else if (a[0]->is_object() && a[0]->contains("_id") && (*a[0])["_id"].is_string()) id = (*a[0])["_id"].get<std::string>();
  // An argument of the wrong kind leaves id empty, so it takes the same warning path as text
  // without a slash. The split is at the first slash: "a/b/c" gives collection "a" and key "b/c".
  auto slash = id.find('/');
  if (slash == std::string::npos) {
    ctx.invalid_argument(f.name);
    return null_val();
  }
  return V(Json{{"collection", id.substr(0, slash)}, {"key", id.substr(slash + 1)}});
}

// ---- conversions and checks ---------------------------------------------------

Val fn_to_number(Context&, const Function&, std::vector<Val>& a) { return V(number_value(to_number(*a[0]))); }
Val fn_to_string(Context&, const Function&, std::vector<Val>& a) { return V(to_text(*a[0])); }
Val fn_to_bool(Context&, const Function&, std::vector<Val>& a) { return V(truthy(*a[0])); }
Val fn_is_array(Context&, const Function&, std::vector<Val>& a) { return V(a[0]->is_array()); }
Val fn_is_null(Context&, const Function&, std::vector<Val>& a) { return V(a[0]->is_null()); }
// Returns the first non-null argument itself, or null when all are null.
Val fn_not_null(Context&, const Function&, std::vector<Val>& a) {
  for (auto& v : a)
    if (!v->is_null()) return v;
  return null_val();
}

// ---- dates ---------------------------------------------------------------------

// ---- arrays ---------------------------------------------------------------------------

Val fn_first(Context& ctx, const Function& f, std::vector<Val>& a) {
  if (!a[0]->is_array()) {
    ctx.invalid_argument(f.name);
    return null_val();
  }
  if (a[0]->empty()) return null_val();
  // The result points at the element inside the array and shares ownership of the array, which
  // keeps the element alive without copying it.
  return Val(a[0], &(*a[0])[0]);
}

Val fn_last(Context& ctx, const Function& f, std::vector<Val>& a) {
  if (!a[0]->is_array()) {
    ctx.invalid_argument(f.name);
    return null_val();
  }
  if (a[0]->empty()) return null_val();
  return Val(a[0], &(*a[0])[a[0]->size() - 1]);
}

// Aggregates over one array argument; null members are ignored.
bool array_arg(Context& ctx, const Function& f, const Val& v) {
  if (v->is_array()) return true;
  ctx.invalid_argument(f.name);
  return false;
}

Val fn_min(Context& ctx, const Function& f, std::vector<Val>& a) {
  if (!array_arg(ctx, f, a[0])) return null_val();
  // Stays unset for an empty array or one holding only nulls, which gives null without a warning.
  // On a tie the earlier member is kept.
  const Json* best = nullptr;
  for (const auto& x : *a[0])
    if (!x.is_null() && (!best || compare_values(x, *best) < 0)) best = &x;
  return best ? V(*best) : null_val();
}

Val fn_max(Context& ctx, const Function& f, std::vector<Val>& a) {
  if (!array_arg(ctx, f, a[0])) return null_val();
  const Json* best = nullptr;
  for (const auto& x : *a[0])
    if (!x.is_null() && (!best || compare_values(x, *best) > 0)) best = &x;
  return best ? V(*best) : null_val();
}

// Sums the numbers of an array argument, skipping nulls; false (after the
// warning) when the argument is not an array or holds anything else.
bool sum_numbers(Context& ctx, const Function& f, const Val& arg, double& sum, size_t& n) {
  if (!array_arg(ctx, f, arg)) return false;
  // The callers pass both outputs uninitialised, so they are set here and may be read only after a
  // true return.
  sum = 0;
  n = 0;
  for (const auto& x : *arg) {
    if (x.is_null()) continue;
    if (!x.is_number()) {
      ctx.invalid_argument(f.name);
      return false;
    }
    sum += x.get<double>();
    ++n;
  }
  return true;
}

// An empty or all-null array sums to 0, whereas AVERAGE gives null for it.
Val fn_sum(Context& ctx, const Function& f, std::vector<Val>& a) {
  double sum;
  size_t n;
  if (!sum_numbers(ctx, f, a[0], sum, n)) return null_val();
  return V(number_value(sum));
}

Val fn_average(Context& ctx, const Function& f, std::vector<Val>& a) {
  double sum;
  size_t n;
  if (!sum_numbers(ctx, f, a[0], sum, n)) return null_val();
  // n counts only the numbers, so nulls do not lower the average: [2, null, 4] gives 6 / 2 = 3.
  // Testing n first avoids dividing by zero.
  return n ? V(number_value(sum / n)) : null_val();
}

// Members are compared by their canonical text, and the first of each stays in its original order.
// Null counts as a value here: [3, null, 3] gives [3, null].
Val fn_unique(Context& ctx, const Function& f, std::vector<Val>& a) {
  if (!array_arg(ctx, f, a[0])) return null_val();
  std::unordered_set<std::string> seen;
  Json out = Json::array();
  for (const auto& x : *a[0])
    if (seen.insert(canonical(x)).second) out.push_back(x);
  return V(std::move(out));
}

Val fn_sorted_unique(Context& ctx, const Function& f, std::vector<Val>& a) {
  Val u = fn_unique(ctx, f, a);
  // fn_unique returns null only for an argument that is not an array and has already warned, so
  // the null is passed on.
  if (u->is_null()) return u;
  Json out = *u;
  std::stable_sort(out.begin(), out.end(), [](const Json& x, const Json& y) { return compare_values(x, y) < 0; });
  return V(std::move(out));
}

Val fn_count_distinct(Context& ctx, const Function& f, std::vector<Val>& a) {
  Val u = fn_unique(ctx, f, a);
  if (u->is_null()) return u;
  return V(static_cast<int64_t>(u->size()));
}

// A first argument that is not an array becomes a one-element array, or an empty one when null. An
// array as second argument is added member by member, anything else as a single element.
Val fn_append(Context&, const Function&, std::vector<Val>& a) {
  Json out = a[0]->is_array() ? *a[0] : (a[0]->is_null() ? Json::array() : Json::array({*a[0]}));
  if (a.size() > 1) {
    bool unique = a.size() > 2 && truthy(*a[2]);
    auto add = [&](const Json& x) {
      // Each addition is checked against the growing result, so repeats within the second argument
      // are dropped too, but duplicates already in the first stay: [1, 1] and [1, 2] give [1, 1,
      // 2]. The scan makes this quadratic.
      if (unique)
        for (const auto& y : out)
          if (values_equal(x, y)) return;
      out.push_back(x);
    };
    if (a[1]->is_array())
      for (const auto& x : *a[1]) add(x);
    else
      add(*a[1]);
  }
  return V(std::move(out));
}

const std::vector<Function>& registry() {
  // Each entry gives the name, the minimum and maximum argument counts and the handler. Handlers
  // index their required arguments unchecked, so the minimum must hold before a call. Aliases such
  // as AVG share a handler, and the entry passed to it supplies the name for warnings. Index
  // selection compares the names STARTS_WITH and RIGHT literally, so renaming those entries would
  // turn its lookups off.
  static const std::vector<Function> fns = {
      {"DOCUMENT", 1, 2, fn_document, true},
      {"HAS", 2, 2, fn_has},
      {"MERGE", 1, -1, fn_merge},
      {"UNSET", 1, -1, fn_unset},
      {"PARSE_IDENTIFIER", 1, 1, fn_parse_identifier},
      {"TO_NUMBER", 1, 1, fn_to_number},
      {"TO_STRING", 1, 1, fn_to_string},
      {"TO_BOOL", 1, 1, fn_to_bool},
      {"IS_ARRAY", 1, 1, fn_is_array},
      {"IS_NULL", 1, 1, fn_is_null},
      {"NOT_NULL", 1, -1, fn_not_null},
      {"DATE_NOW", 0, 0, fn_date_now},
      {"DATE_ISO8601", 1, 7, fn_date_iso8601},
      {"STARTS_WITH", 2, 3, fn_starts_with},
      {"CONCAT", 1, -1, fn_concat},
      {"CONCAT_SEPARATOR", 2, -1, fn_concat_separator},
      {"LEFT", 2, 2, fn_left},
      {"RIGHT", 2, 2, fn_right},
      {"SUBSTRING", 2, 3, fn_substring},
      {"LENGTH", 1, 1, fn_length},
      {"COUNT", 1, 1, fn_length},
      {"LOWER", 1, 1, fn_lower},
      {"UPPER", 1, 1, fn_upper},
      {"CONTAINS", 2, 3, fn_contains},
      {"REGEX_TEST", 2, 3, fn_regex_test},
      {"FIRST", 1, 1, fn_first},
      {"LAST", 1, 1, fn_last},
      {"MIN", 1, 1, fn_min},
      {"MAX", 1, 1, fn_max},
      {"SUM", 1, 1, fn_sum},
      {"AVERAGE", 1, 1, fn_average},
      {"AVG", 1, 1, fn_average},
      {"UNIQUE", 1, 1, fn_unique},
      {"SORTED_UNIQUE", 1, 1, fn_sorted_unique},
      {"COUNT_DISTINCT", 1, 1, fn_count_distinct},
      {"COUNT_UNIQUE", 1, 1, fn_count_distinct},
      {"APPEND", 2, 3, fn_append},
  };
  return fns;
}

}  // namespace

const Function* find_function(const std::string& upper_name) {
  // Built once, on the first call. The stored pointers stay valid because the registry is a static
  // vector that is never changed after construction.
  static const std::unordered_map<std::string, const Function*> by_name = [] {
    std::unordered_map<std::string, const Function*> m;
    for (const auto& f : registry()) m[f.name] = &f;
    return m;
  }();
  // The match is exact, so callers must upper-case the name first: "concat" gives nullptr.
  auto it = by_name.find(upper_name);
  return it == by_name.end() ? nullptr : it->second;
}

}  // namespace graphdb::aql
