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

// A query that is one name: words joined only by ".", "::" or "->", with a
// leading "~" (a destructor) or a trailing "()" allowed and blanks around it
// ignored. `is_word` tells the characters of a word as the sparse tokenizer
// counts them (letters, digits and "_"; Unicode's, not only ASCII's).
KESTRUNE_API bool is_name_query(std::u32string_view query, bool (*is_word)(char32_t));

// How many times the word (sparse) ranking counts when the server fuses the
// hybrid query of a name; once for every other query.
//
// Reciprocal rank fusion counts the two rankings alike. For a name the word
// ranking is the one that knows: the definition is first by its words, while
// the embedding model sees a test or a caller full of the name as close or
// closer, so a rival second by words and first by meaning ties with the
// definition or beats it. Plain RRF has no weights (Qdrant's weights, 1.17
// on, stretch a ranking's ranks rather than scale its share, and stop short of
// this), so the word prefetch is sent this many times: each copy adds its
// share, and the meaning ranking still orders what the words leave equal.
inline constexpr int kNameQuerySparseWeight = 3;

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
