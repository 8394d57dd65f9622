// Databases, collections, documents, indexes and the persistence hooks.
#include <gtest/gtest.h>

#include "database.hpp"

namespace graphdb {
namespace {

// Turns a call into its error number so that one EXPECT_EQ can check it. 0 means that nothing was
// thrown, so expecting 0 is how these tests assert success. Only ArangoError is caught; another
// exception type passes through and fails the test.
template <class Fn>
int error_code(Fn&& fn) {
  try {
    fn();
  } catch (const ArangoError& e) {
    return e.code();
  }
  return 0;
}

// GoogleTest builds a new fixture object for each TEST_F, so every test starts with its own Engine
// holding an empty "users" and "knows". That is why a test may drop or truncate them without
// disturbing the others.
class DocumentsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    engine.create_database("db");
    engine.create_collection("db", "users", CollectionType::kDocument);
    engine.create_collection("db", "knows", CollectionType::kEdge);
  }
  Engine engine;
};

TEST_F(DocumentsTest, DatabasesAndCollections) {
  // The vector comparison is order-sensitive: "_system" exists without being created here and must
  // come before "db".
  EXPECT_EQ(engine.list_databases(), (std::vector<std::string>{"_system", "db"}));
  EXPECT_EQ(error_code([&] { engine.create_database("db"); }), 1207);
  EXPECT_EQ(error_code([&] { engine.create_database("1bad"); }), 1229);
  EXPECT_EQ(error_code([&] { engine.drop_database("missing"); }), 1228);
  // Neither the database nor the collection exists here, and the database error must win: 1228,
  // not the 1203 expected below for an unknown collection in a known database.
  EXPECT_EQ(error_code([&] { engine.count("missing", "users"); }), 1228);
  EXPECT_EQ(error_code([&] { engine.create_collection("db", "users", CollectionType::kDocument); }), 1207);
  EXPECT_EQ(error_code([&] { engine.create_collection("db", "bad name", CollectionType::kDocument); }), 1208);
  EXPECT_EQ(error_code([&] { engine.count("db", "nope"); }), 1203);
  EXPECT_EQ(engine.get_collection("db", "knows").type, CollectionType::kEdge);
  engine.create_collection("db", "_graphs", CollectionType::kDocument, true);
  EXPECT_TRUE(engine.get_collection("db", "_graphs").is_system);
  // Stores one document first; without it the zero count after truncate would hold even if
  // truncate did nothing.
  engine.insert("db", "users", Json{{"_key", "a"}});
  engine.truncate("db", "users");
  EXPECT_EQ(engine.count("db", "users"), 0u);
  engine.drop_collection("db", "users");
  EXPECT_FALSE(engine.has_collection("db", "users"));
  engine.drop_database("db");
  EXPECT_FALSE(engine.has_database("db"));
}

TEST_F(DocumentsTest, KeysIdsAndRevisions) {
  // With no _key given, the engine generates one. The _id and _rev sent by the caller must be
  // discarded and replaced by the engine's own values.
  WriteResult a = engine.insert("db", "users", Json{{"name", "x"}, {"_id", "ignored/1"}, {"_rev", "ignored"}});
  EXPECT_FALSE(a.key.empty());
  EXPECT_EQ(a.id, "users/" + a.key);
  EXPECT_NE(a.rev, "ignored");
  Json stored = *engine.get("db", "users", a.key);
  // "_id" sorts before "_key", so finding "_key" first shows that the stored document keeps
  // insertion order, not alphabetical order.
  EXPECT_EQ(stored.begin().key(), "_key");
  EXPECT_EQ(stored["_id"], a.id);
  WriteResult b = engine.insert("db", "users", Json{{"name", "y"}});
  EXPECT_NE(a.key, b.key);

  // "abc" stays stored after this loop; the duplicate-key, update and revision checks below depend
  // on it.
  for (const char* good : {"abc", "A-Z_0.9@()+,=;$!*'%:", "x"})
    EXPECT_EQ(error_code([&] { engine.insert("db", "users", Json{{"_key", good}}); }), 0) << good;
  // One character over the limit: 255 must be refused, while the 254-character key further down is
  // accepted.
  std::string long_key(255, 'k');
  // Covers an empty key, a space, the slash that separates collection from key in an _id, a
  // non-ASCII letter, an overlong key and a number in place of a string.
  for (Json bad : {Json(""), Json("has space"), Json("a/b"), Json("ümlaut"), Json(long_key), Json(12)})
    EXPECT_EQ(error_code([&] { engine.insert("db", "users", Json{{"_key", bad}}); }), 1221) << bad;
  EXPECT_EQ(error_code([&] { engine.insert("db", "users", Json{{"_key", std::string(254, 'k')}}); }), 0);
  EXPECT_EQ(error_code([&] { engine.insert("db", "users", Json{{"_key", "abc"}}); }), 1210);
  EXPECT_EQ(error_code([&] { engine.insert("db", "users", Json::array()); }), 1227);

  WriteResult u = engine.update("db", "users", "abc", Json{{"n", 1}});
  EXPECT_NE(u.rev, u.old_rev);
  EXPECT_EQ(error_code([&] { engine.update("db", "users", "missing", Json::object()); }), 1202);
  EXPECT_EQ(error_code([&] { engine.remove("db", "users", "missing"); }), 1202);
  WriteOptions stale;
  // The update above moved the document on to u.rev, so old_rev no longer matches and the write
  // must be refused.
  stale.expected_rev = u.old_rev;
  try {
    engine.update("db", "users", "abc", Json{{"n", 2}}, stale);
    FAIL();
  } catch (const ArangoError& e) {
    EXPECT_EQ(e.code(), 1200);
    EXPECT_EQ(e.http_status(), 412);
  }
  WriteOptions current;
  current.expected_rev = u.rev;
  // old_doc still has n equal to 1, which also proves that the refused update to 2 changed
  // nothing.
  EXPECT_EQ(engine.remove("db", "users", "abc", current).old_doc["n"], 1);
}

TEST_F(DocumentsTest, EdgesNeedWellFormedEndpoints) {
  // Neither endpoint exists, and "nowhere" is not even a collection. Only the "collection/key"
  // shape of _from and _to is checked, so the insert succeeds.
  EXPECT_EQ(error_code([&] { engine.insert("db", "knows", Json{{"_from", "users/a"}, {"_to", "nowhere/b"}}); }), 0);
  for (Json bad : {Json{{"_from", "users/a"}}, Json{{"_from", "users/a"}, {"_to", "b"}},
                   Json{{"_from", "users/a b"}, {"_to", "users/b"}}, Json{{"_from", 1}, {"_to", "users/b"}}})
    EXPECT_EQ(error_code([&] { engine.insert("db", "knows", bad); }), 1233) << bad;
  WriteResult e = engine.insert("db", "knows", Json{{"_key", "e"}, {"_from", "users/a"}, {"_to", "users/b"}});
  // An update merges into the stored edge, so _from may be left out; the endpoint rule applies to
  // the merged result.
  engine.update("db", "knows", "e", Json{{"_to", "users/c"}});
  EXPECT_EQ((*engine.get("db", "knows", "e"))["_to"], "users/c");
  EXPECT_EQ(error_code([&] { engine.update("db", "knows", "e", Json{{"_to", "bad"}}); }), 1233);
  // A replace carries nothing over from the old body, so leaving out both endpoints is an error,
  // unlike in the update above.
  EXPECT_EQ(error_code([&] { engine.replace("db", "knows", "e", Json{{"x", 1}}); }), 1233);
}

TEST_F(DocumentsTest, PatchSemantics) {
  engine.insert("db", "users", Json::parse(R"({"_key":"p","a":{"x":1,"y":2},"b":1,"l":[1,2]})"));
  // With default options nested objects merge, so a goes from {x:1, y:2} to {x:1, y:3}. Arrays are
  // replaced whole, null is stored as a value, and a different _key in the patch is ignored.
  engine.update("db", "users", "p", Json::parse(R"({"a":{"y":3},"b":null,"l":[3],"_key":"other"})"));
  Json d = *engine.get("db", "users", "p");
  EXPECT_EQ(d["a"], Json::parse(R"({"x":1,"y":3})"));
  EXPECT_TRUE(d.contains("b") && d["b"].is_null());
  EXPECT_EQ(d["l"], Json::parse("[3]"));
  WriteOptions strict;
  strict.keep_null = false;
  strict.merge_objects = false;
  // Without merging, the new a replaces the old one, so x and y disappear. Dropping nulls also
  // reaches nested levels: z loses q but stays as an empty object, and l is removed.
  engine.update("db", "users", "p", Json::parse(R"({"a":{"z":{"q":null}},"l":null})"), strict);
  d = *engine.get("db", "users", "p");
  EXPECT_EQ(d["a"], Json::parse(R"({"z":{}})"));
  EXPECT_FALSE(d.contains("l"));
  engine.replace("db", "users", "p", Json{{"only", true}});
  d = *engine.get("db", "users", "p");
  EXPECT_FALSE(d.contains("a"));
  EXPECT_EQ(d["_key"], "p");
}

TEST_F(DocumentsTest, Indexes) {
  IndexSpec spec;
  spec.type = "hash";
  spec.fields = {"repo", "sha"};
  spec.unique = true;
  // The second member of the result tells whether the index was newly built. Repeating the same
  // spec returns the existing index with the same id and false.
  auto [info, created] = engine.ensure_index("db", "users", spec);
  EXPECT_TRUE(created);
  auto again = engine.ensure_index("db", "users", spec);
  EXPECT_FALSE(again.second);
  EXPECT_EQ(again.first.id, info.id);
  EXPECT_EQ(engine.list_indexes("db", "users").size(), 2u);  // primary + this one
  EXPECT_EQ(engine.list_indexes("db", "knows").front().type, "primary");
  EXPECT_EQ(engine.list_indexes("db", "knows")[1].type, "edge");

  engine.insert("db", "users", Json{{"_key", "1"}, {"repo", "r"}, {"sha", "s"}});
  EXPECT_EQ(error_code([&] { engine.insert("db", "users", Json{{"repo", "r"}, {"sha", "s"}}); }), 1210);
  engine.insert("db", "users", Json{{"_key", "2"}, {"repo", "r"}, {"sha", "t"}});
  // The patch names only sha, but the index entry is built from the merged document: (r, t)
  // becomes (r, s), which document "1" already holds.
  EXPECT_EQ(error_code([&] { engine.update("db", "users", "2", Json{{"sha", "s"}}); }), 1210);
  EXPECT_EQ(error_code([&] { engine.replace("db", "users", "2", Json{{"repo", "r"}, {"sha", "s"}}); }), 1210);
  engine.update("db", "users", "1", Json{{"other", 1}});  // same entry, own key: no conflict
  // Non-sparse: missing attributes index as null and collide.
  engine.insert("db", "users", Json{{"_key", "3"}});
  EXPECT_EQ(error_code([&] { engine.insert("db", "users", Json{{"_key", "4"}}); }), 1210);

  IndexSpec name_unique;
  name_unique.fields = {"name"};
  name_unique.unique = true;
  // The differing repo values keep these two apart in the existing (repo, sha) index, where they
  // become (q, null) and (z, null). They clash only on name, for the index built next.
  engine.insert("db", "users", Json{{"_key", "5"}, {"name", "dup"}, {"repo", "q"}});
  engine.insert("db", "users", Json{{"_key", "6"}, {"name", "dup"}, {"repo", "z"}});
  try {
    engine.ensure_index("db", "users", name_unique);
    FAIL();
  } catch (const ArangoError& e) {
    EXPECT_EQ(e.code(), 1210);
    EXPECT_EQ(e.http_status(), 400);
  }
  // The failed build must leave no half-made index behind, so the count is still two.
  EXPECT_EQ(engine.list_indexes("db", "users").size(), 2u);
  name_unique.sparse = true;
  // Without uniqueness the two "dup" names are allowed, so the same field can now be indexed.
  name_unique.unique = false;
  auto sparse = engine.ensure_index("db", "users", name_unique);
  EXPECT_TRUE(sparse.second);
  engine.drop_index("db", "users", sparse.first.id);
  EXPECT_EQ(error_code([&] { engine.drop_index("db", "users", sparse.first.id); }), 1212);
  IndexSpec bad;
  bad.type = "fulltext";
  bad.fields = {"x"};
  EXPECT_EQ(error_code([&] { engine.ensure_index("db", "users", bad); }), 10);
}

TEST_F(DocumentsTest, CommitHookSnapshotAndReplay) {
  std::vector<Mutation> log;
  // The hook receives a batch of mutations per call; flattening them gives one log in commit
  // order. It is installed after SetUp, so creating the database and collections is not logged.
  engine.set_commit_hook([&](const std::vector<Mutation>& ms) { log.insert(log.end(), ms.begin(), ms.end()); });
  engine.insert("db", "users", Json{{"_key", "a"}, {"n", 1}});
  engine.query("db", "FOR i IN 1..3 INSERT {_key: CONCAT('k', i)} INTO users");
  engine.remove("db", "users", "k2");
  IndexSpec spec;
  spec.fields = {"n"};
  engine.ensure_index("db", "users", spec);
  // One insert, three puts from the query, one remove and one index creation. Hence log[1] is the
  // put of k1 and log[4] the removal of k2.
  ASSERT_EQ(log.size(), 6u);
  EXPECT_EQ(log[1].kind, Mutation::Kind::kPut);
  EXPECT_EQ(log[4].kind, Mutation::Kind::kRemove);
  // A write's mutation gives the document as stored, system attributes first.
  Json put = log[1].to_json()["data"];
  EXPECT_EQ(put, *engine.get("db", "users", "k1"));
  EXPECT_EQ(put.begin().key(), "_key");
  std::string text;
  log[1].append_json(text);
  EXPECT_EQ(Json::parse(text), log[1].to_json());

  // A failing hook aborts the statement.
  engine.set_commit_hook([](const std::vector<Mutation>&) { throw make_error(4, "disk full"); });
  EXPECT_EQ(error_code([&] { engine.insert("db", "users", Json{{"_key", "lost"}}); }), 4);
  // The error reaches the caller and the document must not become visible: what the hook did not
  // accept is not kept.
  EXPECT_FALSE(engine.get("db", "users", "lost"));
  engine.set_commit_hook(nullptr);

  Engine replayed;
  std::vector<Mutation> journal;
  // Each mutation goes through JSON text and back, so the replay also tests that nothing is lost
  // in serialization.
  for (const auto& m : engine.snapshot()) journal.push_back(Mutation::from_json(Json::parse(m.to_json().dump())));
  replayed.apply(journal);
  // Documents a, k1 and k3 remain, since k2 was removed before the snapshot.
  EXPECT_EQ(replayed.count("db", "users"), 3u);
  EXPECT_EQ(*replayed.get("db", "users", "a"), *engine.get("db", "users", "a"));
  EXPECT_EQ(replayed.list_indexes("db", "users").size(), 2u);
  EXPECT_EQ(replayed.get_collection("db", "knows").type, CollectionType::kEdge);
  // Generated keys after a replay do not collide with replayed ones.
  replayed.apply({Mutation{Mutation::Kind::kPut, "db", "users", Json{{"_key", "99999999999999999"}, {"_id", "users/99999999999999999"}, {"_rev", "_x"}}}});
  WriteResult fresh = replayed.insert("db", "users", Json::object());
  // The replayed numeric key must push the key generator past it. stoull throws if the generated
  // key does not start with a number, which would fail the test too.
  EXPECT_GT(std::stoull(fresh.key), 99999999999999999ull);
  EXPECT_EQ(error_code([&] { Mutation::from_json(Json{{"op", "zap"}, {"db", "x"}}); }), 10);
}

// "k12" and the like (appended, not "k" + text: GCC 12 warns wrongly there).
std::string named(const char* head, int i) {
  std::string out(head);
  out += std::to_string(i);
  return out;
}

// A statement writing many documents updates its indexes side by side; they
// must lead every lookup to what one write at a time leaves (no candidate
// missing, none left over from a document's earlier version).
TEST_F(DocumentsTest, LargeStatementsLeaveTheIndexesOfSingleWrites) {
  // The reference engine: it gets the same data through one call per document, while the fixture's
  // engine gets three bulk statements.
  Engine single;
  single.create_database("db");
  for (Engine* e : {&engine, &single}) {
    e->create_collection("db", "links", CollectionType::kEdge);
    for (std::vector<std::string> fields : {std::vector<std::string>{"repo"}, {"repo", "file"}, {"name"}, {"n"}}) {
      IndexSpec spec;
      spec.fields = fields;
      e->ensure_index("db", "links", spec);
    }
  }
  // Four indexes and the two edge indexes over 3000 documents: well past
  // the size from which the indexes are written side by side.
  const int n = 3000;
  // Every indexed field depends on round, so an update moves index entries. For i = 7, file goes
  // from f7 to f8 and n from 7 to 8. In round 0 every name is n0.
  auto doc = [](int i, int round) {
    return Json{{"_key", named("k", i)},
                {"_from", named("v/", (i + round) % 97)},
                {"_to", named("w/", (i * 7 + round) % 89)},
                {"repo", (i + round) % 3 ? "a" : "b"},
                {"file", named("f", (i + round) % 50)},
                {"name", named("n", (i * round) % 40)},
                {"n", i % 11 + round}};
  };
  Json inserts = Json::array(), updates = Json::array(), removals = Json::array();
  for (int i = 0; i < n; ++i) inserts.push_back(doc(i, 0));
  // Updates touch even numbers and removals every fourth odd one, so no document is both updated
  // and removed. That leaves 3000 - 750 = 2250 documents.
  for (int i = 0; i < n; i += 2) updates.push_back(doc(i, 1));
  for (int i = 1; i < n; i += 4) removals.push_back(named("k", i));
  engine.query("db", "FOR d IN @docs INSERT d INTO links", Json{{"docs", inserts}});
  engine.query("db", "FOR d IN @docs UPDATE d IN links", Json{{"docs", updates}});
  engine.query("db", "FOR k IN @keys REMOVE k IN links", Json{{"keys", removals}});
  for (const auto& d : inserts) single.insert("db", "links", d);
  for (const auto& d : updates) single.update("db", "links", d["_key"], d);
  for (const auto& k : removals) single.remove("db", "links", k);

  // Some values exist only after the update, such as name n12 and n = 11 (10 + 1), so they find
  // missing new entries. Others, such as n0, were left by many documents and find stale ones. No
  // index starts with file, so the last filter has none to lead with.
  std::vector<std::pair<std::string, Json>> lookups = {
      {"FILTER d.repo == @v", "a"}, {"FILTER d.repo == @v", "b"},
      {"FILTER d.repo == 'a' AND d.file == @v", "f7"}, {"FILTER d.name == @v", "n0"},
      {"FILTER d.name == @v", "n12"}, {"FILTER d.n == @v", 1}, {"FILTER d.n == @v", 11},
      {"FILTER d._from == @v", "v/5"}, {"FILTER d._to == @v", "w/3"},
      {"FILTER d.file IN @v", Json{"f1", "f2"}}};
  for (const auto& [filter, value] : lookups) {
    // Sorting by _key makes the results comparable whatever order the candidates come in.
    std::string text = "FOR d IN links " + filter + " SORT d._key RETURN [d._key, d.name, d.n]";
    QueryResult got = engine.query("db", text, Json{{"v", value}});
    QueryResult want = single.query("db", text, Json{{"v", value}});
    EXPECT_EQ(got.result, want.result) << filter << " " << value;
    // Guards against a lookup that matches nothing, where two empty results would agree without
    // proving anything.
    EXPECT_FALSE(want.result.empty()) << filter << " " << value;
    // A stale entry that the filter discards would not change the result, but it would raise the
    // number of scanned or filtered documents, so these counts are compared as well.
    for (const char* stat : {"scannedIndex", "scannedFull", "filtered"})
      EXPECT_EQ(got.extra["stats"][stat], want.extra["stats"][stat]) << filter << " " << value << " " << stat;
  }
  EXPECT_EQ(engine.count("db", "links"), single.count("db", "links"));
}

}  // namespace
}  // namespace graphdb
