/*
 * Writes the reranker's request as JSON text and turns its reply into picks the caller can use to
 * index its candidates. Reading checks the document as a whole, then item by item, and the first
 * failed check leaves through fault with a problem code for the caller to raise. Only a reply that
 * passes every check keeps its picks.
 */
#include "kestrune/search/rerank_reply.hpp"

#include "kestrune/core/json/ordered_parse.hpp"
#include "kestrune/core/py/json.hpp"

namespace kestrune::search {
namespace {

using Problem = RerankReply::Problem;

// A position among `candidates`: only a non-negative JSON integer below the
// count qualifies (never a float, a boolean or a count from the end).
bool valid_position(const Json& index, std::size_t candidates) {
  if (index.is_number_unsigned()) return index.get<std::uint64_t>() < candidates;
  // Signed values arrive here. The sign is tested before the cast, since -1 as unsigned would be a
  // huge number.
  if (index.is_number_integer()) {
    auto v = index.get<std::int64_t>();
    return v >= 0 && static_cast<std::uint64_t>(v) < candidates;
  }
  return false;
}

// Drops the picks gathered so far but keeps detail and bad_index, which the error message needs.
RerankReply fault(RerankReply reply, Problem problem, std::size_t item = 0) {
  reply.problem = problem;
  reply.item = item;
  reply.picks.clear();
  return reply;
}

}  // namespace

std::string rerank_request_text(const Json& query, Json documents, const Json& model) {
  Json request = Json::object();
  request["query"] = query;
  request["documents"] = std::move(documents);
  request["model"] = model;
  return py::dumps_python(request);
}

RerankReply read_rerank_reply(std::string_view text, std::size_t candidates) {
  RerankReply reply;
  Json doc;
  // Read as the host's json.loads reads it: NaN and +-Infinity are numbers.
  if (!json::parse_ordered(text, doc, &reply.detail, json::kMaxDepth, true))
    return fault(std::move(reply), Problem::kNotJson);
  if (!doc.is_object()) return fault(std::move(reply), Problem::kNotObject);
  auto scores = doc.find("scores");
  if (scores == doc.end()) return fault(std::move(reply), Problem::kNoScores);
  if (!scores->is_array()) return fault(std::move(reply), Problem::kScoresNotList);
  reply.picks.reserve(scores->size());
  std::size_t n = 0;
  for (Json& item : *scores) {
    if (!item.is_object()) return fault(std::move(reply), Problem::kItemNotObject, n);
    auto index = item.find("index");
    if (index == item.end()) return fault(std::move(reply), Problem::kNoIndex, n);
    if (!valid_position(*index, candidates)) {
      // Copied before the reply is moved into fault, so the offending value travels with it.
      reply.bad_index = *index;
      return fault(std::move(reply), Problem::kBadIndex, n);
    }
    auto score = item.find("score");
    if (score == item.end()) return fault(std::move(reply), Problem::kNoScore, n);
    // The index was checked above, so the conversion is exact. An empty "scores" list never gets
    // here and yields no picks without a problem.
    reply.picks.push_back({index->get<std::size_t>(), std::move(*score)});
    ++n;
  }
  return reply;
}

}  // namespace kestrune::search
