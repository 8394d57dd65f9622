#include <algorithm>
#include <map>
#include <random>
#include <string>

#include "engine_fixture.hpp"

namespace vectordb {
namespace {

// Two collections with the same points: "graph" indexes from the first
// kilobyte of vectors, "exact" never (m = 0). With ef above the collection
// size the graph finds the true neighbours, so both answer alike; filters
// that leave few points fall back to the exact scan.
class HnswTest : public EngineTest, public ::testing::WithParamInterface<const char*> {
 protected:
  void SetUp() override {
    std::string distance = GetParam();
    Json dense = Json{{"v", Json{{"size", 8}, {"distance", distance}}}};
    engine.create_collection("graph", Json{{"vectors", dense}, {"hnsw_config", J(R"({"full_scan_threshold": 1})")}});
    engine.create_collection("exact", Json{{"vectors", dense}, {"hnsw_config", J(R"({"m": 0})")}});
    std::mt19937 rng(7);
    std::uniform_real_distribution<float> u(-1, 1);
    for (int batch = 0; batch < 3; ++batch) {
      Json points = Json::array();
      for (int i = 0; i < 40; ++i) {
        std::vector<float> v(8);
        for (float& x : v) x = u(rng);
        points.push_back(Json{{"id", batch * 40 + i}, {"vector", Json{{"v", v}}}, {"payload", Json{{"k", i % 4}}}});
      }
      for (const char* c : {"graph", "exact"}) engine.upsert(c, Json{{"points", points}});
    }
    for (const char* c : {"graph", "exact"}) {
      engine.delete_points(c, J(R"({"points": [3, 50, 77]})"));
      engine.upsert(c, J(R"({"points": [{"id": 50, "vector": {"v": [1, 1, 1, 1, 1, 1, 1, 1]}, "payload": {"k": 9}}]})"));
    }
  }

  void compare_with_exact();
};

TEST_P(HnswTest, GraphSearchAgreesWithTheExactScan) {
  // Rows still staged are scored exactly as well: compare before the
  // indexer caught up (whatever it reached) and after.
  for (int pass = 0; pass < 2; ++pass) {
    if (pass == 1) engine.wait_indexed();
    compare_with_exact();
  }
}

void HnswTest::compare_with_exact() {
  std::mt19937 rng(11);
  std::uniform_real_distribution<float> u(-1, 1);
  const char* filters[] = {"null", R"({"must": [{"key": "k", "match": {"value": 1}}]})",
                           R"({"must_not": [{"key": "k", "match": {"value": 0}}]})",
                           R"({"must": [{"has_id": [1, 2, 50]}]})"};
  for (int round = 0; round < 20; ++round) {
    std::vector<float> q(8);
    for (float& x : q) x = u(rng);
    Json body = Json{{"query", q}, {"using", "v"}, {"limit", 5}, {"filter", J(filters[round % 4])}};
    Json graph = engine.query("graph", body), exact = engine.query("exact", body);
    EXPECT_EQ(ids_of(graph["points"]), ids_of(exact["points"])) << body.dump();
    for (size_t i = 0; i < graph["points"].size(); ++i)
      EXPECT_FLOAT_EQ(graph["points"][i]["score"].get<float>(), exact["points"][i]["score"].get<float>());
  }
  // Deleted points never come back; a replaced point is found at its new place.
  Json near_ones = engine.query("graph", J(R"({"query": [1, 1, 1, 1, 1, 1, 1, 1], "using": "v", "limit": 1})"));
  EXPECT_EQ(near_ones["points"][0]["id"], 50);
  Json all = engine.query("graph", J(R"({"query": [0, 0, 0, 0, 0, 0, 0, 1], "using": "v", "limit": 200})"));
  EXPECT_EQ(all["points"].size(), 118u);
}

INSTANTIATE_TEST_SUITE_P(Distances, HnswTest, ::testing::Values("Cosine", "Dot", "Euclid"));

// A sparse graph (m = 6, ef_construct = 8) misses true neighbours at the
// default beam; "exact" and a beam as wide as the collection find them all.
TEST_F(EngineTest, ExactAndBeamWidthParamsAreHonoured) {
  Json dense = Json{{"size", 16}, {"distance", "Euclid"}};
  engine.create_collection("poor", Json{{"vectors", dense}, {"hnsw_config", J(R"({"m": 6, "ef_construct": 8,
                                                                               "full_scan_threshold": 1})")}});
  engine.create_collection("exact", Json{{"vectors", dense}, {"hnsw_config", J(R"({"m": 0})")}});
  std::mt19937 rng(3);
  std::normal_distribution<float> g;
  auto random_vector = [&] {
    std::vector<float> v(16);
    for (float& x : v) x = g(rng);
    return v;
  };
  Json points = Json::array();
  for (int i = 0; i < 3000; ++i) points.push_back(Json{{"id", i}, {"vector", random_vector()}});
  for (const char* c : {"poor", "exact"}) engine.upsert(c, Json{{"points", points}});
  engine.wait_indexed();
  // Queries answered differently from the exact scan, per params.
  std::map<std::string, int> misses;
  const char* settings[] = {"{}", R"({"hnsw_ef": 1})", R"({"hnsw_ef": 3000})", R"({"exact": true})"};
  for (int round = 0; round < 40; ++round) {
    Json body = Json{{"query", random_vector()}, {"limit", 10}};
    auto truth = ids_of(engine.query("exact", body)["points"]);
    for (const char* params : settings) {
      body["params"] = J(params);
      misses[params] += ids_of(engine.query("poor", body)["points"]) != truth;
    }
  }
  EXPECT_GT(misses["{}"], 0) << "the graph is too good to show anything";
  EXPECT_GT(misses[settings[1]], misses["{}"]);
  EXPECT_LT(misses[settings[2]], misses["{}"]);
  EXPECT_EQ(misses[settings[3]], 0);
  EXPECT_EQ(status_of([&] { engine.query("poor", J(R"({"query": [1], "params": {"hnsw_ef": -1}})")); }), 400);
  EXPECT_EQ(status_of([&] { engine.query("poor", J(R"({"query": [1], "params": {"exact": 1}})")); }), 400);
}

// A scan large enough to be split over threads ranks as one pass would:
// the best of each part, merged, with ties broken by id across parts.
TEST_F(EngineTest, ASplitExactScanRanksAsOnePassWould) {
  constexpr int kDim = 256, kPoints = 24000;  // 24 MB of rows: several parts
  engine.create_collection("big", J(R"({"vectors": {"size": 256, "distance": "Dot"}, "hnsw_config": {"m": 0}})"));
  std::mt19937 rng(5);
  std::uniform_int_distribution<int> level(0, 3);  // few distinct rows: many ties
  std::vector<std::vector<float>> rows(kPoints, std::vector<float>(kDim));
  for (int batch = 0; batch < kPoints; batch += 2000) {
    Json points = Json::array();
    for (int i = batch; i < batch + 2000; ++i) {
      for (float& x : rows[i]) x = float(level(rng));
      points.push_back(Json{{"id", i}, {"vector", rows[i]}, {"payload", Json{{"odd", i % 2}}}});
    }
    engine.upsert("big", Json{{"points", points}});
  }
  for (int round = 0; round < 4; ++round) {
    std::vector<float> q(kDim);
    for (float& x : q) x = float(level(rng)) - 1.5f;
    std::vector<std::pair<float, int>> truth;
    for (int i = round % 2; i < kPoints; i += 2) {
      float dot = 0;
      for (int d = 0; d < kDim; ++d) dot += q[d] * rows[i][d];
      truth.push_back({-dot, i});
    }
    std::sort(truth.begin(), truth.end());
    Json body = Json{{"query", q}, {"limit", 25}, {"filter", Json{{"must", {{{"key", "odd"}, {"match", {{"value", round % 2}}}}}}}}};
    Json found = engine.query("big", body)["points"];
    ASSERT_EQ(found.size(), 25u);
    for (size_t k = 0; k < 25; ++k) EXPECT_EQ(found[k]["id"], truth[k].second) << "rank " << k;
  }
}

// A threshold too large to count in bytes is never reached: the collection
// is scanned exactly and builds no graph.
TEST_F(EngineTest, HugeFullScanThresholdsBuildNoGraph) {
  for (const char* threshold : {"18014398509481984", "9223372036854775808", "18446744073709551615"}) {
    std::string name = std::string("t") + threshold;
    engine.create_collection(name, J((R"({"vectors": {"size": 4, "distance": "Dot"},
                                          "hnsw_config": {"full_scan_threshold": )" + std::string(threshold) + "}}")
                                         .c_str()));
    Json points = Json::array();
    for (int i = 0; i < 100; ++i) points.push_back(Json{{"id", i}, {"vector", {1, i, 0.5, 0.25}}});
    engine.upsert(name, Json{{"points", points}});
    engine.wait_indexed();
    EXPECT_EQ(engine.collection_info(name)["indexed_vectors_count"], 0) << threshold;
  }
}

}  // namespace
}  // namespace vectordb
