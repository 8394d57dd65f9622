/*
 * Pins down the small decision functions of a search call: which plan a search type selects, how
 * cache keys are extended, which list size is fetched, how many results a stop value keeps, and
 * whether a query is a single name. They are called here with plain values and need no set-up, so
 * each test is a table or a few direct calls.
 */
#include <gtest/gtest.h>

#include <cctype>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>

#include "kestrune/search/rules.hpp"

namespace s = kestrune::search;
using s::QueryMode;
using s::QueryPlan;

TEST(QueryPlan, KnownTypesAndEverythingElse) {
  struct Case {
    std::optional<std::string> type;
    QueryPlan plan;
  };
  // "Dense" and "hybrid" both fuse, but only the exact "hybrid" sets the flag. The explicit length
  // 6 keeps the NUL in "dense\0"; without it the string would end at "dense" and match.
  const Case cases[] = {
      {"hybrid", {QueryMode::kHybrid, true}},
      {"dense", {QueryMode::kDense, false}},
      {"sparse", {QueryMode::kSparse, true}},
      // Compared exactly: anything else is a fused query without the profile.
      {"Dense", {QueryMode::kHybrid, false}},
      {"keyword", {QueryMode::kHybrid, false}},
      {"", {QueryMode::kHybrid, false}},
      {"dense ", {QueryMode::kHybrid, false}},
      {std::string("dense\0", 6), {QueryMode::kHybrid, false}},
      {std::nullopt, {QueryMode::kHybrid, false}},
  };
  for (const auto& c : cases) {
    std::optional<std::string_view> view;
    // The view borrows the string inside the case, which outlives the call. It stays empty for the
    // row without a type.
    if (c.type) view = *c.type;
    EXPECT_EQ(s::plan_query(view), c.plan) << (c.type ? *c.type : "<none>");
  }
}

// The type is inserted unchecked, so an empty one leaves two underscores in a row: "_" + "" +
// "_reranked".
TEST(CacheKeySuffix, CarriesTypeAndRerank) {
  EXPECT_EQ(s::cache_key_suffix("hybrid", false), "_hybrid");
  EXPECT_EQ(s::cache_key_suffix("dense", true), "_dense_reranked");
  EXPECT_EQ(s::cache_key_suffix("None", false), "_None");
  EXPECT_EQ(s::cache_key_suffix("", true), "__reranked");
}

TEST(FetchSize, RerankingFetchesTheWiderList) {
  EXPECT_EQ(s::fetch_size(true), s::FetchSize::kRerankTopK);
  EXPECT_EQ(s::fetch_size(false), s::FetchSize::kTopK);
}

TEST(ReservedCacheArguments, OnlyTheCallsOwnNames) {
  for (const char* name : {"query", "search_type", "top_k", "results"})
    EXPECT_TRUE(s::is_reserved_cache_argument(name)) << name;
  for (const char* name : {"repo", "file", "sparse_profile", "Top_k", "top_k ", "", "result"})
    EXPECT_FALSE(s::is_reserved_cache_argument(name)) << name;
}

TEST(SliceKeep, FollowsPythonSlicing) {
  constexpr auto kMin = std::numeric_limits<std::int64_t>::min();
  constexpr auto kMax = std::numeric_limits<std::int64_t>::max();
  struct Case {
    std::size_t size;
    std::optional<std::int64_t> stop;
    std::size_t kept;
  };
  // A negative stop counts from the end: size 5 with -1 keeps 4, and -6 would give -1, so it is
  // held at 0. kMin has no positive counterpart, so code that negates the stop would overflow on
  // it.
  const Case cases[] = {
      {10, 3, 3},  {2, 3, 2},     {0, 3, 0},    {5, 0, 0},    {5, -1, 4},
      {5, -5, 0},  {5, -6, 0},    {5, kMin, 0}, {5, kMax, 5}, {5, std::nullopt, 5},
  };
  for (const auto& c : cases)
    EXPECT_EQ(s::slice_keep(c.size, c.stop), c.kept) << c.size << " " << (c.stop ? *c.stop : 0);
}

namespace {
// The range test comes first because std::isalnum is defined only for unsigned char values and
// EOF.
bool ascii_word(char32_t c) { return c == U'_' || (c < 128 && std::isalnum(static_cast<int>(c))); }
bool any_word(char32_t c) { return ascii_word(c) || c >= 128; }
}  // namespace

TEST(NameQuery, OneNameInAnyNamingStyle) {
  struct Case {
    std::u32string query;
    bool name;
  };
  // Accepted are outer spaces, a leading "~", an empty "()" at the end, and "::", "." or "->"
  // between two names. A separator at either end or doubled, as in "a..b", is refused.
  const Case cases[] = {
      {U"FindTable", true},
      {U"determine_setup", true},
      {U"  HTTPServer2 \n", true},
      {U"TableCache::FindTable", true},
      {U"click.core.Context", true},
      {U"self->fd", true},
      {U"~Table", true},
      {U"FindTable()", true},
      {U"x", true},
      {U"berechne_gr\u00f6\u00dfe", true},
      // Sentences, mixtures and punctuation are no lookup of one name.
      {U"parse FindTable", false},
      {U"find the table", false},
      {U"", false},
      {U"   ", false},
      {U"a..b", false},
      {U"::FindTable", false},
      {U"FindTable::", false},
      {U"Find-Table", false},
      {U"FindTable(int)", false},
      {U"~", false},
      {U"()", false},
      {U"\"FindTable\"", false},
  };
  for (const auto& c : cases) {
    std::string shown;  // ASCII enough to tell the case
    for (char32_t ch : c.query) shown += static_cast<char>(ch < 128 ? ch : '?');
    EXPECT_EQ(s::is_name_query(c.query, any_word), c.name) << shown;
  }
  // The caller tells what a word is made of.
  EXPECT_FALSE(s::is_name_query(U"berechne_gr\u00f6\u00dfe", ascii_word));
}
