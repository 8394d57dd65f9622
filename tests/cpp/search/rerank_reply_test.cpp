/*
 * Checks both ends of a rerank exchange: the JSON text written for a query with its documents, and
 * the reading of the reply into an ordered list of picks. A reply is read against the number of
 * candidates, and the result holds either picks or a problem with the position of the entry that
 * caused it. The expected behaviour follows Python's json module in spacing, escapes, repeated
 * keys and non-finite numbers.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include <string>
#include <utility>
#include <vector>

#include "kestrune/search/rerank_reply.hpp"

namespace s = kestrune::search;
using P = s::RerankReply::Problem;
using s::Json;

namespace {

// Turns the picks into plain pairs so that order, length and values are compared in one step.
// Scores stay Json because a reply may give a number or a text such as "high".
std::vector<std::pair<std::size_t, Json>> picks(const s::RerankReply& r) {
  std::vector<std::pair<std::size_t, Json>> out;
  for (const auto& p : r.picks) out.emplace_back(p.index, p.score);
  return out;
}

}  // namespace

TEST(RerankRequest, WritesKeysInOrderAsJsonDumps) {
  Json docs = Json::array({"def f(): pass", "", "caf\u00e9"});
  EXPECT_EQ(s::rerank_request_text("parse \"x\"", docs, "lexical"),
            R"({"query": "parse \"x\"", "documents": ["def f(): pass", "", "caf\u00e9"], "model": "lexical"})");
  EXPECT_EQ(s::rerank_request_text("q", Json::array(), nullptr),
            R"({"query": "q", "documents": [], "model": null})");
}

TEST(RerankReply, KeepsTheReplyOrderNotTheScores) {
  // The score 7 comes last although it is the highest, so nothing is sorted. The unknown keys
  // "model" and "x" and the swapped key order are accepted.
  auto r = s::read_rerank_reply(
      R"({"model":"m","scores":[{"index":2,"score":0.9},{"index":0,"score":0.5},{"score":7,"index":1,"x":1}]})", 3);
  ASSERT_EQ(r.problem, P::kNone);
  EXPECT_EQ(picks(r), (std::vector<std::pair<std::size_t, Json>>{{2, 0.9}, {0, 0.5}, {1, 7}}));
}

TEST(RerankReply, RepeatsAndFewerItemsThanCandidates) {
  // Two entries for four candidates both name index 1, and both are kept: repeats are not merged,
  // gaps are not filled and the score's type is not checked.
  auto r = s::read_rerank_reply(R"({"scores":[{"index":1,"score":1},{"index":1,"score":"high"}]})", 4);
  ASSERT_EQ(r.problem, P::kNone);
  EXPECT_EQ(picks(r), (std::vector<std::pair<std::size_t, Json>>{{1, 1}, {1, "high"}}));
  EXPECT_TRUE(s::read_rerank_reply(R"({"scores":[]})", 4).picks.empty());
}

TEST(RerankReply, RefusesFaultsWithTheFirstOne) {
  struct Case {
    const char* text;
    std::size_t candidates;
    P problem;
    std::size_t item;
  };
  // With 2 candidates the valid indexes are 0 and 1. The last column is the position of the faulty
  // entry, or 0 when the whole reply is at fault. 18446744073709551615 is 2^64 - 1, which would
  // become -1 if it were narrowed to a signed 64-bit integer.
  const Case cases[] = {
      {"not json", 2, P::kNotJson, 0},
      {R"({"scores":[{"index":0,"score":1}])", 2, P::kNotJson, 0},
      {R"([{"index":0,"score":1}])", 2, P::kNotObject, 0},
      {R"({"score":[]})", 2, P::kNoScores, 0},
      {R"({"scores":{"index":0}})", 2, P::kScoresNotList, 0},
      {R"({"scores":[{"index":0,"score":1},[0,1]]})", 2, P::kItemNotObject, 1},
      {R"({"scores":[{"score":1}]})", 2, P::kNoIndex, 0},
      {R"({"scores":[{"index":0}]})", 2, P::kNoScore, 0},
      // An index is a position among the candidates: never from the end,
      // never a float, a boolean, a text or null, never past the last one.
      {R"({"scores":[{"index":0,"score":1},{"index":2,"score":1}]})", 2, P::kBadIndex, 1},
      {R"({"scores":[{"index":-1,"score":1}]})", 2, P::kBadIndex, 0},
      {R"({"scores":[{"index":1.0,"score":1}]})", 2, P::kBadIndex, 0},
      {R"({"scores":[{"index":true,"score":1}]})", 2, P::kBadIndex, 0},
      {R"({"scores":[{"index":"0","score":1}]})", 2, P::kBadIndex, 0},
      {R"({"scores":[{"index":null,"score":1}]})", 2, P::kBadIndex, 0},
      {R"({"scores":[{"index":18446744073709551615,"score":1}]})", 2, P::kBadIndex, 0},
      {R"({"scores":[{"index":0,"score":1}]})", 0, P::kBadIndex, 0},
      // The index is judged before the score is looked for.
      {R"({"scores":[{"index":5}]})", 2, P::kBadIndex, 0},
  };
  for (const auto& c : cases) {
    auto r = s::read_rerank_reply(c.text, c.candidates);
    EXPECT_EQ(r.problem, c.problem) << c.text;
    EXPECT_EQ(r.item, c.item) << c.text;
    // A fault in entry 1 must also discard the valid pick already read from entry 0.
    EXPECT_TRUE(r.picks.empty()) << c.text;
  }
  // The refused index is handed back as it was read, sign included.
  EXPECT_EQ(s::read_rerank_reply(R"({"scores":[{"index":-3,"score":1}]})", 2).bad_index, Json(-3));
  EXPECT_FALSE(s::read_rerank_reply("{", 1).detail.empty());
}

TEST(RerankReply, LastDuplicateKeyWinsAsInJsonLoads) {
  // With one candidate, the first index 5 would be out of range; success shows that the later 0
  // replaced it before the check.
  auto r = s::read_rerank_reply(R"({"scores":[{"index":5,"index":0,"score":1,"score":2}]})", 1);
  ASSERT_EQ(r.problem, P::kNone);
  EXPECT_EQ(picks(r), (std::vector<std::pair<std::size_t, Json>>{{0, 2}}));
}

TEST(RerankReply, ReadsNonFiniteScoresAsJsonLoadsAndKeepsTheirPlaces) {
  // NaN and the infinities are no standard JSON, but Python reads them. 1e999 is beyond the range
  // of a double and becomes infinity.
  auto r = s::read_rerank_reply(
      R"({"scores":[{"index":1,"score":NaN},{"index":0,"score":-Infinity},{"index":1,"score":Infinity},)"
      R"({"index":0,"score":1e999}]})", 2);
  ASSERT_EQ(r.problem, P::kNone);
  // Stops the test here on a wrong size, because the lines below index four picks.
  ASSERT_EQ(r.picks.size(), 4u);
  EXPECT_EQ(r.picks[0].index, 1u);
  // NaN is unequal to itself, so an equality check could not succeed.
  EXPECT_TRUE(std::isnan(r.picks[0].score.get<double>()));
  EXPECT_EQ(r.picks[1].score.get<double>(), -std::numeric_limits<double>::infinity());
  EXPECT_EQ(r.picks[2].score.get<double>(), std::numeric_limits<double>::infinity());
  EXPECT_EQ(r.picks[3].score.get<double>(), std::numeric_limits<double>::infinity());
  // Still no index that is no integer, and still no other malformed text.
  EXPECT_EQ(s::read_rerank_reply(R"({"scores":[{"index":NaN,"score":1}]})", 2).problem, P::kBadIndex);
  // The spelling is case-sensitive: "nan" makes the whole text invalid, whereas NaN as an index is
  // read first and then refused.
  EXPECT_EQ(s::read_rerank_reply(R"({"scores":[{"index":0,"score":nan}]})", 2).problem, P::kNotJson);
}
