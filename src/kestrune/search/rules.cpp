#include "kestrune/search/rules.hpp"

#include <algorithm>

namespace kestrune::search {

QueryPlan plan_query(std::optional<std::string_view> query_type) {
  if (query_type == "dense") return {QueryMode::kDense, false};
  if (query_type == "sparse") return {QueryMode::kSparse, true};
  if (query_type == "hybrid") return {QueryMode::kHybrid, true};
  return {QueryMode::kHybrid, false};
}

std::string cache_key_suffix(std::string_view query_type_text, bool rerank) {
  std::string suffix = "_";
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
  std::int64_t end = *stop < 0 ? std::max<std::int64_t>(n + *stop, 0) : std::min(*stop, n);
  return static_cast<std::size_t>(end);
}

}  // namespace kestrune::search
