// The Query API over one collection: dense, sparse and point-id queries,
// prefetch trees (nested prefetches run first, each level's filter ANDed
// into the levels below), RRF and DBSF fusion, re-scoring of prefetched
// candidates by a vector query, limit/offset/score_threshold and the
// payload/vector selection of the reply.
//
// RRF: score(d) = sum over lists containing d of 1 / ((r_d + 1) / w + k - 1)
// with 0-based ranks r_d, k = 2 unless given and weights w = 1 unless given.
// Fused lists keep, among equal scores, the order in which points first
// appeared across the lists (in prefetch order).
#pragma once

#include "collection.hpp"

namespace vectordb {

// The "result" of POST /collections/{c}/points/query: {"points": [...]}.
Json run_query(const Collection& c, const Json& body);

}  // namespace vectordb
