// A loop over index candidates reads them in _key order, as a scan of the
// collection would, whether the candidates lie close together in the
// primary index or far apart, and whether the statement writes or not.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "database.hpp"

namespace graphdb {
namespace {

constexpr int kDocs = 30000;

std::string key_of(int i) { return std::string("k").append(std::to_string(i)); }

class KeyOrderTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    engine = new Engine();
    engine->create_database("kg");
    engine->create_collection("kg", "docs", CollectionType::kDocument);
    engine->create_collection("kg", "log", CollectionType::kDocument);
    IndexSpec spec;
    spec.type = "hash";
    spec.fields = {"group"};
    engine->ensure_index("kg", "docs", spec);
    spec.fields = {"every"};
    engine->ensure_index("kg", "docs", spec);
    Json batch = Json::array();
    for (int i = 0; i < kDocs; ++i) {
      batch.push_back(Json{{"_key", key_of(i)}, {"group", i / 10}, {"every", i % 7 == 3 ? 7 : i % 5000 == 42 ? 5000 : 0}});
      if (batch.size() == 1000) {
        engine->query("kg", "FOR d IN @docs INSERT d INTO docs", Json{{"docs", batch}});
        batch = Json::array();
      }
    }
  }
  static void TearDownTestSuite() { delete engine; }

  static Engine* engine;
};

Engine* KeyOrderTest::engine = nullptr;

TEST_F(KeyOrderTest, IndexCandidatesComeInKeyOrder) {
  struct Case {
    const char* query;
    Json binds;
    bool (*picks)(int);  // which documents the rows are
  };
  std::vector<Case> cases = {
      // every 7th document: neighbours a few entries apart in the primary index
      {"FOR d IN docs FILTER d.every == @n RETURN d._key", Json{{"n", 7}}, [](int i) { return i % 7 == 3; }},
      // every 5000th: far apart
      {"FOR d IN docs FILTER d.every == @n RETURN d._key", Json{{"n", 5000}},
       [](int i) { return i % 7 != 3 && i % 5000 == 42; }},
      {"FOR d IN docs FILTER d.group == @g RETURN d._key", Json{{"g", 1234}}, [](int i) { return i / 10 == 1234; }},
      {"FOR d IN docs FILTER d.group == @g RETURN d._key", Json{{"g", -1}}, [](int) { return false; }},
      // a statement that writes reads its candidates in the same order
      {"FOR d IN docs FILTER d.every == @n INSERT {_key: d._key} INTO log RETURN d._key", Json{{"n", 7}},
       [](int i) { return i % 7 == 3; }},
  };
  for (const auto& c : cases) {
    std::vector<std::string> keys;
    for (int i = 0; i < kDocs; ++i)
      if (c.picks(i)) keys.push_back(key_of(i));
    std::sort(keys.begin(), keys.end());
    QueryResult r = engine->query("kg", c.query, c.binds);
    EXPECT_EQ(r.result, Json(keys)) << c.query;
    EXPECT_EQ(r.extra["stats"]["scannedFull"], 0) << c.query;
  }
}

}  // namespace
}  // namespace graphdb
