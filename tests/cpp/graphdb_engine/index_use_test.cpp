// Equality filters on indexed attributes read candidates from the index
// instead of scanning the collection (checked through the query stats).
#include <gtest/gtest.h>

#include <thread>

#include "database.hpp"

namespace graphdb {
namespace {

class IndexUseTest : public ::testing::Test {
 protected:
  static constexpr int kDocs = 100000;

  static void SetUpTestSuite() {
    engine = new Engine();
    engine->create_database("kg");
    engine->create_collection("kg", "code_entities", CollectionType::kDocument);
    engine->create_collection("kg", "relationships", CollectionType::kEdge);
    IndexSpec spec;
    spec.type = "hash";
    spec.fields = {"file"};
    engine->ensure_index("kg", "code_entities", spec);
    spec.fields = {"repo", "name"};
    engine->ensure_index("kg", "code_entities", spec);
    Json batch = Json::array();
    for (int i = 0; i < kDocs; ++i) {
      batch.push_back(Json{{"_key", "e" + std::to_string(i)}, {"file", "f" + std::to_string(i / 10) + ".py"},
                           {"repo", "r" + std::to_string(i % 7)}, {"name", "n" + std::to_string(i % 1000)},
                           {"start_line", i % 10}});
      if (batch.size() == 1000) {
        engine->query("kg", "FOR d IN @docs UPSERT {_key: d._key} INSERT d UPDATE d IN code_entities",
                      Json{{"docs", batch}});
        batch = Json::array();
      }
    }
    for (int i = 0; i < 1000; ++i)
      engine->insert("kg", "relationships", Json{{"_from", "code_entities/e" + std::to_string(i)},
                                                 {"_to", "code_entities/e" + std::to_string(i + 1)}});
  }
  static void TearDownTestSuite() { delete engine; }

  static Json stats(const std::string& text, const Json& binds, Json* result = nullptr) {
    QueryResult r = engine->query("kg", text, binds);
    if (result) *result = r.result;
    return r.extra["stats"];
  }

  static Engine* engine;
};

Engine* IndexUseTest::engine = nullptr;

TEST_F(IndexUseTest, EqualityFiltersUseIndexes) {
  ASSERT_EQ(engine->count("kg", "code_entities"), static_cast<uint64_t>(kDocs));
  struct Case {
    const char* query;
    Json binds;
    size_t rows;
    uint64_t max_scanned;
  };
  std::vector<Case> cases = {
      {"FOR e IN code_entities FILTER e.file == @file SORT e.start_line RETURN e", Json{{"file", "f42.py"}}, 10, 10},
      {"FOR e IN code_entities FILTER e.file == @file FILTER @repo == null OR e.repo == @repo RETURN e._key",
       Json{{"file", "f42.py"}, {"repo", nullptr}}, 10, 10},
      {"FOR e IN code_entities FILTER @repo == null OR e.repo == @repo FILTER e.name == @name RETURN e._key",
       Json{{"repo", "r3"}, {"name", "n5"}}, 14, 20},
      {"FOR e IN code_entities FILTER e._key IN @keys RETURN e._key", Json{{"keys", {"e1", "e2", "missing"}}}, 2, 2},
      {"FOR e IN code_entities FILTER e.file == @a OR e._key == @k RETURN 1", Json{{"a", "f1.py"}, {"k", "e99999"}}, 11, 11},
      {"FOR r IN relationships FILTER r._from == @id OR r._to == @id RETURN r._key", Json{{"id", "code_entities/e5"}}, 2, 2},
      // A key prefix reads its run of the primary index: e9999, e99990 .. e99999.
      {"FOR e IN code_entities FILTER STARTS_WITH(e._key, @p) RETURN e._key", Json{{"p", "e9999"}}, 11, 11},
      {"FOR e IN code_entities FILTER STARTS_WITH(e._key, @p) FILTER e.repo == 'r0' RETURN e._key",
       Json{{"p", "e1234"}}, 2, 11},
      {"FOR e IN code_entities FILTER STARTS_WITH(e._key, @p) RETURN e._key", Json{{"p", "x"}}, 0, 0},
  };
  for (const auto& c : cases) {
    Json result;
    Json s = stats(c.query, c.binds, &result);
    EXPECT_EQ(result.size(), c.rows) << c.query;
    EXPECT_EQ(s["scannedFull"], 0) << c.query;
    EXPECT_LE(s["scannedIndex"].get<uint64_t>(), c.max_scanned) << c.query;
  }
  // A filter on an unindexed attribute scans everything.
  EXPECT_EQ(stats("FOR e IN code_entities FILTER e.start_line == 99 RETURN 1", Json::object())["scannedFull"], kDocs);
  // A subquery per outer row uses the edge index.
  Json s = stats("FOR e IN code_entities FILTER e.file == 'f0.py' "
                 "LET out = LENGTH(FOR r IN relationships FILTER r._from == e._id RETURN 1) RETURN out",
                 Json::object());
  EXPECT_EQ(s["scannedFull"], 0);
}

// A LIMIT right after an indexed (or scanned) loop stops reading there; the
// rows are those the whole read would have given first (in _key order).
TEST_F(IndexUseTest, LimitsStopTheReadOfTheLoopBeforeThem) {
  struct Case {
    const char* query;
    Json binds;
    Json result;
    uint64_t scanned_index, scanned_full;
  };
  // repo r3 holds e3, e10, e17, ... (every 7th); in _key order e10 comes first.
  std::vector<Case> cases = {
      {"FOR e IN code_entities FILTER e.repo == @r LIMIT 1 RETURN e._key", Json{{"r", "r3"}},
       Json::array({"e10"}), 1, 0},
      {"FOR e IN code_entities FILTER e.repo == @r LIMIT 2, 2 RETURN e._key", Json{{"r", "r3"}},
       Json::array({"e10013", "e10020"}), 4, 0},
      // A FILTER the index does not serve skips candidates: the read goes on until two pass.
      {"FOR e IN code_entities FILTER e.repo == @r FILTER e.start_line == 9 LIMIT 2 RETURN e._key",
       Json{{"r", "r3"}}, Json::array({"e10069", "e10139"}), 24, 0},
      {"FOR e IN code_entities FILTER e.file == @f LIMIT 100 RETURN e._key", Json{{"f", "f42.py"}},
       Json::array({"e420", "e421", "e422", "e423", "e424", "e425", "e426", "e427", "e428", "e429"}), 10, 0},
      {"FOR e IN code_entities FILTER e.start_line == 3 LIMIT 1 RETURN e._key", Json::object(),
       Json::array({"e10003"}), 0, 9},
      {"FOR e IN code_entities LIMIT 0 RETURN e._key", Json::object(), Json::array(), 0, 0},
      // A SORT between loop and LIMIT needs every row,
      {"FOR e IN code_entities FILTER e.file == @f SORT e.start_line DESC LIMIT 1 RETURN e._key",
       Json{{"f", "f42.py"}}, Json::array({"e429"}), 10, 0},
      {"FOR e IN code_entities SORT e._key DESC LIMIT 1 RETURN e._key", Json::object(),
       Json::array({"e99999"}), 0, 100000},
      // unless it sorts by the order the loop reads in.
      {"FOR e IN code_entities SORT e._key LIMIT 3 RETURN e._key", Json::object(),
       Json::array({"e0", "e1", "e10"}), 0, 3},
      {"FOR e IN code_entities FILTER e.repo == @r SORT e._key LIMIT 1, 1 RETURN e._key", Json{{"r", "r3"}},
       Json::array({"e10006"}), 2, 0},
      // Rows of several outer rows interleave: sorted as usual.
      {"FOR i IN 1..2 FOR e IN code_entities FILTER e.file == @f SORT e._key LIMIT 3 RETURN [i, e._key]",
       Json{{"f", "f1.py"}}, Json::parse(R"([[1, "e10"], [2, "e10"], [1, "e11"]])"), 20, 0},
  };
  for (const auto& c : cases) {
    Json result;
    Json s = stats(c.query, c.binds, &result);
    EXPECT_EQ(result, c.result) << c.query;
    EXPECT_EQ(s["scannedIndex"], c.scanned_index) << c.query;
    EXPECT_EQ(s["scannedFull"], c.scanned_full) << c.query;
  }
  // fullCount asks for every row that reached the LIMIT: nothing stops early.
  QueryOptions opts;
  opts.full_count = true;
  QueryResult r = engine->query("kg", "FOR e IN code_entities FILTER e.repo == 'r3' LIMIT 1 RETURN e._key",
                                Json::object(), opts);
  EXPECT_EQ(r.result, Json::array({"e10"}));
  EXPECT_EQ(r.extra["stats"]["fullCount"], 14286);
}

TEST_F(IndexUseTest, ConcurrentReadersAndWriters) {
  std::vector<std::thread> threads;
  std::atomic<int> failures{0};
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 200; ++i) {
        try {
          if (t % 2 == 0) {
            engine->query("kg", "UPSERT {_key: @k} INSERT {_key: @k, n: 1} UPDATE {n: OLD.n + 1} IN code_entities",
                          Json{{"k", "counter"}});
          } else {
            Json r = engine->query("kg", "FOR e IN code_entities FILTER e.file == 'f7.py' RETURN 1").result;
            if (r.size() != 10) ++failures;
          }
        } catch (...) {
          ++failures;
        }
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(failures, 0);
  EXPECT_EQ((*engine->get("kg", "code_entities", "counter"))["n"], 400);
}

}  // namespace
}  // namespace graphdb
