// The search pipeline's plain rules, free of Python: what a query type asks
// of the vector store, the cache-key suffix, the names a filter may not take
// in the cache calls, and how many hits a cut to `top_k` keeps.
//
// The pipeline (hybrid_search.hpp) applies them to Python values at the
// boundary; everything here works on C++ types and is tested by GoogleTest.
#pragma once

#include "kestrune/core/api.hpp"

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace kestrune::search {

enum class QueryMode { kDense, kSparse, kHybrid };

struct QueryPlan {
  QueryMode mode;
  // Whether the filters get "sparse_profile" (only vectors stored under the
  // current sparse profile are comparable with the query's sparse vector).
  bool profile_filter;

  bool operator==(const QueryPlan&) const = default;
};

// "dense" -> dense; "sparse" -> sparse with the profile filter; "hybrid" ->
// fused with the profile filter; any other text (compared exactly, so
// "Dense" counts as other) -> fused without the profile filter. A query type
// that is not text at all is `std::nullopt` and plans as "other".
KESTRUNE_API QueryPlan plan_query(std::optional<std::string_view> query_type);

// "_" + query type, + "_reranked" when reranking: what the cache key's query
// part carries so that differently fetched lists never share an entry.
KESTRUNE_API std::string cache_key_suffix(std::string_view query_type_text, bool rerank);

// How many hits the vector store is asked for: the `rerank_top_k` setting
// when reranking (the reranker picks from a wider list), else `top_k`.
enum class FetchSize { kTopK, kRerankTopK };
KESTRUNE_API FetchSize fetch_size(bool rerank);

// The argument names of RedisCache.get_search_results and
// cache_search_results besides the named values. A filter named like one of
// them would take that argument's place, so both cache calls refuse it.
inline constexpr std::array<std::string_view, 6> kReservedCacheArguments = {
    "query", "search_type", "top_k", "results", "collection", "database"};
KESTRUNE_API bool is_reserved_cache_argument(std::string_view name);

// Python's items[:stop] over `size` items: how many leading items it keeps.
// A negative stop counts from the end; no stop (nullopt) keeps everything.
KESTRUNE_API std::size_t slice_keep(std::size_t size, std::optional<std::int64_t> stop);

}  // namespace kestrune::search
