// The native reranker's exchange, free of Python.
//
// RerankRequest: {"query", "documents", "model"} in that order, written as
// json.dumps writes it. RerankResponse: {"scores": [{"index", "score"}, ...]}
// in the reranker's order, best first; other keys are ignored. The reply is
// read as json.loads reads it (NaN, Infinity and -Infinity are numbers), and
// its order is the output's whatever the scores: nothing is sorted, so a NaN
// score keeps its place. The reply is
// read whole before any hit is built, so a fault anywhere in it yields no
// partial result.
#pragma once

#include "kestrune/core/api.hpp"

#include <nlohmann/json.hpp>

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace kestrune::search {

using Json = nlohmann::ordered_json;

KESTRUNE_API std::string rerank_request_text(const Json& query, Json documents, const Json& model);

// One output hit: a copy of candidate `index` that carries `score` as its
// "rerank_score". Picks keep the reply's order; an index may repeat.
struct RerankPick {
  std::size_t index;
  Json score;
};

struct RerankReply {
  enum class Problem {
    kNone,
    kNotJson,        // the text is not JSON (`detail` holds the parser's message)
    kNotObject,      // the reply is not an object
    kNoScores,       // no "scores"
    kScoresNotList,  // "scores" is not a list
    kItemNotObject,  // item `item` is not an object
    kNoIndex,        // item `item` has no "index"
    kBadIndex,       // its "index" (`bad_index`) is not a position among the
                     // candidates: not an integer, negative, or too large
    kNoScore,        // item `item` has no "score"
  };

  std::vector<RerankPick> picks;  // complete only when problem is kNone
  Problem problem = Problem::kNone;
  std::size_t item = 0;
  Json bad_index;
  std::string detail;
};

// Reads a RerankResponse for `candidates` candidates. Checks each item in
// order: "index" present, then a valid position, then "score" present; the
// first fault ends the reading.
KESTRUNE_API RerankReply read_rerank_reply(std::string_view text, std::size_t candidates);

}  // namespace kestrune::search
