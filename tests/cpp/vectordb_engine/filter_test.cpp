/*
 * Parses filters from JSON and checks them in two ways: against one fixed payload and point id for
 * a true or false answer, and for the error raised when the filter itself is malformed. Matching
 * runs through a parameterised suite, so each filter is its own test; parse errors are walked in a
 * loop. No engine or collection is involved, which keeps a failure here apart from storage or
 * indexing.
 */
#include <gtest/gtest.h>

#include "api_error.hpp"
#include "filter.hpp"

namespace vectordb {
namespace {

// Each filter below relies on these values. "nothing" is present but null, "empty" is an empty
// list and "missing" is deliberately absent, so the three kinds of emptiness can be told apart.
// Changing a value here can flip expected answers in the table.
Json payload() {
  return Json::parse(R"({"repo": "main", "n": 3, "f": 2.5, "flag": true, "tags": ["x", "y"],
                         "nothing": null, "empty": [], "with_null": [1, null],
                         "file": {"lang": "cpp", "lines": 120},
                         "items": [{"k": "a", "v": 1}, {"k": "b", "v": 2}]})");
}

struct Case {
  const char* filter;
  bool expected;
};

// Holds no state of its own; it only gives the suite access to the Case parameter.
class FilterCases : public ::testing::TestWithParam<Case> {};

TEST_P(FilterCases, MatchesAsQdrantDoes) {
  Filter f = Filter::parse(Json::parse(GetParam().filter));
  // The fixed id 7 is what the has_id rows are judged against. The filter text is added to the
  // message because generated test names carry only a number.
  EXPECT_EQ(f.matches(payload(), PointId::integer(7)), GetParam().expected) << GetParam().filter;
}

// "except" asks for some value outside the list: ["x", "y"] passes except ["x"] thanks to "y",
// fails except ["x", "y"], and an absent or null key has no value to pass. A nested filter must
// hold within one element: k "a" goes with v 1, so k "a" and v 2 fail although both occur in the
// list. In the first min_should row, repo and flag match while n is 3 and not 4, so 2 of 3 reach
// min_count 2.
INSTANTIATE_TEST_SUITE_P(
    Conditions, FilterCases,
    ::testing::Values(
        // exact matches are type-strict
        Case{R"({"must": [{"key": "repo", "match": {"value": "main"}}]})", true},
        Case{R"({"must": [{"key": "n", "match": {"value": 3}}]})", true},
        Case{R"({"must": [{"key": "n", "match": {"value": "3"}}]})", false},
        Case{R"({"must": [{"key": "flag", "match": {"value": true}}]})", true},
        Case{R"({"must": [{"key": "flag", "match": {"value": 1}}]})", false},
        Case{R"({"must": [{"key": "f", "match": {"value": 2}}]})", false},
        // arrays match when one element does
        Case{R"({"must": [{"key": "tags", "match": {"value": "y"}}]})", true},
        Case{R"({"must": [{"key": "tags", "match": {"any": ["q", "x"]}}]})", true},
        Case{R"({"must": [{"key": "tags", "match": {"except": ["x"]}}]})", true},
        Case{R"({"must": [{"key": "tags", "match": {"except": ["x", "y"]}}]})", false},
        Case{R"({"must": [{"key": "missing", "match": {"except": ["x"]}}]})", false},
        Case{R"({"must": [{"key": "nothing", "match": {"except": ["x"]}}]})", false},
        // ranges: numbers only
        Case{R"({"must": [{"key": "n", "range": {"gt": 2, "lte": 3}}]})", true},
        Case{R"({"must": [{"key": "n", "range": {"lt": 3}}]})", false},
        Case{R"({"must": [{"key": "f", "range": {"gte": 2.5}}]})", true},
        Case{R"({"must": [{"key": "repo", "range": {"gte": 0}}]})", false},
        Case{R"({"must": [{"key": "flag", "range": {"gte": 0}}]})", false},
        // nested keys and projections through arrays
        Case{R"({"must": [{"key": "file.lang", "match": {"value": "cpp"}}]})", true},
        Case{R"({"must": [{"key": "items[].k", "match": {"value": "b"}}]})", true},
        Case{R"({"must": [{"nested": {"key": "items", "filter": {"must": [
                 {"key": "k", "match": {"value": "a"}}, {"key": "v", "match": {"value": 2}}]}}}]})", false},
        Case{R"({"must": [{"nested": {"key": "items[]", "filter": {"must": [
                 {"key": "k", "match": {"value": "b"}}, {"key": "v", "match": {"value": 2}}]}}}]})", true},
        // emptiness and nulls
        Case{R"({"must": [{"is_empty": {"key": "missing"}}]})", true},
        Case{R"({"must": [{"is_empty": {"key": "nothing"}}]})", true},
        Case{R"({"must": [{"is_empty": {"key": "empty"}}]})", true},
        Case{R"({"must": [{"is_empty": {"key": "tags"}}]})", false},
        Case{R"({"must": [{"is_null": {"key": "nothing"}}]})", true},
        Case{R"({"must": [{"is_null": {"key": "missing"}}]})", false},
        Case{R"({"must": [{"is_null": {"key": "empty"}}]})", false},
        Case{R"({"must": [{"is_null": {"key": "with_null"}}]})", true},
        // ids and the clauses
        Case{R"({"must": [{"has_id": [1, 7]}]})", true},
        Case{R"({"must": [{"has_id": ["550e8400-e29b-41d4-a716-446655440000"]}]})", false},
        Case{R"({"must_not": [{"key": "missing", "match": {"value": "x"}}]})", true},
        Case{R"({"must_not": {"key": "repo", "match": {"value": "main"}}})", false},
        Case{R"({"should": []})", true},
        Case{R"({"should": [{"key": "repo", "match": {"value": "dev"}}, {"key": "n", "range": {"gte": 3}}]})", true},
        Case{R"({"should": [{"key": "repo", "match": {"value": "dev"}}]})", false},
        Case{R"({"min_should": {"conditions": [{"key": "repo", "match": {"value": "main"}},
                 {"key": "n", "match": {"value": 4}}, {"key": "flag", "match": {"value": true}}], "min_count": 2}})", true},
        // a count above every list of conditions (and above 2^63) matches nothing
        Case{R"({"min_should": {"conditions": [{"key": "repo", "match": {"value": "main"}}],
                 "min_count": 18446744073709551615}})", false},
        Case{R"({"must": [{"should": [{"key": "n", "match": {"value": 9}}]}]})", false},
        Case{R"({"must": [{"key": "tags", "values_count": {"gte": 2}}]})", true},
        Case{R"({"must": [{"key": "repo", "values_count": {"gt": 1}}]})", false}));

TEST(FilterParse, RefusesWhatTheServerRefuses) {
  // Each entry breaks the expected shape: a float or null to match, a key without a condition, a
  // text as range bound, a clause that is a number, an unknown clause, a negative id, and a list
  // in place of the filter object.
  const char* bad[] = {
      R"({"must": [{"key": "a", "match": {"value": 1.5}}]})",
      R"({"must": [{"key": "a", "match": {"value": null}}]})",
      R"({"must": [{"key": "a"}]})",
      R"({"must": [{"key": "a", "range": {"gt": "x"}}]})",
      R"({"must": 3})",
      R"({"bogus": []})",
      R"({"must": [{"has_id": [-1]}]})",
      R"([])",
  };
  for (const char* text : bad) {
    try {
      Filter::parse(Json::parse(text));
      ADD_FAILURE() << "accepted " << text;
    } catch (const ApiError& e) {
      EXPECT_EQ(e.status(), 400) << text;
      // rfind with start 0 can match only at the beginning, so this tests for a prefix.
      EXPECT_EQ(std::string(e.what()).rfind("Format error in JSON body", 0), 0u) << e.what();
    }
  }
  try {
    // The shape is right here and only the value is out of range, which gives 422 instead of 400.
    Filter::parse(Json::parse(R"({"min_should": {"conditions": [], "min_count": 0}})"));
    ADD_FAILURE() << "accepted min_count 0";
  } catch (const ApiError& e) {
    EXPECT_EQ(e.status(), 422);
  }
}

}  // namespace
}  // namespace vectordb
