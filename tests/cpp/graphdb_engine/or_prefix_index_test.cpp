// OR, STARTS_WITH and RIGHT(...) == text filters on indexed attributes read
// candidates from the indexes: each statement gives the same rows as on a copy of the data
// without indexes (a full scan), and the scan statistics show how many
// candidates the indexes gave.
#include <gtest/gtest.h>

#include "database.hpp"
#include "kestrune/storage/arango/statements.hpp"

namespace graphdb {
namespace {

class OrPrefixIndexTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    engine = new Engine();
    for (const char* db : {"kg", "plain"}) engine->create_database(db);
    create_indexed("code_entities", {"file", "name", "repo"});
    Json docs = Json::array();
    auto add = [&](Json name, int i) {
      docs.push_back(Json{{"_key", "e" + std::to_string(docs.size())}, {"name", std::move(name)},
                          {"repo", "r" + std::to_string(i % 3)}, {"file", "f" + std::to_string(i % 40) + ".py"},
                          {"start_line", static_cast<int>(docs.size() % 97)}});
    };
    for (int i = 0; i < 3000; ++i) {
      std::string base = "fn" + std::to_string(i % 60);  // fn1 is a prefix of fn10..fn19
      add(base, i);
      add(base + "[" + std::to_string(i % 7) + "]", i);
    }
    // Near misses of the chunk form, other types and lengths across the
    // digit boundaries of the encoded string size.
    for (int i = 0; i < 40; ++i) {
      add("fn1[" + std::to_string(i), i);
      add("fn1]" + std::to_string(i) + "]", i);
      add(i % 2 ? Json(true) : Json(false), i);
      add(i, i);
      add(Json::array({"fn1[", i}), i);
      add(nullptr, i);
      add("\xc3\xa9t\xc3\xa9" + std::to_string(i), i);
    }
    for (int len = 0; len < 130; ++len) add("tr" + std::string(static_cast<size_t>(len), 'x'), len);
    for (const char* db : {"kg", "plain"})
      engine->query(db, "FOR d IN @docs INSERT d IN code_entities", Json{{"docs", docs}});
    total = docs.size();
  }
  static void TearDownTestSuite() { delete engine; }

  // A collection in both databases, with a hash index on each of `fields`
  // in "kg" only.
  static void create_indexed(const char* name, std::initializer_list<const char*> fields) {
    for (const char* db : {"kg", "plain"}) engine->create_collection(db, name, CollectionType::kDocument);
    IndexSpec spec;
    spec.type = "hash";
    for (const char* field : fields) {
      spec.fields = {field};
      engine->ensure_index("kg", name, spec);
    }
  }

  static Engine* engine;
  static size_t total;
};

Engine* OrPrefixIndexTest::engine = nullptr;
size_t OrPrefixIndexTest::total = 0;

constexpr const char kKeys[] = " SORT e.start_line, e._key RETURN e._key";

TEST_F(OrPrefixIndexTest, SameRowsAsFullScanWithFewCandidates) {
  struct Case {
    std::string query;
    Json binds;
    size_t rows;           // expected number of rows
    uint64_t max_scanned;  // candidates read through indexes; 0: a full scan is expected
  };
  const Json null;
  auto production = [&](Json repo, Json name, Json file) {
    return Json{{"repo", repo}, {"name", name}, {"file", file}, {"limit", 100000}};
  };
  const std::string candidates = kestrune::arango::statements::kEntityCandidates;
  std::vector<Case> cases = {
      // The store's endpoint lookup: fn1 (50 entities, all of repository r1,
      // half in f1.py) and 50 chunks "fn1[n]"; 40 "fn1[n" are candidates
      // too. The repository and file indexes give larger sets.
      {candidates, production(null, "fn1", null), 100, 140},
      {candidates, production("r1", "fn1", null), 100, 140},
      {candidates, production(null, "fn1", "f1.py"), 50, 140},
      {candidates, production("r0", "fn1", "f1.py"), 0, 140},
      {candidates, production("r2", "fn2", "f2.py"), 50, 100},
      {candidates, production("r2", "fn59", null), 100, 100},
      {candidates, production(null, "missing", null), 0, 0},
      {candidates, production(null, "\xc3\xa9t\xc3\xa9", null), 0, 0},
      // Prefixes alone: strings of every length, booleans by their text.
      {"FOR e IN code_entities FILTER STARTS_WITH(e.name, @p)" + std::string(kKeys), Json{{"p", "trx"}}, 129, 129},
      {"FOR e IN code_entities FILTER STARTS_WITH(e.name, @p)" + std::string(kKeys), Json{{"p", "tr"}}, 150, 150},
      {"FOR e IN code_entities FILTER STARTS_WITH(e.name, @p)" + std::string(kKeys), Json{{"p", "fa"}}, 20, 20},
      {"FOR e IN code_entities FILTER STARTS_WITH(e.name, @p)" + std::string(kKeys), Json{{"p", "\xc3\xa9t"}}, 40, 40},
      {"FOR e IN code_entities FILTER STARTS_WITH(e.file, 'f1')" + std::string(kKeys), Json::object(), 1761, 1761},
      {"FOR e IN code_entities FILTER STARTS_WITH(e.file, 'g')" + std::string(kKeys), Json::object(), 0, 0},
      {"FOR e IN code_entities FILTER STARTS_WITH(e.name, 'fn1[') AND e.repo == 'r0'" + std::string(kKeys),
       Json::object(), 14, 90},
      {"FOR e IN code_entities FILTER e.repo == @r OR STARTS_WITH(e.name, 'fn5')" + std::string(kKeys),
       Json{{"r", "zz"}}, 1100, 1100},
      // An independent branch: false drops out, true constrains nothing.
      {"FOR e IN code_entities FILTER @all OR e.file == 'f3.py'" + std::string(kKeys), Json{{"all", false}}, 161, 161},
      {"FOR e IN code_entities FILTER e.file == 'f3.py' OR @all" + std::string(kKeys), Json{{"all", true}}, total, 0},
      // Prefixes whose matches the index cannot enumerate, and a branch
      // without an index: scanned.
      {"FOR e IN code_entities FILTER STARTS_WITH(e.name, '1')" + std::string(kKeys), Json::object(), 11, 0},
      {"FOR e IN code_entities FILTER STARTS_WITH(e.name, '[')" + std::string(kKeys), Json::object(), 40, 0},
      {"FOR e IN code_entities FILTER STARTS_WITH(e.name, '')" + std::string(kKeys), Json::object(), total, 0},
      {"FOR e IN code_entities FILTER STARTS_WITH(e.name, ['fn1', 'x'])" + std::string(kKeys), Json::object(), 1180, 0},
      {"FOR e IN code_entities FILTER e.name == 'fn1' OR e.start_line == 3" + std::string(kKeys), Json::object(),
       116, 0},
  };
  for (const auto& c : cases) {
    QueryResult scan = engine->query("plain", c.query, c.binds);
    QueryResult indexed = engine->query("kg", c.query, c.binds);
    ASSERT_EQ(scan.extra["stats"]["scannedFull"], total) << c.query << c.binds;
    EXPECT_EQ(indexed.result, scan.result) << c.query << c.binds;
    EXPECT_EQ(indexed.result.size(), c.rows) << c.query << c.binds;
    const Json& stats = indexed.extra["stats"];
    if (c.max_scanned == 0 && c.rows > 0) {
      EXPECT_EQ(stats["scannedFull"], total) << c.query << c.binds;
    } else {
      EXPECT_EQ(stats["scannedFull"], 0) << c.query << c.binds;
      EXPECT_LE(stats["scannedIndex"].get<uint64_t>(), c.max_scanned) << c.query << c.binds;
    }
  }
}

// The index's texts follow inserts, updates and removals made after a prefix
// lookup; an OR is looked up only when the indexes count fewer candidates
// for it than for the other conditions.
TEST_F(OrPrefixIndexTest, PrefixLookupsFollowWritesAndOrsYieldToSmallerSets) {
  create_indexed("grow", {"name", "grp"});
  auto both = [&](const std::string& statement) {
    for (const char* db : {"kg", "plain"}) engine->query(db, statement);
  };
  both("FOR i IN 1..400 INSERT {_key: CONCAT('g', i), name: CONCAT('ab', i % 50), grp: CONCAT('g', i % 40)} "
       "IN grow");
  // A group and an OR on the name: the candidates read are at most the
  // smaller of the two sets (both counted on the copy without indexes).
  struct Case {
    std::string group, either;
  };
  const std::vector<Case> cases = {
      {"true", "STARTS_WITH(g.name, 'ab1')"},
      {"true", "g.name == 'ab' OR STARTS_WITH(g.name, 'ab4')"},
      {"g.grp == 'g3'", "g.name == 'ab3' OR STARTS_WITH(g.name, 'ab4')"},  // 10 against 88
      {"g.grp == 'g7'", "g.name == 'ab7' OR g.name == 'zz'"},              // 10 against 8
  };
  auto count = [&](const std::string& filter) {
    return engine->query("plain", "FOR g IN grow FILTER " + filter + " COLLECT WITH COUNT INTO n RETURN n")
        .result[0].get<uint64_t>();
  };
  auto check = [&](const char* when) {
    for (const auto& c : cases) {
      std::string query = "FOR g IN grow FILTER " + c.group + " FILTER " + c.either + " SORT g._key RETURN g._key";
      QueryResult scan = engine->query("plain", query);
      QueryResult indexed = engine->query("kg", query);
      EXPECT_EQ(indexed.result, scan.result) << when << query;
      const Json& stats = indexed.extra["stats"];
      EXPECT_EQ(stats["scannedFull"], 0) << when << query;
      uint64_t bound = c.group == "true" ? count(c.either) : std::min(count(c.group), count(c.either));
      EXPECT_LE(stats["scannedIndex"].get<uint64_t>(), bound) << when << query;
    }
  };
  check("before writes: ");
  both("FOR i IN 1..30 INSERT {_key: CONCAT('n', i), name: CONCAT('ab', i * 1000), grp: 'g3'} IN grow");
  both("FOR g IN grow FILTER g.name == 'ab14' UPDATE g WITH {name: 'zz'} IN grow");
  both("FOR g IN grow FILTER g.name == 'ab41' OR g.name == 'ab1' REMOVE g IN grow");
  both("FOR g IN grow FILTER g.name == 'ab7' LIMIT 1 REPLACE g WITH {name: 'ab4', grp: 'g7'} IN grow");
  check("after writes: ");
  // Two equalities on attributes with indexes of their own: only documents
  // in both entries are read.
  for (const char* name : {"ab3", "ab4", "zz", "none"}) {
    std::string query = std::string("FOR g IN grow FILTER g.grp == 'g3' FILTER g.name == '") + name + "' RETURN g._key";
    QueryResult indexed = engine->query("kg", query);
    EXPECT_EQ(indexed.result, engine->query("plain", query).result) << query;
    EXPECT_EQ(indexed.extra["stats"]["scannedIndex"], indexed.result.size()) << query;
  }
  QueryResult gone = engine->query("kg", "FOR g IN grow FILTER STARTS_WITH(g.name, 'ab1') RETURN g.name");
  for (const auto& name : gone.result) {
    EXPECT_NE(name, "ab1");
    EXPECT_NE(name, "ab14");
  }
}

// A sparse index over several fields leaves out documents with any of them
// null, so it serves only conditions on all of its fields.
TEST_F(OrPrefixIndexTest, SparseIndexOverSeveralFieldsServesOnlyAllOfThem) {
  for (const char* db : {"kg", "plain"}) engine->create_collection(db, "pairs", CollectionType::kDocument);
  IndexSpec spec;
  spec.type = "persistent";
  spec.fields = {"a", "b"};
  spec.sparse = true;
  engine->ensure_index("kg", "pairs", spec);
  for (const char* db : {"kg", "plain"})
    engine->query(db, "FOR i IN 1..300 INSERT {_key: CONCAT('p', i), a: CONCAT('x', i % 3), b: i % 2 ? i : null} "
                      "IN pairs");
  struct Case {
    const char* query;
    size_t rows;
    bool indexed;
  };
  std::vector<Case> cases = {
      {"FOR p IN pairs FILTER p.a == 'x1' SORT p._key RETURN p._key", 100, false},
      {"FOR p IN pairs FILTER p.a IN ['x1', 'x2'] SORT p._key RETURN p._key", 200, false},
      {"FOR p IN pairs FILTER STARTS_WITH(p.a, 'x') SORT p._key RETURN p._key", 300, false},
      {"FOR p IN pairs FILTER p.a == 'x1' AND p.b == 7 RETURN p._key", 1, true},
  };
  for (const auto& c : cases) {
    QueryResult scan = engine->query("plain", c.query);
    QueryResult indexed = engine->query("kg", c.query);
    EXPECT_EQ(indexed.result, scan.result) << c.query;
    EXPECT_EQ(indexed.result.size(), c.rows) << c.query;
    EXPECT_EQ(indexed.extra["stats"]["scannedFull"], c.indexed ? 0 : 300) << c.query;
  }
}

// RIGHT(attribute, n) == text reads the documents whose attribute ends with
// the text from the index (and those whose value is not a string), unless
// another condition gives fewer candidates than the index has entries.
TEST_F(OrPrefixIndexTest, TailComparisonsReadTheIndex) {
  create_indexed("tails", {"file", "repo"});
  Json docs = Json::array();
  for (int i = 0; i < 600; ++i) {
    // pkg<i % 5>/sub/mod<i % 7>.py, mod<i % 7>.py or lib/mod<i % 7>.pyc
    std::string file = i % 3 == 0 ? "pkg" + std::to_string(i % 5) + "/sub/" : i % 3 == 2 ? "lib/" : "";
    file += "mod";
    file += std::to_string(i % 7);
    file += i % 3 == 2 ? ".pyc" : ".py";
    docs.push_back(Json{{"_key", std::string("t").append(std::to_string(i))}, {"file", file}, {"repo", i % 2 ? "r1" : "r0"}});
  }
  for (Json file : {Json(312), Json(true), Json(false), Json(nullptr), Json::array({"x/mod3.py"}),
                    Json{{"p", "mod3.py"}}, Json("caf\xc3\xa9"), Json("\xc3\xa9"), Json("/mod3.py"),
                    Json("xmod3.py")})
    docs.push_back(Json{{"_key", "x" + std::to_string(docs.size())}, {"file", file}, {"repo", "r1"}});
  docs.push_back(Json{{"_key", "missing"}, {"repo", "r1"}});
  for (const char* db : {"kg", "plain"}) engine->query(db, "FOR d IN @docs INSERT d IN tails", Json{{"docs", docs}});
  const size_t all = docs.size();

  struct Case {
    std::string filter;
    Json binds;
    size_t rows;
    uint64_t max_scanned;  // candidates read through the index; 0: a full scan is expected
  };
  const std::string in_file = kestrune::arango::statements::kEntityInFile;
  auto file = [](const char* path, const char* name) { return Json{{"file_path", path}, {"filename", name}}; };
  // The seven values that are not strings are candidates of every tail.
  std::vector<Case> cases = {
      // The store's file match: by path, base name or path suffix.
      {in_file, file("pkg3/sub/mod3.py", "mod3.py"), 59, 66},
      {in_file + " AND e.repo == 'r1'", file("pkg3/sub/mod3.py", "mod3.py"), 30, 66},
      {in_file, file("lib/mod4.pyc", "mod4.pyc"), 29, 36},
      {in_file, file("nowhere/none.py", "none.py"), 0, 7},
      // Tails alone, either side; values of other types by their text.
      {"RIGHT(e.file, 4) == '.pyc'", Json::object(), 200, 207},
      {"'sub/mod6.py' == RIGHT(e.file, 11)", Json::object(), 29, 36},
      {"RIGHT(e.file, 2) == '12'", Json::object(), 1, 7},
      {"RIGHT(e.file, 4) == 'true'", Json::object(), 1, 7},
      {"RIGHT(e.file, 1) == '\xc3\xa9'", Json::object(), 2, 9},
      {"RIGHT(e.file, 2) == 'af\xc3\xa9'", Json::object(), 0, 8},
      {"RIGHT(e.file, LENGTH(e.repo) + 6) == '/mod3.py'", Json::object(), 30, 37},
      // Another condition with fewer candidates wins; texts the index
      // cannot serve are scanned.
      {"RIGHT(e.file, 3) == '.py' AND e.repo == 'r2'", Json::object(), 0, 1},
      {"RIGHT(e.file, 0) == ''", Json::object(), all, 0},
      {"RIGHT(e.file, 1) == 5", Json::object(), 0, 0},
      {"RIGHT(e._key, 1) == '1'", Json::object(), 61, 0},
  };
  for (const auto& c : cases) {
    std::string query = "FOR e IN tails FILTER " + c.filter + " SORT e._key RETURN e._key";
    QueryResult scan = engine->query("plain", query, c.binds);
    QueryResult indexed = engine->query("kg", query, c.binds);
    ASSERT_EQ(scan.extra["stats"]["scannedFull"], all) << query << c.binds;
    EXPECT_EQ(indexed.result, scan.result) << query << c.binds;
    EXPECT_EQ(indexed.result.size(), c.rows) << query << c.binds;
    const Json& stats = indexed.extra["stats"];
    if (c.max_scanned == 0) {
      EXPECT_EQ(stats["scannedFull"], all) << query << c.binds;
    } else {
      EXPECT_EQ(stats["scannedFull"], 0) << query << c.binds;
      EXPECT_LE(stats["scannedIndex"].get<uint64_t>(), c.max_scanned) << query << c.binds;
    }
  }
}

}  // namespace
}  // namespace graphdb

namespace graphdb {
namespace {

// `x IN list` over a constant list of 16 or more members looks strings up in
// a set: the same rows as the walk of the list that a list computed per
// statement (a subquery) gets, for strings, other types and mixed lists.
TEST_F(OrPrefixIndexTest, InOverALongConstantListMatchesTheWalk) {
  Json padding = Json::array();
  for (int i = 0; i < 20; ++i) padding.push_back("pad" + std::to_string(i));
  auto list = [&](std::initializer_list<Json> members) {
    Json l = padding;
    for (const Json& m : members) l.push_back(m);
    return l;
  };
  const Json lists[] = {
      list({"fn1", "fn2[3]", "\xc3\xa9t\xc3\xa9" "7"}),
      list({"fn1", 1, 2.0, true, nullptr, Json::array({"fn1[", 3}), Json::object()}),
      list({3, 5, false}),
      padding,
      list({"fn1", "fn1"}),
  };
  for (const Json& l : lists) {
    for (const char* op : {"IN", "NOT IN"}) {
      std::string fast = std::string("FOR e IN code_entities FILTER e.name ") + op + " @l" + kKeys;
      std::string walk = std::string("FOR e IN code_entities FILTER e.name ") + op + " (FOR x IN @l RETURN x)" + kKeys;
      QueryResult a = engine->query("plain", fast, Json{{"l", l}});
      QueryResult b = engine->query("plain", walk, Json{{"l", l}});
      EXPECT_EQ(a.result, b.result) << op << l;
    }
  }
  QueryResult some = engine->query("plain", std::string("FOR e IN code_entities FILTER e.name IN @l") + kKeys,
                                   Json{{"l", lists[1]}});
  // fn1, 1, 2 (as 2.0), true, null, the array ["fn1[", 3]
  EXPECT_EQ(some.result.size(), 50u + 1u + 1u + 20u + 40u + 1u);
}

}  // namespace
}  // namespace graphdb
