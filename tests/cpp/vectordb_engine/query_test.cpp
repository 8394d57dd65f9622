/*
 * Runs hybrid, sparse and dense searches against an engine and checks the ids, their order and the
 * scores against values worked out by hand from a few small points. Each test first stores its
 * points, then sends JSON query bodies and reads the "points" array of the reply, or just its ids
 * through query_ids. The tests on collection "c" use its dense vector "d" and sparse vector "s"
 * without creating them, so they rely on the fixture for that setup. Expected scores depend on the
 * whole content of the collection, because ranks and index statistics shift with each point added
 * or removed.
 */
#include <cmath>

#include "engine_fixture.hpp"

namespace vectordb {
namespace {

TEST_F(EngineTest, HybridQueryFusesByRrfWithZeroBasedRanksAndKTwo) {
  // Point 1 shares no sparse index with the query below, so it gets a rank from the dense branch
  // alone. Point 3 is last by dense score but first by sparse score, which makes the fused order
  // differ from the dense one.
  upsert(R"([{"id": 1, "vector": {"d": [1, 0, 0], "s": {"indices": [9], "values": [1]}}, "payload": {"repo": "r"}},
             {"id": 2, "vector": {"d": [0.9, 0.1, 0], "s": {"indices": [1], "values": [1]}}, "payload": {"repo": "r"}},
             {"id": 3, "vector": {"d": [0, 1, 0], "s": {"indices": [1, 2], "values": [1, 1]}}, "payload": {"repo": "r"}}])");
  Json reply = engine.query("c", J(R"({
      "prefetch": [{"query": [1, 0, 0], "using": "d", "limit": 3},
                   {"query": {"indices": [1, 2], "values": [1, 1]}, "using": "s", "limit": 3}],
      "query": {"fusion": "rrf"}, "limit": 2, "with_payload": true})"));
  // This refers into reply, so it must not be used once reply is assigned again further down.
  const Json& points = reply["points"];
  ASSERT_EQ(points.size(), 2u);
  // Dense ranks 1, 2, 3; sparse ranks 3, 2: 3 -> 1/2 + 1/4, 2 -> 1/3 + 1/3, 1 -> 1/2.
  EXPECT_EQ(points[0]["id"], 3);
  // With zero-based rank r a branch adds 1 / (r + 2). Point 3 has r = 2 in the dense branch and r
  // = 0 in the sparse one: 1/4 + 1/2 = 0.75.
  EXPECT_NEAR(points[0]["score"].get<double>(), 0.75, 1e-6);
  EXPECT_EQ(points[1]["id"], 2);
  EXPECT_NEAR(points[1]["score"].get<double>(), 2.0 / 3, 1e-6);
  EXPECT_EQ(points[0]["payload"], J(R"({"repo": "r"})"));
  EXPECT_FALSE(points[0].contains("vector"));

  // k and weights: 1 / ((r + 1) / w + k - 1).
  reply = engine.query("c", J(R"({
      "prefetch": [{"query": [1, 0, 0], "using": "d", "limit": 3},
                   {"query": {"indices": [1, 2], "values": [1, 1]}, "using": "s", "limit": 3}],
      "query": {"rrf": {"k": 60, "weights": [3.0, 1.0]}}, "limit": 1, "offset": 1})"));
  // Point 3 leads with 1/60 + 1/60 = 0.03333 and point 2 follows with about 0.03315, so offset 1
  // skips point 3 and leaves point 2.
  ASSERT_EQ(reply["points"].size(), 1u);
  EXPECT_EQ(reply["points"][0]["id"], 2);
  // Point 2 has r = 1 in both branches: (1 + 1) / 3 + 59 for the dense weight of 3, and (1 + 1) /
  // 1 + 59 for the sparse weight of 1.
  EXPECT_NEAR(reply["points"][0]["score"].get<double>(), 1 / (2 / 3.0 + 59) + 1 / (2 + 59.0), 1e-6);
  EXPECT_FALSE(reply["points"][0].contains("payload"));
}

TEST_F(EngineTest, SparseScoresUseIdfFromCurrentStatistics) {
  // Point 5 has a dense vector alone and must not count towards N.
  upsert(R"([{"id": 1, "vector": {"s": {"indices": [7, 1], "values": [2, 1]}}},
             {"id": 2, "vector": {"s": {"indices": [1], "values": [1]}}},
             {"id": 3, "vector": {"s": {"indices": [1], "values": [1]}}},
             {"id": 4, "vector": {"s": {"indices": [1, 3], "values": [1, 1]}}},
             {"id": 5, "vector": {"d": [1, 0, 0]}}])");
  // N = 4 points with the sparse vector, index 7 in one of them.
  Json reply = engine.query("c", J(R"({"query": {"indices": [7, 8], "values": [1.5, 1]}, "using": "s"})"));
  ASSERT_EQ(reply["points"].size(), 1u);  // only overlapping points score
  // The idf is ln((N - n + 0.5) / (n + 0.5) + 1), here with N = 4 and n = 1. It multiplies the
  // query value 1.5 and the stored value 2; index 8 occurs in no point and adds nothing.
  EXPECT_NEAR(reply["points"][0]["score"].get<double>(), 1.5 * std::log(3.5 / 1.5 + 1) * 2, 1e-5);
  // Neither deleted point holds index 7, so n stays 1 while N drops from 4 to 2.
  engine.delete_points("c", J(R"({"points": [2, 3]})"));
  reply = engine.query("c", J(R"({"query": {"indices": [7], "values": [1]}, "using": "s"})"));
  // (2 - 1 + 0.5) / (1 + 0.5) + 1 is 2, giving 2 ln 2, about 1.386. A stale N of 4 would give
  // about 2.41.
  EXPECT_NEAR(reply["points"][0]["score"].get<double>(), std::log(1.5 / 1.5 + 1) * 2, 1e-5);
}

// Slots of deleted points are reused and replaced points rewritten in
// place: each point's sparse entries stay its own, in search and in replies.
TEST_F(EngineTest, SparseRowsFollowTheirPointsThroughReuseAndReplacement) {
  Json points = Json::array();
  // Index i % 5 is shared by eight points, while 100 + i belongs to one point, so an entry that
  // ends up with the wrong point shows. Point 8, for instance, gets indices 3 and 108 with values
  // 9 and 0.5.
  for (int i = 0; i < 40; ++i)
    points.push_back(Json{{"id", i}, {"vector", {{"s", {{"indices", {i % 5, 100 + i}}, {"values", {1.0 + i, 0.5}}}}}}});
  engine.upsert("c", Json{{"points", points}});
  // The deletion has to come before the upsert, so that there are freed slots for the new points
  // 50 and 51 to take.
  engine.delete_points("c", J(R"({"points": [3, 17, 28]})"));
  // Point 5 already exists and grows from two sparse entries to three, so its replacement does not
  // fit the old row's length.
  engine.upsert("c", J(R"({"points": [{"id": 50, "vector": {"s": {"indices": [3, 7], "values": [9, 8]}}},
                                     {"id": 51, "vector": {"s": {"indices": [2], "values": [4]}}},
                                     {"id": 5, "vector": {"s": {"indices": [0, 105, 300], "values": [2, 3, 4]}}}]})"));
  // The checks below index the reply by position and so expect the order of the requested ids.
  // Points 4 and 39 were never touched and must keep their first values.
  Json got = engine.retrieve("c", J(R"({"ids": [50, 51, 5, 4, 39], "with_vector": true})"));
  EXPECT_EQ(got[0]["vector"]["s"], J(R"({"indices": [3, 7], "values": [9.0, 8.0]})"));
  EXPECT_EQ(got[1]["vector"]["s"], J(R"({"indices": [2], "values": [4.0]})"));
  EXPECT_EQ(got[2]["vector"]["s"], J(R"({"indices": [0, 105, 300], "values": [2.0, 3.0, 4.0]})"));
  EXPECT_EQ(got[3]["vector"]["s"], J(R"({"indices": [4, 104], "values": [5.0, 0.5]})"));
  EXPECT_EQ(got[4]["vector"]["s"], J(R"({"indices": [4, 139], "values": [40.0, 0.5]})"));
  // Index 3: the points 8, 13, 18, 23, 33, 38 (3 and 28 deleted) and 50,
  // which ties with 8 (both 9) and follows it by id.
  std::vector<Json> want = {38, 33, 23, 18, 13, 8, 50};
  // With a single query index the idf scales all scores alike, so the order follows the stored
  // values 39, 34, 24, 19, 14, 9, 9.
  EXPECT_EQ(query_ids(R"({"query": {"indices": [3], "values": [1]}, "using": "s", "limit": 10})"), want);
  EXPECT_EQ(query_ids(R"({"query": {"indices": [105, 300], "values": [1, 1]}, "using": "s"})"), std::vector<Json>{5});
}

TEST_F(EngineTest, DenseMetricsOrderAndThresholds) {
  engine.create_collection("m", J(R"({"vectors": {"dot": {"size": 2, "distance": "Dot"},
                                                  "l2": {"size": 2, "distance": "Euclid"},
                                                  "cos": {"size": 2, "distance": "Cosine"}}})"));
  // The lengths differ on purpose: by cosine point 1 matches [2, 0] exactly despite its length of
  // 10, while point 2 lies at 45 degrees to it.
  engine.upsert("m", J(R"({"points": [
      {"id": 1, "vector": {"dot": [1, 0], "l2": [1, 0], "cos": [10, 0]}},
      {"id": 2, "vector": {"dot": [3, 0], "l2": [3, 0], "cos": [1, 1]}},
      {"id": 3, "vector": {"dot": [2, 0], "l2": [2, 0]}}]})"));
  // The auto return type makes the lambda hand back its own Json, not a reference into the reply.
  auto run = [&](const char* body) { return engine.query("m", J(body))["points"]; };
  Json dot = run(R"({"query": [1, 0], "using": "dot"})");
  EXPECT_EQ(ids_of(dot), (std::vector<Json>{Json(2), Json(3), Json(1)}));
  EXPECT_NEAR(dot[0]["score"].get<double>(), 3, 1e-6);
  // For Euclid a smaller score is better, so the threshold is an upper bound and results ascend:
  // the distances are 0.1, 1.9 and 0.9, and point 2 drops out.
  Json l2 = run(R"({"query": [1.1, 0], "using": "l2", "score_threshold": 1.0})");
  EXPECT_EQ(ids_of(l2), (std::vector<Json>{Json(1), Json(3)}));
  // The score is the plain distance 2 - 1.1 = 0.9, not its square 0.81.
  EXPECT_NEAR(l2[1]["score"].get<double>(), 0.9, 1e-6);
  Json cos = run(R"({"query": [2, 0], "using": "cos", "with_vector": ["cos"]})");
  EXPECT_EQ(ids_of(cos), (std::vector<Json>{Json(1), Json(2)}));  // point 3 has no cos vector
  EXPECT_NEAR(cos[1]["score"].get<double>(), std::sqrt(0.5), 1e-6);
  EXPECT_NEAR(cos[0]["vector"]["cos"][0].get<double>(), 1.0, 1e-6);  // stored normalised
  // For Dot the threshold is a lower bound and inclusive: point 3 scores exactly 2 and stays.
  EXPECT_EQ(ids_of(run(R"({"query": [1, 0], "using": "dot", "score_threshold": 2})")), (std::vector<Json>{Json(2), Json(3)}));
  // A bare number as query names a stored point, whose own vector is searched with and which is
  // left out of the result. Point 3's [2, 0] gives 6 for point 2 and 2 for point 1.
  EXPECT_EQ(ids_of(run(R"({"query": 3, "using": "dot"})")), (std::vector<Json>{Json(2), Json(1)}));
}

TEST_F(EngineTest, FiltersReachEveryPrefetchAndRescoringStaysWithinCandidates) {
  // Point 1 matches [1, 0, 0] best by dense score but has the lowest sparse value. The sparse
  // prefetch with limit 2 therefore finds 3 and 2, and the dense re-scoring must not bring point 1
  // back.
  upsert(R"([{"id": 1, "vector": {"d": [1, 0, 0], "s": {"indices": [1], "values": [1]}}, "payload": {"repo": "a"}},
             {"id": 2, "vector": {"d": [1, 0.1, 0], "s": {"indices": [1], "values": [2]}}, "payload": {"repo": "b"}},
             {"id": 3, "vector": {"d": [0, 1, 0], "s": {"indices": [1], "values": [3]}}, "payload": {"repo": "a"}},
             {"id": 4, "vector": {"d": [0, 0, 1]}, "payload": {"repo": "a"}}])");
  EXPECT_EQ(query_ids(R"({"prefetch": [{"query": [1, 0, 0], "using": "d", "limit": 10},
                                      {"query": {"indices": [1], "values": [1]}, "using": "s", "limit": 10}],
                         "query": {"fusion": "rrf"}, "filter": {"must": [{"key": "repo", "match": {"value": "a"}}]}})"),
            (std::vector<Json>{Json(1), Json(3), Json(4)}));
  // Prefetches carrying the same filter keep to it as under an outer one;
  // siblings with other filters keep to their own.
  EXPECT_EQ(query_ids(R"({"prefetch": [{"query": [1, 0, 0], "using": "d", "limit": 10,
                                       "filter": {"must": [{"key": "repo", "match": {"value": "a"}}]}},
                                      {"query": {"indices": [1], "values": [1]}, "using": "s", "limit": 10,
                                       "filter": {"must": [{"key": "repo", "match": {"value": "a"}}]}}],
                         "query": {"fusion": "rrf"}})"),
            (std::vector<Json>{Json(1), Json(3), Json(4)}));
  // Point 2 comes first in both "b" branches: 1/2 + 1/2 = 1. The "a" branch gives 1/2 to point 3
  // and 1/3 to point 1. Point 4 is the best match for [0, 0, 1] and would appear if the third
  // branch lost its filter.
  EXPECT_EQ(query_ids(R"({"prefetch": [{"query": [1, 0, 0], "using": "d", "limit": 10,
                                       "filter": {"must": [{"key": "repo", "match": {"value": "b"}}]}},
                                      {"query": {"indices": [1], "values": [1]}, "using": "s", "limit": 10,
                                       "filter": {"must": [{"key": "repo", "match": {"value": "a"}}]}},
                                      {"query": [0, 0, 1], "using": "d", "limit": 1,
                                       "filter": {"must": [{"key": "repo", "match": {"value": "b"}}]}}],
                         "query": {"fusion": "rrf"}})"),
            (std::vector<Json>{Json(2), Json(3), Json(1)}));
  // Re-scoring by a dense query only ranks what the prefetch found.
  EXPECT_EQ(query_ids(R"({"prefetch": {"query": {"indices": [1], "values": [1]}, "using": "s", "limit": 2},
                         "query": [1, 0, 0], "using": "d"})"),
            (std::vector<Json>{Json(2), Json(3)}));
  // Nested prefetches run bottom-up; an inner filter narrows only its branch.
  EXPECT_EQ(query_ids(R"({"prefetch": {"prefetch": [{"query": [1, 0, 0], "using": "d", "limit": 1,
                                                     "filter": {"must_not": [{"key": "repo", "match": {"value": "a"}}]}}],
                                      "query": {"fusion": "rrf"}, "limit": 5},
                         "query": {"fusion": "rrf"}})"),
            (std::vector<Json>{Json(2)}));
  // Without a query, points come in id order.
  EXPECT_EQ(query_ids(R"({"limit": 2, "offset": 1})"), (std::vector<Json>{Json(2), Json(3)}));
  Json selected = engine.query("c", J(R"({"query": [0, 0, 1], "using": "d", "limit": 1,
                                          "with_payload": {"exclude": ["repo"]}, "with_vector": true})"))["points"][0];
  // Excluding the sole key leaves an empty object; the payload field itself stays in the reply.
  EXPECT_EQ(selected["payload"], Json::object());
  EXPECT_EQ(selected["vector"]["d"], J("[0.0, 0.0, 1.0]"));
}

}  // namespace
}  // namespace vectordb
