// Payload filters, compiled once from their JSON and evaluated per point.
//
// A filter holds when every `must` condition holds, no `must_not` condition
// holds, at least one `should` condition holds (an empty `should` is no
// constraint) and at least `min_should.min_count` of its conditions hold.
// A condition on a field that is missing is false. Exact matches are
// type-strict: "1" never matches 1, an integer never a float, a bool never
// a number. Arrays match when one element does.
#pragma once

#include <memory>
#include <optional>
#include <unordered_set>
#include <vector>

#include "payload_path.hpp"
#include "point_id.hpp"

namespace vectordb {

struct Filter;

struct Condition {
  enum Kind { Match, MatchAny, MatchExcept, MatchText, Range, ValuesCount, IsEmpty, IsNull, HasId, Nested, Sub };
  Kind kind = Match;
  PayloadPath path;
  Json value;                  // Match: the scalar; MatchAny/MatchExcept: the array; MatchText: the text
  std::optional<double> gt, gte, lt, lte;  // Range, ValuesCount
  std::unordered_set<PointId, PointIdHash> ids;  // HasId
  std::shared_ptr<Filter> filter;                // Nested, Sub

  // Whether the condition reads one top-level key only: then it holds or
  // not by that key's value alone (holds_for).
  bool on_one_key() const;
  bool holds(const Json& payload, const PointId& id) const;
  // For on_one_key conditions: the key's value, nullptr when absent.
  bool holds_for(const Json* value) const;
};

struct Filter {
  std::vector<Condition> must, should, must_not;
  std::vector<Condition> min_should;
  size_t min_count = 0;
  bool has_min_should = false;

  // ApiError 400 for a filter that does not fit the schema, 422 for
  // min_count below 1.
  static Filter parse(const Json& spec);

  bool matches(const Json& payload, const PointId& id) const;
};

// The filter a prefetch runs with under a propagated one, as the server
// combines them: each clause is the concatenation of both sides' clauses,
// so `must` and `must_not` conditions all apply, while the `should`
// conditions of both become alternatives of one another; `min_should`
// joins the conditions and keeps the larger count.
Filter merge_filters(const Filter& outer, const Filter& inner);

// A filter that may be absent: nullopt for a missing or null member.
std::optional<Filter> parse_optional_filter(const Json& body, const char* member);

}  // namespace vectordb
