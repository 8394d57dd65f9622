/*
 * Decides, without keeping any state, how a search runs: its ranking mode, its cache-key suffix,
 * its fetch size and how many hits a cut keeps.
 */
#include "kestrune/search/rules.hpp"

#include <algorithm>

namespace kestrune::search {

QueryPlan plan_query(std::optional<std::string_view> query_type) {
  // An empty optional equals none of these literals, so it falls through to the last return.
  if (query_type == "dense") return {QueryMode::kDense, false};
  if (query_type == "sparse") return {QueryMode::kSparse, true};
  if (query_type == "hybrid") return {QueryMode::kHybrid, true};
  return {QueryMode::kHybrid, false};
}

bool is_name_query(std::u32string_view query, bool (*is_word)(char32_t)) {
  auto blank = [](char32_t c) { return c == U' ' || (c >= U'\t' && c <= U'\r'); };
  while (!query.empty() && blank(query.front())) query.remove_prefix(1);
  while (!query.empty() && blank(query.back())) query.remove_suffix(1);
  if (query.starts_with(U'~')) query.remove_prefix(1);
  if (query.ends_with(U"()")) query.remove_suffix(2);
  // word (separator word)*
  for (bool first = true; first || !query.empty(); first = false) {
    if (!first) {
      if (query.starts_with(U"::") || query.starts_with(U"->")) query.remove_prefix(2);
      else if (query.starts_with(U'.')) query.remove_prefix(1);
      else return false;
    }
    std::size_t n = 0;
    while (n < query.size() && is_word(query[n])) ++n;
    // Rejects an empty query, which the forced first pass brings here, and a dangling separator:
    // "a::" has no characters left after its "::".
    if (n == 0) return false;
    query.remove_prefix(n);
  }
  return true;
}

std::string cache_key_suffix(std::string_view query_type_text, bool rerank) {
  std::string suffix = "_";
  // The text goes in as given, so "Dense" and "other" get different suffixes though plan_query
  // plans them alike.
  suffix += query_type_text;
  if (rerank) suffix += "_reranked";
  return suffix;
}

FetchSize fetch_size(bool rerank) { return rerank ? FetchSize::kRerankTopK : FetchSize::kTopK; }

bool is_reserved_cache_argument(std::string_view name) {
  return std::find(kReservedCacheArguments.begin(), kReservedCacheArguments.end(), name) !=
         kReservedCacheArguments.end();
}

std::size_t slice_keep(std::size_t size, std::optional<std::int64_t> stop) {
  if (!stop) return size;
  const auto n = static_cast<std::int64_t>(size);
  // The signed size lets the sum drop below zero before clamping: of 10 items, stop -3 keeps 7,
  // -12 keeps 0 and 25 keeps 10.
  std::int64_t end = *stop < 0 ? std::max<std::int64_t>(n + *stop, 0) : std::min(*stop, n);
  return static_cast<std::size_t>(end);
}

}  // namespace kestrune::search
