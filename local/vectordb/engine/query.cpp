/*
 * Answers a query by walking its tree of prefetches and returning the best slots as JSON records.
 * run_level does the walking: without prefetches it lists points or calls nearest, and with them
 * it first runs each one recursively, then either fuses their lists or searches again among the
 * slots they found. A Scope is handed down by value, carrying the merged filter and, where it
 * pays, the mask already computed for it. Masks hold one byte per slot and are how filters,
 * candidate sets and the excluded query point reach the search. Results stay as slots and scores
 * until run_query applies the offset and builds the records.
 */
#include "query.hpp"

#include <algorithm>
#include <cmath>
#include <memory>
#include <unordered_map>

#include "api_error.hpp"
#include "payload_path.hpp"
#include "points_io.hpp"

namespace vectordb {

namespace {

struct Hit {
  uint32_t slot;
  float score;
};
using Ranked = std::vector<Hit>;

// The filter in force at one level of the prefetch tree.
struct Scope {
  // Already merged with the filters of the outer levels; empty when no level so far has one.
  std::optional<Filter> filter;
  // The points `filter` admits, once computed; shared by the prefetches of
  // a level that add no filter of their own.
  std::shared_ptr<const std::vector<uint8_t>> admitted;
  // Not owned: it points at a local mask of run_level, which outlives the nearest call that uses
  // it.
  const std::vector<uint8_t>* only = nullptr;  // restrict to these slots (re-scoring)
};

// Returns a fresh copy even when a shared mask exists, because callers narrow the result further.
// `only` must have as many entries as the mask, which run_level ensures by sizing it from
// c.mask(nullptr).
std::vector<uint8_t> scope_mask(const Collection& c, const Scope& scope) {
  std::vector<uint8_t> mask = scope.admitted ? *scope.admitted : c.mask(scope.filter ? &*scope.filter : nullptr);
  if (scope.only)
    for (size_t s = 0; s < mask.size(); ++s) mask[s] &= (*scope.only)[s];
  return mask;
}

std::optional<float> threshold_of(const Json& body) {
  auto it = body.find("score_threshold");
  if (it == body.end() || it->is_null()) return std::nullopt;
  if (!it->is_number()) format_error("score_threshold: expected a number");
  // Narrowed to float so that it is compared at the same precision as the scores.
  return static_cast<float>(it->get<double>());
}

std::string using_of(const Json& body) {
  auto it = body.find("using");
  if (it == body.end() || it->is_null()) return "";
  if (!it->is_string()) format_error("using: expected a string");
  return it->get<std::string>();
}

// A level's "params" (search parameters), checked as the server does.
SearchParams params_of(const Json& body) {
  SearchParams out;
  auto it = body.find("params");
  if (it == body.end() || it->is_null()) return out;
  if (!it->is_object()) format_error("params: expected an object");
  // Each key is checked, but only hnsw_ef and exact reach the search. indexed_only is checked for
  // its type alone, and quantization is accepted without being inspected.
  for (auto f = it->begin(); f != it->end(); ++f) {
    const Json& v = f.value();
    if (f.key() == "hnsw_ef") {
      if (v.is_null()) continue;
      if (!is_unsigned_integer(v)) format_error("params.hnsw_ef: invalid type, expected usize");
      // Clamped rather than refused: 2^40 becomes 4294967295.
      out.hnsw_ef = static_cast<size_t>(std::min<uint64_t>(v.get<uint64_t>(), UINT32_MAX));
    } else if (f.key() == "exact" || f.key() == "indexed_only") {
      if (!v.is_boolean()) format_error("params." + f.key() + ": invalid type, expected a boolean");
      if (f.key() == "exact") out.exact = v.get<bool>();
    } else if (f.key() != "quantization") {
      format_error("params: unknown field `" + f.key() + "`");
    }
  }
  return out;
}

bool is_sparse_shape(const Json& q) { return q.is_object() && q.contains("indices") && q.contains("values"); }

bool is_fusion(const Json& q) { return q.is_object() && (q.contains("fusion") || q.contains("rrf")); }

Ranked to_ranked(const std::vector<Scored>& s) {
  Ranked out;
  out.reserve(s.size());
  for (const auto& x : s) out.push_back(Hit{x.slot, x.score});
  return out;
}

// A nearest-neighbour query (dense, sparse or by point id) over the scope.
Ranked nearest(const Collection& c, const Json& query, const std::string& using_name, Scope scope, size_t limit,
               std::optional<float> threshold, const SearchParams& params) {
  const CollectionConfig& config = c.config();
  // Unwraps {"nearest": x} to x; every other form is taken as it stands.
  Json q = query.is_object() && query.contains("nearest") ? query["nearest"] : query;
  std::vector<uint8_t> exclude_self;
  // A number or a string names a stored point. Its vector is turned back into JSON and replaces q,
  // so that it passes through the same checks and searches as a vector sent in the request.
  if (q.is_number() || q.is_string()) {
    PointId id = parse_point_id(q);
    auto slot = c.find(id);
    if (!slot) throw ApiError(404, "Not found: No point with id " + id.to_json().dump() + " found");
    int dv = config.dense_index(using_name);
    int sv = config.sparse_index(using_name);
    Json vec;
    // The dense vector is tried first; the sparse one of that name is used only if the point has
    // no dense row for it.
    if (dv >= 0 && c.dense(size_t(dv), *slot)) {
      const float* row = c.dense(size_t(dv), *slot);
      vec = Json(std::vector<float>(row, row + config.dense[size_t(dv)].size));
    } else if (SparseVec row; sv >= 0 && c.sparse_row(size_t(sv), *slot, row.indices, row.values)) {
      vec = Json{{"indices", row.indices}, {"values", row.values}};
    } else {
      throw ApiError(400, "Wrong input: Vector `" + using_name + "` is not found for point " + id.to_json().dump());
    }
    std::vector<uint8_t> mask = scope_mask(c, scope);
    // Without this the query point would normally come back as its own closest match.
    mask[*slot] = 0;
    exclude_self = std::move(mask);
    q = std::move(vec);
  }
  // Empty means that no point id was given. After an id query the mask has at least the found
  // point's slot, so it cannot be mistaken for that case.
  std::vector<uint8_t> mask = exclude_self.empty() ? scope_mask(c, scope) : std::move(exclude_self);
  // The shape of the query picks the index to search, and `using_name` must then exist among
  // vectors of that kind.
  if (is_sparse_shape(q)) {
    int v = config.sparse_index(using_name);
    if (v < 0) throw ApiError(400, "Wrong input: Not existing vector name error: " + using_name);
    return to_ranked(c.search_sparse(size_t(v), parse_sparse(q), mask, limit, threshold));
  }
  if (!q.is_array()) format_error("query: data did not match any variant of untagged enum QueryInterface");
  int v = config.dense_index(using_name);
  if (v < 0) throw ApiError(400, "Wrong input: Not existing vector name error: " + using_name);
  std::vector<float> vec = parse_dense(q, "query");
  size_t want = config.dense[size_t(v)].size;
  if (vec.size() != want)
    throw ApiError(400, "Wrong input: Vector dimension error: expected dim: " + std::to_string(want) + ", got " +
                            std::to_string(vec.size()));
  return to_ranked(c.search_dense(size_t(v), std::move(vec), mask, limit, threshold, params));
}

// Sums per point the share `contribution(list, rank)` of every list it is
// in; best first, ties in order of first appearance across the lists.
template <typename Contribution>
Ranked fuse(const std::vector<Ranked>& sources, size_t limit, Contribution contribution) {
  // Maps a slot to its position in `fused`. That vector grows in order of first appearance, which
  // is what the stable sort preserves among equal sums.
  std::unordered_map<uint32_t, size_t> at;
  std::vector<std::pair<uint32_t, double>> fused;
  for (size_t li = 0; li < sources.size(); ++li)
    for (size_t r = 0; r < sources[li].size(); ++r) {
      double add = contribution(li, r);
      // fused.size() is the position a new slot is about to take; for a slot seen before, emplace
      // changes nothing and returns the old position.
      auto [it, fresh] = at.emplace(sources[li][r].slot, fused.size());
      if (fresh) fused.emplace_back(sources[li][r].slot, add);
      else fused[it->second].second += add;
    }
  std::stable_sort(fused.begin(), fused.end(), [](auto& a, auto& b) { return a.second > b.second; });
  // Cut only after the sort, since a point's total is not known until the last list has been read.
  if (fused.size() > limit) fused.resize(limit);
  Ranked out;
  for (auto& [slot, score] : fused) out.push_back(Hit{slot, static_cast<float>(score)});
  return out;
}

// With k = 2 and no weights, lists [A, B] and [B, C] give A 1/2, B 1/3 + 1/2 and C 1/3, so B leads
// although it tops just one list.
Ranked rrf(const std::vector<Ranked>& sources, const Json& spec, size_t limit) {
  double k = 2;
  std::vector<double> weights;
  if (spec.contains("rrf")) {
    const Json& r = spec["rrf"];
    if (!r.is_object()) format_error("rrf: expected an object");
    if (r.contains("k") && !r["k"].is_null()) {
      if (!is_unsigned_integer(r["k"])) format_error("rrf.k: expected an unsigned integer");
      k = r["k"].get<double>();
    }
    if (r.contains("weights") && !r["weights"].is_null()) {
      for (const auto& w : r["weights"]) {
        if (!w.is_number()) format_error("rrf.weights: expected numbers");
        weights.push_back(w.get<double>());
      }
      // An empty weights array fails here too, as there is at least one source. Further down,
      // empty `weights` therefore means that none were given.
      if (weights.size() != sources.size())
        throw ApiError(400, "Wrong input: Length of weights must match the number of prefetches in RRF");
    }
  }
  return fuse(sources, limit, [&](size_t list, size_t rank) {
    double w = weights.empty() ? 1.0 : weights[list];
    // A weight of zero or less adds nothing and avoids the division, but the points of that list
    // still take part with a sum of 0. A larger weight softens the rank: at rank 1 with k = 2,
    // weight 2 gives 1/(2/2 + 1) = 0.5 instead of 1/3.
    return w <= 0 ? 0.0 : 1.0 / ((double(rank) + 1.0) / w + k - 1.0);
  });
}

// Distribution-based score fusion: each list normalised by mean +- 3 sigma.
Ranked dbsf(const std::vector<Ranked>& sources, size_t limit) {
  // Scores 1, 2, 3 have mean 2 and deviation 1, so the bounds are -1 and 5, and the score 3
  // becomes (3 + 1) / 6, about 0.67.
  std::vector<std::pair<double, double>> bounds;  // per list: mean - 3 sd, mean + 3 sd
  for (const auto& list : sources) {
    double n = double(list.size()), mean = 0, var = 0;
    for (const auto& h : list) mean += h.score;
    if (n > 0) mean /= n;
    for (const auto& h : list) var += (h.score - mean) * (h.score - mean);
    // Sample variance divides by n - 1, so lists with fewer than two hits are given 0 instead.
    var = n > 1 ? var / (n - 1) : 0;
    double sd = std::sqrt(var);
    bounds.emplace_back(mean - 3 * sd, mean + 3 * sd);
  }
  return fuse(sources, limit, [&](size_t list, size_t rank) {
    auto [lo, hi] = bounds[list];
    // A list with one hit or with equal scores has no spread to divide by; its hits get the middle
    // value.
    if (sources[list].size() == 1 || hi == lo) return 0.5;
    return (sources[list][rank].score - lo) / (hi - lo);
  });
}

// A single object counts as a list of one. Null and an empty array both mean no prefetches, which
// makes the level a leaf in run_level.
std::vector<Json> prefetch_list(const Json& body) {
  std::vector<Json> out;
  auto it = body.find("prefetch");
  if (it == body.end() || it->is_null()) return out;
  if (it->is_array()) {
    for (const auto& p : *it) {
      if (!p.is_object()) format_error("prefetch: expected an object");
      out.push_back(p);
    }
  } else if (it->is_object()) {
    out.push_back(*it);
  } else {
    format_error("prefetch: expected an object or an array");
  }
  return out;
}

// The scope of `level`: the outer one with the level's own filter merged in.
Scope enter(Scope scope, const Json& level) {
  if (std::optional<Filter> own = parse_optional_filter(level, "filter")) {
    scope.filter = scope.filter ? merge_filters(*scope.filter, *own) : std::move(*own);
    // The shared mask belongs to the outer filter. If it were kept, scope_mask would prefer it and
    // the level's own filter would have no effect.
    scope.admitted.reset();
  }
  return scope;
}

// One level in its scope (see enter): its prefetches (if any), then its own
// query, best `limit`.
Ranked run_level(const Collection& c, const Json& level, Scope scope, size_t limit, std::optional<float> threshold) {
  const Json query = level.contains("query") ? level["query"] : Json();
  std::string using_name = using_of(level);
  SearchParams params = params_of(level);
  std::vector<Json> prefetches = prefetch_list(level);
  if (prefetches.empty()) {
    if (is_fusion(query)) throw ApiError(400, "Wrong input: Fusion queries need prefetches");
    // Without a query the points come in by_id order, each with score 1, until `limit` is reached.
    if (query.is_null()) {
      std::vector<uint8_t> mask = scope_mask(c, scope);
      Ranked out;
      for (const auto& [id, slot] : c.by_id()) {
        if (out.size() == limit) break;
        if (mask[slot]) out.push_back(Hit{slot, 1.0f});
      }
      return out;
    }
    return nearest(c, query, using_name, scope, limit, threshold, params);
  }
  // Computed once here, then inherited by each prefetch without a filter of its own and reused if
  // this level searches again below. With a single prefetch there are no siblings to share it.
  if (scope.filter && !scope.admitted && prefetches.size() > 1)
    scope.admitted = std::make_shared<const std::vector<uint8_t>>(c.mask(&*scope.filter));
  // Prefetches that repeat a sibling's filter (a dense and a sparse search
  // of the same candidates) share the points it admits.
  std::vector<std::string> own_filters;  // per prefetch, as text; empty for none
  std::unordered_map<std::string, int> uses;
  for (const auto& p : prefetches) {
    auto f = p.find("filter");
    // Filters are compared as text and keys keep their written order, so the same filter with its
    // keys swapped counts as different. That costs another mask but does not change the result.
    own_filters.push_back(f == p.end() || f->is_null() ? std::string() : f->dump());
    if (!own_filters.back().empty()) ++uses[own_filters.back()];
  }
  std::unordered_map<std::string, std::shared_ptr<const std::vector<uint8_t>>> admitted_by_filter;
  std::vector<Ranked> sources;
  for (size_t i = 0; i < prefetches.size(); ++i) {
    const Json& p = prefetches[i];
    size_t plimit = size_member(p, "limit", 10, 1);
    // Each prefetch gets its own copy of the scope, so one prefetch's filter cannot leak into the
    // next.
    Scope inner = enter(scope, p);
    // Prefetches without a filter were never counted, so they read 0 here and keep the mask
    // inherited from the level.
    if (uses[own_filters[i]] > 1) {
      auto& admitted = admitted_by_filter[own_filters[i]];
      // The mask comes from the merged filter. Siblings start from the same scope, so equal own
      // filters give equal merged ones and a single mask serves them all.
      if (!admitted) admitted = std::make_shared<const std::vector<uint8_t>>(c.mask(&*inner.filter));
      inner.admitted = admitted;
    }
    sources.push_back(run_level(c, p, std::move(inner), plimit, threshold_of(p)));
  }
  Ranked fused;
  if (is_fusion(query)) {
    if (query.contains("fusion")) {
      if (query["fusion"] == "rrf") fused = rrf(sources, query, limit);
      else if (query["fusion"] == "dbsf") fused = dbsf(sources, limit);
      else format_error("fusion: unknown variant, expected `rrf` or `dbsf`");
    } else {
      fused = rrf(sources, query, limit);
    }
    // Applied to the fused scores, not those of the prefetches. The list is already in descending
    // order, so this only drops its tail, and doing it after the cut to `limit` loses nothing.
    if (threshold) {
      Ranked kept;
      for (const auto& h : fused)
        if (h.score >= *threshold) kept.push_back(h);
      fused = std::move(kept);
    }
    return fused;
  }
  if (query.is_null()) format_error("query: a query is required with prefetch");
  // Marks the union of all prefetched slots. Their prefetch scores are dropped, and the level's
  // own query ranks the candidates afresh.
  std::vector<uint8_t> only(c.mask(nullptr).size(), 0);
  bool any = false;
  for (const auto& list : sources)
    for (const auto& h : list) only[h.slot] = any = true;
  // With no candidates the search is skipped and the query itself is not examined.
  if (!any) return {};
  scope.only = &only;
  return nearest(c, query, using_name, scope, limit, threshold, params);
}

// Refusing unknown names exposes a misspelt option such as "limt", which would otherwise quietly
// leave the default in force.
void check_query_fields(const Json& body) {
  static const char* const kFields[] = {"shard_key", "prefetch", "query", "using", "filter", "params",
                                        "score_threshold", "limit", "offset", "with_vector", "with_payload",
                                        "lookup_from"};
  for (auto it = body.begin(); it != body.end(); ++it) {
    bool known = false;
    for (const char* f : kFields) known = known || it.key() == f;
    if (!known) format_error("unknown field `" + it.key() + "`");
  }
}

}  // namespace

Json run_query(const Collection& c, const Json& body) {
  check_query_fields(body);
  size_t limit = size_member(body, "limit", 10, 1);
  size_t offset = size_member(body, "offset", 0, 0);
  PayloadSelector payload =
      PayloadSelector::from_json(body.contains("with_payload") ? &body["with_payload"] : nullptr, false);
  VectorSelector vectors = VectorSelector::from_json(body.contains("with_vector") ? &body["with_vector"] : nullptr);
  // The level must return the skipped hits as well: limit 10 with offset 20 asks for 30, and the
  // loop below emits hits 20 to 29. An offset past the end gives an empty list.
  Ranked hits = run_level(c, body, enter(Scope{}, body), limit + offset, threshold_of(body));
  Json points = Json::array();
  for (size_t i = offset; i < hits.size(); ++i)
    points.push_back(record_json(c, hits[i].slot, payload, vectors, &hits[i].score));
  return Json{{"points", std::move(points)}};
}

}  // namespace vectordb
