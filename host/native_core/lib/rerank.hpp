// Lexical reranking: BM25 of each document against the query, with the
// candidate documents as the corpus.
#pragma once

#include "lib/util.hpp"

namespace kcore {

// {"query", "documents", "model"} -> {"scores": [{"index", "score"}, ...]},
// best first, every document once; equal scores keep document order.
Json rerank_scores(const Json& request);

}  // namespace kcore
