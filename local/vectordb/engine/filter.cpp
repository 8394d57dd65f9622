/*
 * Turns filter JSON into a tree of Filter and Condition values, then tests that tree against one
 * payload and point id at a time. Parsing is recursive: Filter::parse reads clauses through
 * parse_clause and parse_condition, which come back to Filter::parse for nested and sub-filters.
 * Evaluation follows the same shape, from Filter::matches through check and down to the
 * single-value tests. The parsers reject values of the wrong type, and the evaluators depend on
 * that, reading Condition::value as a bool or string without testing it again.
 */
#include "filter.hpp"

#include <algorithm>
#include <cctype>

#include "api_error.hpp"

namespace vectordb {

namespace {

Condition parse_condition(const Json& spec);

// A lone object is read as a one-element clause, and null gives an empty clause, the same as
// leaving the member out.
std::vector<Condition> parse_clause(const Json& spec) {
  std::vector<Condition> out;
  if (spec.is_array()) {
    for (const auto& c : spec) out.push_back(parse_condition(c));
  } else if (spec.is_object()) {
    out.push_back(parse_condition(spec));
  } else if (!spec.is_null()) {
    format_error("filter: a clause must be a condition or an array of conditions");
  }
  return out;
}

// An explicit null counts as an absent bound.
std::optional<double> bound(const Json& range, const char* name) {
  auto it = range.find(name);
  if (it == range.end() || it->is_null()) return std::nullopt;
  if (!it->is_number()) format_error(std::string("range.") + name + ": expected a number");
  return it->get<double>();
}

// Names are checked first because bound() looks up just the four it knows; a misspelt "gtt" would
// otherwise be dropped silently and widen the range. An empty object passes and leaves the range
// unlimited.
void parse_bounds(const Json& range, Condition& c) {
  if (!range.is_object()) format_error("range: expected an object");
  for (auto it = range.begin(); it != range.end(); ++it)
    if (it.key() != "gt" && it.key() != "gte" && it.key() != "lt" && it.key() != "lte")
      format_error("range: unknown field `" + it.key() + "`");
  c.gt = bound(range, "gt");
  c.gte = bound(range, "gte");
  c.lt = bound(range, "lt");
  c.lte = bound(range, "lte");
}

// Floats are refused here, and same_value relies on that.
bool is_match_scalar(const Json& v) { return v.is_string() || v.is_number_integer() || v.is_boolean(); }

void parse_match(const Json& match, Condition& c) {
  if (!match.is_object() || match.size() != 1)
    format_error("match: data did not match any variant of untagged enum Match");
  auto it = match.begin();
  const std::string& kind = it.key();
  const Json& v = it.value();
  if (kind == "value") {
    if (!is_match_scalar(v)) format_error("match.value: data did not match any variant of untagged enum ValueVariants");
    c.kind = Condition::Match;
  } else if (kind == "any" || kind == "except") {
    if (!v.is_array()) format_error("match." + kind + ": expected an array");
    // Booleans are refused here though match.value takes them. An empty array is accepted: "any"
    // then matches nothing, and "except" matches whatever is not null.
    for (const auto& e : v)
      if (!e.is_string() && !e.is_number_integer())
        format_error("match." + kind + ": data did not match any variant of untagged enum AnyVariants");
    c.kind = kind == "any" ? Condition::MatchAny : Condition::MatchExcept;
  } else if (kind == "text") {
    if (!v.is_string()) format_error("match.text: expected a string");
    c.kind = Condition::MatchText;
  } else {
    format_error("match: data did not match any variant of untagged enum Match");
  }
  c.value = v;
}

std::string key_of(const Json& holder, const char* what) {
  // The contains test has to come before holder["key"], since indexing a const JSON object by a
  // missing key is undefined.
  if (!holder.is_object() || !holder.contains("key") || !holder["key"].is_string())
    format_error(std::string(what) + ": missing field `key`");
  return holder["key"].get<std::string>();
}

Condition parse_field_condition(const Json& spec) {
  Condition c;
  c.path = parse_payload_path(key_of(spec, "condition"));
  int given = 0;
  for (auto it = spec.begin(); it != spec.end(); ++it) {
    const std::string& k = it.key();
    if (k == "key") continue;
    // A null member counts as not given, so {"key": "a", "match": null} fails the count below.
    if (it->is_null()) continue;
    ++given;
    if (k == "match") parse_match(*it, c);
    else if (k == "range") { c.kind = Condition::Range; parse_bounds(*it, c); }
    else if (k == "values_count") { c.kind = Condition::ValuesCount; parse_bounds(*it, c); }
    else if (k == "is_empty" || k == "is_null") {
      if (!it->is_boolean()) format_error(k + ": expected a bool");
      c.kind = k == "is_empty" ? Condition::IsEmpty : Condition::IsNull;
      c.value = *it;
    } else {
      format_error("condition: unknown field `" + k + "`");
    }
  }
  // Each test writes its kind into the same Condition, so with two of them the later would
  // overwrite the earlier. For example, match plus range gives a count of 2 and is refused.
  if (given != 1) format_error("condition: exactly one of match, range, values_count, is_empty, is_null is required");
  return c;
}

Condition parse_condition(const Json& spec) {
  if (!spec.is_object()) format_error("filter: a condition must be an object");
  Condition c;
  // Tested first because is_empty and is_null have two spellings: {"key": "a", "is_empty": true}
  // is a field condition, while {"is_empty": {"key": "a"}} is handled below.
  if (spec.contains("key")) return parse_field_condition(spec);
  if (spec.size() == 1 && spec.contains("is_empty")) {
    c.kind = Condition::IsEmpty;
    c.path = parse_payload_path(key_of(spec["is_empty"], "is_empty"));
    c.value = true;
  } else if (spec.size() == 1 && spec.contains("is_null")) {
    c.kind = Condition::IsNull;
    c.path = parse_payload_path(key_of(spec["is_null"], "is_null"));
    c.value = true;
  } else if (spec.size() == 1 && spec.contains("has_id")) {
    c.kind = Condition::HasId;
    if (!spec["has_id"].is_array()) format_error("has_id: expected an array");
    for (const auto& id : spec["has_id"]) c.ids.insert(parse_point_id(id));
  } else if (spec.size() == 1 && spec.contains("nested")) {
    const Json& n = spec["nested"];
    c.kind = Condition::Nested;
    std::string key = key_of(n, "nested");
    // check() walks the array's elements itself, so the path must name the array: "items[]"
    // becomes "items". A bare "[]" is left as it is.
    if (key.size() > 2 && key.compare(key.size() - 2, 2, "[]") == 0) key.resize(key.size() - 2);
    c.path = parse_payload_path(key);
    if (!n.contains("filter")) format_error("nested: missing field `filter`");
    c.filter = std::make_shared<Filter>(Filter::parse(n["filter"]));
  } else {
    // Whatever is left is read as a whole filter, so a misspelt condition name is reported by
    // Filter::parse as an unknown filter field. An empty object becomes a filter without
    // constraints, which holds for each point.
    c.kind = Condition::Sub;
    c.filter = std::make_shared<Filter>(Filter::parse(spec));
  }
  return c;
}

bool same_value(const Json& stored, const Json& wanted) {
  if (stored.is_boolean() || wanted.is_boolean()) return stored.is_boolean() && wanted.is_boolean() && stored == wanted;
  if (stored.is_number_float()) return false;  // conditions never carry floats
  if (stored.is_number_integer() && wanted.is_number_integer()) {
    // Signs are compared before values because JSON integers may be held signed or unsigned. Read
    // as int64_t, a stored 18446744073709551615 would equal a wanted -1; here the signs differ and
    // the answer is false.
    bool stored_negative = !stored.is_number_unsigned() && stored.get<int64_t>() < 0;
    bool wanted_negative = !wanted.is_number_unsigned() && wanted.get<int64_t>() < 0;
    if (stored_negative != wanted_negative) return false;
    return stored_negative ? stored.get<int64_t>() == wanted.get<int64_t>()
                           : stored.get<uint64_t>() == wanted.get<uint64_t>();
  }
  if (stored.is_string() && wanted.is_string()) return stored.get_ref<const std::string&>() == wanted.get_ref<const std::string&>();
  return false;
}

// An unset bound passes. With gt 1 and lte 5, the value 1 fails and 5 passes.
bool in_bounds(double v, const Condition& c) {
  return (!c.lt || v < *c.lt) && (!c.lte || v <= *c.lte) && (!c.gt || v > *c.gt) && (!c.gte || v >= *c.gte);
}

std::vector<std::string> word_tokens(const std::string& text) {
  // Alphanumeric runs, lower-cased; bytes outside ASCII count as letters.
  std::vector<std::string> out;
  std::string cur;
  // The unsigned type matters: std::isalnum and std::tolower are undefined for negative char
  // values, which non-ASCII bytes can be.
  for (unsigned char ch : text) {
    if (std::isalnum(ch) || ch >= 0x80) {
      cur.push_back(static_cast<char>(std::tolower(ch)));
    } else if (!cur.empty()) {
      out.push_back(std::move(cur));
      // A moved-from string has unspecified content, so it is cleared before the next word is
      // collected.
      cur.clear();
    }
  }
  if (!cur.empty()) out.push_back(std::move(cur));
  return out;
}

// Each query word must occur as a whole word, in whatever order: "red car" matches "Car, dark red"
// but not "red cars". A query without words, such as "--", matches nothing.
bool text_matches(const Json& stored, const std::string& query) {
  if (!stored.is_string()) return false;
  auto wanted = word_tokens(query);
  if (wanted.empty()) return false;
  auto have = word_tokens(stored.get_ref<const std::string&>());
  for (const auto& w : wanted) {
    bool found = false;
    for (const auto& h : have) found = found || h == w;
    if (!found) return false;
  }
  return true;
}

bool value_matches(const Condition& c, const Json& v) {
  switch (c.kind) {
    case Condition::Match: return same_value(v, c.value);
    case Condition::MatchAny:
      for (const auto& w : c.value) if (same_value(v, w)) return true;
      return false;
    case Condition::MatchExcept:
      // A null is not accepted as "something other than" the listed values.
      if (v.is_null()) return false;
      for (const auto& w : c.value) if (same_value(v, w)) return false;
      return true;
    case Condition::MatchText: return text_matches(v, c.value.get_ref<const std::string&>());
    case Condition::Range: return v.is_number() && in_bounds(v.get<double>(), c);
    default: return false;
  }
}

// An empty string, an empty object and 0 are not empty in this sense.
bool is_empty_value(const Json& v) { return v.is_null() || (v.is_array() && v.empty()); }

bool is_null_value(const Json& v) {
  if (v.is_null()) return true;
  if (v.is_array())
    for (const auto& e : v) if (e.is_null()) return true;
  return false;
}

// A condition on one top-level key, given the key's value (nullptr: absent).
bool check_value(const Condition& c, const Json* v) {
  switch (c.kind) {
    // Comparing with the wanted bool serves both spellings: for an absent key the left side is
    // true, so is_empty true holds and is_empty false does not.
    case Condition::IsEmpty: return (!v || is_empty_value(*v)) == c.value.get<bool>();
    // An absent key is not null, so is_null false holds for it.
    case Condition::IsNull: return (v && is_null_value(*v)) == c.value.get<bool>();
    case Condition::ValuesCount:
      // Missing and null both count as 0 values, so values_count {"lt": 1} holds for them; a
      // scalar counts as 1.
      if (!v || v->is_null()) return in_bounds(0, c);
      return in_bounds(v->is_array() ? static_cast<double>(v->size()) : 1, c);
    default:
      if (!v) return false;
      if (!v->is_array()) return value_matches(c, *v);
      // One passing element is enough, for MatchExcept too: [1, 2] passes except [1] because of
      // the 2.
      for (const auto& element : *v)
        if (value_matches(c, element)) return true;
      return false;
  }
}

// Conditions on a single top-level key take the short way through check_value. The IsEmpty, IsNull
// and ValuesCount branches below answer the same questions for longer paths, so a change to one
// side needs the matching change on the other.
bool check(const Condition& c, const Json& payload, const PointId& id) {
  std::vector<const Json*> values;
  if (c.on_one_key()) {
    if (!payload.is_object()) return check_value(c, nullptr);
    auto it = payload.find(c.path[0].key);
    return check_value(c, it == payload.end() ? nullptr : &*it);
  }
  switch (c.kind) {
    case Condition::HasId: return c.ids.count(id) > 0;
    case Condition::Sub: return c.filter->matches(payload, id);
    case Condition::Nested:
      values_at(payload, c.path, false, values);
      for (const Json* v : values)
        if (v->is_array())
          for (const auto& element : *v)
            if (element.is_object() && c.filter->matches(element, id)) return true;
      return false;
    case Condition::IsEmpty: {
      values_at(payload, c.path, false, values);
      // Starting from true makes a path that yields no values empty; otherwise all its values have
      // to be empty.
      bool empty = true;
      for (const Json* v : values) empty = empty && is_empty_value(*v);
      return empty == c.value.get<bool>();
    }
    case Condition::IsNull: {
      values_at(payload, c.path, false, values);
      bool null = false;
      for (const Json* v : values) null = null || is_null_value(*v);
      return null == c.value.get<bool>();
    }
    case Condition::ValuesCount: {
      values_at(payload, c.path, false, values);
      // Also stays true when the path yields nothing, which then counts as 0.
      bool all_null = true;
      for (const Json* v : values) all_null = all_null && v->is_null();
      if (all_null) return in_bounds(0, c);
      for (const Json* v : values) {
        double n = v->is_null() ? 0 : v->is_array() ? static_cast<double>(v->size()) : 1;
        if (in_bounds(n, c)) return true;
      }
      return false;
    }
    default:
      // The flag is true here alone: this branch tests each value as it comes, while those above
      // inspect arrays themselves.
      values_at(payload, c.path, true, values);
      for (const Json* v : values)
        if (value_matches(c, *v)) return true;
      return false;
  }
}

}  // namespace

bool Condition::on_one_key() const {
  // The size test also guards path[0], as has_id and sub-filter conditions are parsed without a
  // path.
  if (path.size() != 1 || path[0].kind != PathItem::Key) return false;
  return kind != HasId && kind != Sub && kind != Nested;
}

bool Condition::holds(const Json& payload, const PointId& id) const { return check(*this, payload, id); }

bool Condition::holds_for(const Json* value) const { return check_value(*this, value); }

Filter Filter::parse(const Json& spec) {
  if (!spec.is_object()) format_error("filter: expected an object");
  Filter f;
  for (auto it = spec.begin(); it != spec.end(); ++it) {
    const std::string& k = it.key();
    if (k == "must") f.must = parse_clause(*it);
    else if (k == "should") f.should = parse_clause(*it);
    else if (k == "must_not") f.must_not = parse_clause(*it);
    else if (k == "min_should") {
      if (it->is_null()) continue;
      if (!it->is_object() || !it->contains("conditions") || !it->contains("min_count") ||
          !(*it)["min_count"].is_number_integer())
        format_error("min_should: missing field `conditions` or `min_count`");
      const Json& count = (*it)["min_count"];
      // The type test must precede the conversion: -1 read as uint64_t is 18446744073709551615,
      // which would pass as 1 or larger.
      if (!is_unsigned_integer(count) || count.get<uint64_t>() < 1)
        validation_error("min_should.min_count: value " + count.dump() + " invalid, must be 1 or larger");
      f.min_should = parse_clause((*it)["conditions"]);
      f.min_count = static_cast<size_t>(count.get<uint64_t>());
      // Recorded separately from the list because an empty condition list still constrains: with
      // min_count 1 it can never be met.
      f.has_min_should = true;
    } else {
      format_error("filter: unknown field `" + k + "`, expected one of `should`, `min_should`, `must`, `must_not`");
    }
  }
  return f;
}

bool Filter::matches(const Json& payload, const PointId& id) const {
  for (const auto& c : must)
    if (!check(c, payload, id)) return false;
  for (const auto& c : must_not)
    if (check(c, payload, id)) return false;
  if (!should.empty()) {
    bool any = false;
    for (const auto& c : should)
      if ((any = check(c, payload, id))) break;
    if (!any) return false;
  }
  if (has_min_should) {
    size_t n = 0;
    // Each true adds 1, so three conditions of which two hold satisfy a min_count of 2.
    for (const auto& c : min_should) n += check(c, payload, id);
    if (n < min_count) return false;
  }
  return true;
}

Filter merge_filters(const Filter& outer, const Filter& inner) {
  // Copying a Condition shares its nested Filter through the shared_ptr, so changing such a filter
  // through the merged copy would change the source as well.
  Filter f = outer;
  f.must.insert(f.must.end(), inner.must.begin(), inner.must.end());
  f.must_not.insert(f.must_not.end(), inner.must_not.begin(), inner.must_not.end());
  f.should.insert(f.should.end(), inner.should.begin(), inner.should.end());
  if (inner.has_min_should) {
    f.min_should.insert(f.min_should.end(), inner.min_should.begin(), inner.min_should.end());
    // Outer 2 and inner 3 give 3; without an outer min_should the inner count is taken.
    f.min_count = std::max(f.has_min_should ? f.min_count : 0, inner.min_count);
    f.has_min_should = true;
  }
  return f;
}

std::optional<Filter> parse_optional_filter(const Json& body, const char* member) {
  auto it = body.find(member);
  if (it == body.end() || it->is_null()) return std::nullopt;
  return Filter::parse(*it);
}

}  // namespace vectordb
