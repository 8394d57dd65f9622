// Limits of the engine: value nesting, numeric conversions that never wrap,
// statement time and memory, and the statement facilities clients ask for
// (fullCount, syntax check, bulk import).
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <memory>
#include <new>
#include <vector>

#include "database.hpp"
#include "memory_account.hpp"
#include "value.hpp"

namespace graphdb {
namespace {

// Depth 1 is the empty array and each pass wraps one more array around it, so the loop starts at
// 1; nested(0) also gives []. Moving the value in avoids copying the whole tree at each level.
Json nested(size_t depth) {
  Json v = Json::array();
  for (size_t i = 1; i < depth; ++i) v = Json::array({std::move(v)});
  return v;
}

// The limit is inclusive: a value exactly as deep as the limit passes. Scalars count 0 levels and
// an empty array counts 1. {"a":[{"b":[]}]} is object, array, object, array, so it fits 4 and
// exceeds 3. With several branches the deepest one decides.
TEST(Nesting, CountsLevelsOfArraysAndObjects) {
  struct Case {
    Json value;
    size_t limit;
    bool exceeds;
  } cases[] = {
      {Json(1), 0, false},
      {Json::array(), 1, false},
      {Json::array(), 0, true},
      {Json::parse(R"({"a":[{"b":[]}]})"), 4, false},
      {Json::parse(R"({"a":[{"b":[]}]})"), 3, true},
      {Json::parse(R"([1,[2,[3]],{"x":{}}])"), 3, false},
      {nested(10'000), 10'000, false},
      {nested(10'001), 10'000, true},
      {nested(200'000), 10'000, true},  // walked without recursion
  };
  for (const auto& c : cases) EXPECT_EQ(nesting_exceeds(c.value, c.limit), c.exceeds) << c.limit;
}

// Fractions are cut toward zero, so -1.9 gives -1. Doubles outside the int64_t range stop at its
// ends: 9.3e18 lies just above the maximum of about 9.22e18. NaN gives 0.
TEST(ClampToInt, TruncatesAndNeverWraps) {
  constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
  constexpr int64_t kMin = std::numeric_limits<int64_t>::min();
  struct Case {
    double in;
    int64_t out;
  } cases[] = {
      {0, 0}, {1.9, 1}, {-1.9, -1}, {1e300, kMax}, {-1e300, kMin}, {9.3e18, kMax},
      {-9.3e18, kMin}, {INFINITY, kMax}, {-INFINITY, kMin}, {NAN, 0},
  };
  for (const auto& c : cases) EXPECT_EQ(clamp_to_int(c.in), c.out) << c.in;
  // With explicit bounds the result stops at the bounds themselves, both inclusive.
  EXPECT_EQ(clamp_to_int(1e300, -4, 3), 3);
  EXPECT_EQ(clamp_to_int(-1e300, -4, 3), -4);
}

// The engine is a plain member and gtest builds a new fixture for each test, so each test starts
// with an empty collection c. Limits set through free functions are not part of the fixture; a
// test that changes one has to set it back.
class StatementLimitsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    engine.create_database("db");
    engine.create_collection("db", "c", CollectionType::kDocument);
  }
  Json q(const std::string& text, const QueryOptions& options = {}) {
    return engine.query("db", text, Json::object(), options).result;
  }
  // Returns 0 when the statement succeeds. Only ArangoError is turned into a code; another
  // exception, such as a stray std::bad_alloc, escapes and fails the test.
  int code(const std::string& text, const QueryOptions& options = {}) {
    try {
      engine.query("db", text, Json::object(), options);
    } catch (const ArangoError& e) {
      return e.code();
    }
    return 0;
  }
  Engine engine;
};

// Range bounds are truncated before counting, so 1.7..3.2 runs from 1 to 3. An index past either
// end gives null, while -1 picks the last element. A literal too large for a double becomes null
// and one too small becomes 0.
TEST_F(StatementLimitsTest, NumericEdgesNeverWrap) {
  struct Case {
    const char* text;
    const char* result;
  } cases[] = {
      {"RETURN 1e300..1e300", "[[1e300]]"},
      {"RETURN -1e300..-1e300", "[[-1e300]]"},
      {"RETURN 3..1", "[[3,2,1]]"},
      {"RETURN 1.7..3.2", "[[1,2,3]]"},
      {"RETURN [1,2,3][1e300]", "[null]"},
      {"RETURN [1,2,3][-1e300]", "[null]"},
      {"RETURN [1,2,3][-1]", "[3]"},
      {"FOR i IN [1,2] LIMIT 1e300 RETURN i", "[1,2]"},
      {"RETURN 9e18..9e18", "[[9e18]]"},
      {"RETURN [1e999, -1e999, 1e-999, 123456789012345678901234567890]", "[[null, 0, 0, 1.2345678901234568e29]]"},
      {"RETURN SUBSTRING('abc', 1e300)", "[\"\"]"},
      {"RETURN LEFT('abc', -1e300)", "[\"\"]"},
  };
  for (const auto& c : cases) EXPECT_EQ(q(c.text), Json::parse(c.result)) << c.text;
  // A range too long to build is an error, not a shortened array.
  EXPECT_EQ(code("RETURN -1e300..1e300"), err::kResourceLimit);
}

TEST_F(StatementLimitsTest, DeepStatementsAreRefusedWhileParsing) {
  auto repeat = [](const std::string& part, size_t n) {
    std::string out;
    out.reserve(part.size() * n);
    for (size_t i = 0; i < n; ++i) out += part;
    return out;
  };
  const size_t n = 100'000;
  // Each text nests through a different construct. The chain of "1 + " has no brackets at all, yet
  // it is refused like the others.
  std::string texts[] = {
      "RETURN " + repeat("[", n) + repeat("]", n),
      "RETURN " + repeat("(", n) + "1" + repeat(")", n),
      "RETURN " + repeat("-", n) + "1",
      "RETURN " + repeat("NOT ", n) + "1",
      "RETURN " + repeat("1 + ", n) + "1",
      "RETURN " + repeat("{a:", n) + "1" + repeat("}", n),
      "RETURN " + repeat("(RETURN ", 10'000) + "1" + repeat(")", 10'000),
  };
  for (const auto& text : texts) {
    int c = code(text);
    // Either code counts as a refusal. The message shows only the first 40 characters because the
    // texts run to 100,000 characters and more.
    EXPECT_TRUE(c == err::kQueryParse || c == err::kQueryTooMuchNesting) << c << " " << text.substr(0, 40);
  }
}

TEST_F(StatementLimitsTest, TimeLimitKillsAndRollsBack) {
  QueryOptions opts;
  opts.max_runtime = 0.2;
  // The inner loop would produce 30 million rows in all, and the inserts happen along the way, so
  // there are writes to undo when the limit strikes.
  const char* slow = "FOR i IN 1..100000 INSERT {n: LENGTH(MERGE(FOR j IN 1..300 RETURN {[TO_STRING(j)]: j}))} INTO c";
  try {
    engine.query("db", slow, Json::object(), opts);
    FAIL() << "not killed";
  } catch (const ArangoError& e) {
    EXPECT_EQ(e.code(), err::kQueryKilled);
    EXPECT_EQ(e.http_status(), 410);
  }
  EXPECT_EQ(engine.count("db", "c"), 0u);
  // The same options let a short statement through: the time is counted per statement, and a kill
  // leaves the engine usable.
  EXPECT_EQ(q("RETURN 1", opts), Json::parse("[1]"));
}

TEST_F(StatementLimitsTest, MemoryLimit) {
  QueryOptions opts;
  opts.memory_limit = 8 << 20;
  const char* big = "RETURN LENGTH(FOR i IN 1..1000000 RETURN CONCAT('abcdefghijklmnopqrstuvwxyz', i))";
  // A million strings of at least 27 characters need over 27 MB for their text alone, far above 8
  // MiB.
  EXPECT_EQ(code(big, opts), err::kResourceLimit);
  // A limit of 0 means no limit, so the same statement now completes.
  opts.memory_limit = 0;
  EXPECT_EQ(q(big, opts), Json::parse("[1000000]"));
}

TEST_F(StatementLimitsTest, MemoryLimitHoldsAtEveryAllocation) {
  // Each row copies a large array: few steps, each far above the limit.
  const char* copies = "LET a = (FOR i IN 1..100000 RETURN i) RETURN LENGTH(FOR x IN 1..100 RETURN a)";
  const char* inserts = "FOR i IN 1..100000 INSERT {_key: CONCAT('m', i), pad: CONCAT('abcdefghijklmnopqrstuvwxyz', i)} INTO c";
  for (const char* text : {copies, inserts}) {
    QueryOptions opts;
    opts.memory_limit = 4 << 20;
    // A budget of 0 refuses nothing and serves here only to record the peak. It must exist before
    // the statement runs.
    HeapBudget watch(0);
    EXPECT_EQ(code(text, opts), err::kResourceLimit) << text;
    // The peak may pass the 4 MiB limit by at most 1 MiB, so a check made only after a large copy
    // would fail here.
    EXPECT_LE(watch.peak(), int64_t(5) << 20) << text;
  }
  EXPECT_EQ(engine.count("db", "c"), 0u);  // the inserts were rolled back
}

// Freeing a JSON array allocates a stack as long as the array. A budget
// that refused that allocation would throw out of a destructor, ending the
// process: shared values are freed with no budget refusing.
TEST(HeapBudgetTest, FreeingASharedValueIsNeverRefused) {
  // The array is built before the budget exists, so only the freeing is measured against it.
  Json items = Json::array();
  for (int i = 0; i < 200'000; ++i) items.push_back(i);
  std::shared_ptr<const Json> shared = make_freeing_shared<const Json>(std::move(items));
  {
    HeapBudget budget(1 << 20);  // below the 3 MB the freeing takes for a moment
    // This drops the last reference, so the array is destroyed here, while the budget is active.
    shared.reset();
    EXPECT_FALSE(budget.exceeded());
    EXPECT_THROW(std::vector<char>(8 << 20), std::bad_alloc);  // the limit holds otherwise
  }
}

TEST_F(StatementLimitsTest, StatementsTogetherStayWithinTheGlobalBound) {
  const char* text = "RETURN LENGTH(FOR i IN 1..100000 RETURN CONCAT('abcdefghijklmnopqrstuvwxyz', i))";
  set_global_heap_limit(uint64_t(64) << 20);
  {
    // Another statement's budget holds most of the bound.
    HeapBudget other(0);
    // Allocated after the budget so that it counts there: 60 of the 64 MiB are taken, leaving too
    // little for either statement below. It is also destroyed before the budget.
    std::string held(size_t(60) << 20, 'x');
    EXPECT_EQ(code(text, {}), err::kResourceLimit);
    EXPECT_EQ(code("FOR i IN 1..100000 INSERT {_key: CONCAT('g', i)} INTO c", {}), err::kResourceLimit);
  }
  EXPECT_EQ(global_heap_reserved(), 0);  // released with the budgets
  EXPECT_EQ(q(text, {}), Json::parse("[100000]"));
  EXPECT_EQ(engine.count("db", "c"), 0u);
  // The bound is global, so it is lifted again for the tests that follow.
  set_global_heap_limit(0);
}

TEST_F(StatementLimitsTest, StoredDocumentsStayWithinTheNestingLimit) {
  set_max_nesting(50);
  // The object adds one level to the 49 arrays, which makes exactly 50, the deepest document
  // allowed.
  Json ok = {{"x", nested(49)}};
  EXPECT_NO_THROW(engine.insert("db", "c", ok));
  try {
    // Object, array and the 49 levels of d.x make 51. The stored value is within the limit; only
    // the document built around it is not.
    engine.query("db", "FOR d IN c INSERT {y: [d.x]} INTO c");
    FAIL() << "stored a document nested too deeply";
  } catch (const ArangoError& e) {
    EXPECT_EQ(e.code(), err::kCorruptedJson);
  }
  EXPECT_EQ(engine.count("db", "c"), 1u);
  set_max_nesting(kDefaultMaxNesting);
}

// The first case counts the 8 rows from 3 to 10, whatever the offset and count. In the second,
// LIMIT 5 leaves 5 rows, doubled by the inner loop to 10. A LIMIT inside a subquery does not
// count, and without a top-level LIMIT the result rows are counted.
TEST_F(StatementLimitsTest, FullCountCountsRowsBeforeTheLastTopLevelLimit) {
  QueryOptions opts;
  opts.full_count = true;
  struct Case {
    const char* text;
    int full_count;
  } cases[] = {
      {"FOR i IN 1..10 FILTER i > 2 LIMIT 2, 3 RETURN i", 8},
      {"FOR i IN 1..10 LIMIT 5 FOR j IN 1..2 LIMIT 1 RETURN j", 10},
      {"FOR i IN 1..10 LET s = (FOR j IN 1..5 LIMIT 1 RETURN j) RETURN s", 10},
      {"FOR i IN 1..4 RETURN i", 4},
  };
  for (const auto& c : cases) {
    QueryResult r = engine.query("db", c.text, Json::object(), opts);
    EXPECT_EQ(r.extra["stats"]["fullCount"], c.full_count) << c.text;
  }
  EXPECT_FALSE(engine.query("db", "RETURN 1").extra["stats"].contains("fullCount"));
}

TEST_F(StatementLimitsTest, ParseAndPrepareWithoutRunning) {
  QueryInfo info = engine.parse_query("FOR d IN @@coll FILTER d.x == @x INSERT {} INTO c RETURN d");
  // A collection bind @@coll is listed with one @ left, and only the collection named literally
  // appears in the list below.
  EXPECT_EQ(info.bind_names, (std::vector<std::string>{"@coll", "x"}));
  EXPECT_EQ(info.collections, (std::vector<std::string>{"c"}));
  EXPECT_TRUE(info.writes);
  auto parse_code = [&](const char* text) {
    try {
      engine.parse_query(text);
    } catch (const ArangoError& e) {
      return e.code();
    }
    return 0;
  };
  EXPECT_EQ(parse_code("FOR d IN"), err::kQueryParse);
  EXPECT_EQ(parse_code(("RETURN " + std::string(60'000, '[')).c_str()), err::kQueryTooMuchNesting);

  // Preparing takes a database and bind values, so it also finds missing collections and binds
  // that are absent or superfluous.
  EXPECT_EQ(engine.prepare_query("db", "FOR d IN c RETURN d", Json::object()).collections,
            std::vector<std::string>{"c"});
  auto prepare_code = [&](const char* text, Json binds) {
    try {
      engine.prepare_query("db", text, binds);
    } catch (const ArangoError& e) {
      return e.code();
    }
    return 0;
  };
  EXPECT_EQ(prepare_code("FOR d IN missing RETURN d", Json::object()), err::kCollectionNotFound);
  EXPECT_EQ(prepare_code("RETURN @x", Json::object()), err::kQueryBindMissing);
  EXPECT_EQ(prepare_code("RETURN 1", Json{{"x", 1}}), err::kQueryBindUndeclared);
  // A statement may not read a collection after writing to it.
  EXPECT_EQ(prepare_code("INSERT {_key: 'a'} INTO c FOR d IN c RETURN d", Json::object()),
            err::kQueryAccessAfterModification);
  EXPECT_EQ(engine.count("db", "c"), 0u);
}

TEST_F(StatementLimitsTest, ImportCountsAndCompletes) {
  engine.insert("db", "c", Json{{"_key", "a"}, {"v", 1}});
  std::vector<Json> docs = {Json{{"_key", "a"}, {"v", 2}}, Json(), Json{{"_key", "b"}},
                            Json{{"_key", "bad key"}}, Json(5)};
  ImportOptions opts;
  ImportResult r = engine.import_documents("db", "c", docs, opts);
  // The null entry counts as empty, not as an error. The three errors are the duplicate "a", the
  // key with a space and the number 5; only "b" is created.
  EXPECT_EQ((std::vector<uint64_t>{r.created, r.errors, r.empty, r.updated, r.ignored}),
            (std::vector<uint64_t>{1, 3, 1, 0, 0}));
  ASSERT_EQ(r.details.size(), 3u);
  // rfind with start 0 tests for a prefix. Positions count from 0.
  EXPECT_EQ(r.details[0].rfind("at position 0: creating document failed with error 'unique constraint violated", 0), 0u)
      << r.details[0];

  opts.on_duplicate = OverwriteMode::kUpdate;
  r = engine.import_documents("db", "c", {Json{{"_key", "a"}, {"w", 3}}}, opts);
  EXPECT_EQ(r.updated, 1u);
  // The update merges: v is still 1 although the new document has only w. This also shows that the
  // refused duplicate with v 2 changed nothing.
  EXPECT_EQ((*engine.get("db", "c", "a"))["v"], 1);
  opts.on_duplicate = OverwriteMode::kIgnore;
  EXPECT_EQ(engine.import_documents("db", "c", {Json{{"_key", "a"}}}, opts).ignored, 1u);

  opts.on_duplicate = OverwriteMode::kConflict;
  opts.complete = true;
  try {
    engine.import_documents("db", "c", {Json{{"_key", "new"}}, Json{{"_key", "a"}}}, opts);
    FAIL() << "complete import with a duplicate succeeded";
  } catch (const ArangoError& e) {
    EXPECT_EQ(e.code(), err::kUniqueConstraint);
  }
  // With complete set, one failure undoes the whole import, even "new", which came before the
  // duplicate.
  EXPECT_FALSE(engine.get("db", "c", "new"));

  opts.complete = false;
  opts.overwrite = true;
  r = engine.import_documents("db", "c", {Json{{"_key", "z"}}}, opts);
  EXPECT_EQ(r.created, 1u);
  // Overwrite empties the collection first, so "a" and "b" are gone and only "z" remains.
  EXPECT_EQ(engine.count("db", "c"), 1u);
}

}  // namespace
}  // namespace graphdb
