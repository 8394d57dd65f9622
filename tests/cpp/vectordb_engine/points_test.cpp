/*
 * Drives the engine through its request methods and checks what a client would see: stored points,
 * payload edits, deletion, paging, error texts and collection info. Later tests compare two routes
 * to the same result: replayed records against the live engine, large bodies against small ones,
 * filters across collections set up differently, and the plain upsert reader against the general
 * one. Most tests start from the fixture's empty collection "c" and add their own collections or
 * engines beside it.
 */
#include "engine_fixture.hpp"

namespace vectordb {
namespace {

TEST_F(EngineTest, UpsertReplacesWholePointsAndHonoursUpdateFilter) {
  upsert(R"([{"id": 1, "vector": {"d": [1, 0, 0], "s": {"indices": [5, 2], "values": [1, 2]}},
              "payload": {"lock_token": 7, "keep": 1}},
             {"id": 2, "vector": {"d": [0, 1, 0]}, "payload": {"lock_token": 3}}])");
  // The guard is judged on the stored point, not the incoming one. Point 1 holds token 7, which is
  // neither empty nor below 5, so it stays; point 2 holds 3 and is replaced; point 3 does not
  // exist yet and is simply inserted.
  Json guard = J(R"({"should": [{"is_empty": {"key": "lock_token"}}, {"key": "lock_token", "range": {"lt": 5}}]})");
  engine.upsert("c", Json{{"points", J(R"([{"id": 1, "payload": {"lock_token": 5}},
                                          {"id": 2, "payload": {"lock_token": 5}},
                                          {"id": 3, "payload": {"lock_token": 5}}])")},
                          {"update_filter", guard}});
  // Id 4 was never stored, and retrieve leaves it out instead of failing, hence three results.
  Json got = engine.retrieve("c", J(R"({"ids": [1, 2, 3, 4], "with_vector": true})"));
  ASSERT_EQ(got.size(), 3u);
  EXPECT_EQ(got[0]["payload"], J(R"({"lock_token": 7, "keep": 1})"));
  // Sparse indices come back sorted; the Cosine vector as stored (normalised).
  EXPECT_EQ(got[0]["vector"]["s"]["indices"], J("[2, 5]"));
  EXPECT_EQ(got[1]["payload"], J(R"({"lock_token": 5})"));
  EXPECT_EQ(got[1]["vector"], Json::object());  // replaced: the vector not given is gone
  EXPECT_EQ(got[2]["id"], 3);

  // In this mode a new id is skipped: 9 is not created and the count stays 3.
  engine.upsert("c", J(R"({"points": [{"id": 1, "payload": {}}, {"id": 9, "payload": {}}], "update_mode": "update_only"})"));
  EXPECT_EQ(engine.count("c", J("{}"))["count"], 3);
  // Here the roles are reversed: 9 is added, while the existing point 2 keeps its payload, as the
  // last check shows.
  engine.upsert("c", J(R"({"points": [{"id": 2, "payload": {"x": 1}}, {"id": 9, "payload": {}}], "update_mode": "insert_only"})"));
  EXPECT_EQ(engine.count("c", J("{}"))["count"], 4);
  EXPECT_EQ(engine.retrieve("c", J(R"({"ids": [2]})"))[0]["payload"], J(R"({"lock_token": 5})"));
}

TEST_F(EngineTest, PayloadWritesMergeOverwriteAndSetNested) {
  upsert(R"([{"id": 1, "payload": {"a": 1, "b": {"c": 2}}}, {"id": 2, "payload": {"a": 2}}])");
  // The last argument chooses between merging (false) and replacing the whole payload (true).
  engine.set_payload("c", J(R"({"payload": {"z": true}, "points": [1]})"), false);
  // With "key" the new members are merged into the object under "b", so "c" survives beside "d".
  engine.set_payload("c", J(R"({"payload": {"d": 3}, "points": [1], "key": "b"})"), false);
  // The filter finds point 2 by its a of 2; after the replacement that key is gone.
  engine.set_payload("c", J(R"({"payload": {"only": 1}, "filter": {"must": [{"key": "a", "match": {"value": 2}}]}})"), true);
  Json got = engine.retrieve("c", J(R"({"ids": [1, 2]})"));
  EXPECT_EQ(got[0]["payload"], J(R"({"a": 1, "b": {"c": 2, "d": 3}, "z": true})"));
  EXPECT_EQ(got[1]["payload"], J(R"({"only": 1})"));
  // An explicit id that is not stored is an error for payload writes, unlike for deletion, which
  // ignores it.
  EXPECT_EQ(status_of([&] { engine.set_payload("c", J(R"({"payload": {"a": 1}, "points": [99]})"), false); }), 404);
}

TEST_F(EngineTest, DeleteByIdsAndByFilter) {
  upsert(R"([{"id": 1, "payload": {"r": "a"}}, {"id": 2, "payload": {"r": "b"}}, {"id": 3, "payload": {"r": "a"}}])");
  // Id 77 does not exist and is passed over, so only point 2 disappears from the three.
  engine.delete_points("c", J(R"({"points": [2, 77]})"));
  EXPECT_EQ(engine.count("c", J("{}"))["count"], 2);
  engine.delete_points("c", J(R"({"filter": {"must": [{"key": "r", "match": {"value": "a"}}]}})"));
  EXPECT_EQ(engine.count("c", J("{}"))["count"], 0);
  // Freed slots are reused without leaking old state.
  upsert(R"([{"id": 4, "vector": {"s": {"indices": [1], "values": [1]}}}])");
  // Just the new point may come back; an extra id would mean that a deleted point was still
  // reachable.
  EXPECT_EQ(query_ids(R"({"query": {"indices": [1], "values": [1]}, "using": "s"})"), std::vector<Json>{Json(4)});
}

TEST_F(EngineTest, ScrollPagesInIdOrderWithIntegersBeforeUuids) {
  // Points go in out of order, and one UUID is written without hyphens. Pages return integers by
  // value, 3 before 10, then UUIDs in their hyphenated form.
  upsert(R"([{"id": "00000000-0000-0000-0000-000000000002", "payload": {"k": 1}},
             {"id": "00000000000000000000000000000001", "payload": {"k": 1}},
             {"id": 10, "payload": {"k": 2}}, {"id": 3, "payload": {"k": 1}}])");
  Json page = engine.scroll("c", J(R"({"limit": 2, "with_payload": false})"));
  EXPECT_EQ(ids_of(page["points"]), (std::vector<Json>{Json(3), Json(10)}));
  EXPECT_FALSE(page["points"][0].contains("payload"));
  // The offset is the first id of the next page, not the last of this one, so passing it back
  // neither skips nor repeats a point.
  EXPECT_EQ(page["next_page_offset"], "00000000-0000-0000-0000-000000000001");
  page = engine.scroll("c", Json{{"offset", page["next_page_offset"]}, {"limit", 5}});
  EXPECT_EQ(page["points"].size(), 2u);
  EXPECT_EQ(page["points"][1]["payload"], J(R"({"k": 1})"));
  // A null offset marks the end; a caller paging in a loop stops on it.
  EXPECT_TRUE(page["next_page_offset"].is_null());
  // Offset 4 names no stored point; the scan starts at the next id in order. That is 10, whose k
  // is 2, so the filter moves on to the first UUID.
  page = engine.scroll("c", J(R"({"filter": {"must": [{"key": "k", "match": {"value": 1}}]}, "limit": 1, "offset": 4})"));
  EXPECT_EQ(page["points"][0]["id"], "00000000-0000-0000-0000-000000000001");
  EXPECT_EQ(engine.count("c", J(R"({"filter": {"must": [{"key": "k", "match": {"value": 1}}]}})"))["count"], 3);
}

// One refused request: a label for failure messages, the call to make, and the status and opening
// of the error text it must produce.
struct ErrorCase {
  const char* what;
  std::function<void(Engine&)> call;
  int status;
  const char* message_start;
};

TEST_F(EngineTest, ErrorsCarryStatusAndText) {
  // The rows share one engine and run in order, and the count after the loop relies on none of
  // them storing a point. Among these rows, a value of the wrong kind gives 400, while a
  // well-formed one breaking a rule, such as limit 0 or sparse lists of unequal length, gives 422.
  std::vector<ErrorCase> cases = {
      {"missing collection", [](Engine& e) { e.count("nope", J("{}")); }, 404,
       "Not found: Collection `nope` doesn't exist!"},
      {"existing collection", [](Engine& e) { e.create_collection("c", J("{}")); }, 409,
       "Wrong input: Collection `c` already exists!"},
      {"dimension", [](Engine& e) { e.upsert("c", J(R"({"points": [{"id": 1, "vector": {"d": [1, 0]}}]})")); }, 400,
       "Wrong input: Vector dimension error: expected dim: 3, got 2"},
      {"vector name", [](Engine& e) { e.upsert("c", J(R"({"points": [{"id": 1, "vector": {"x": [1, 0, 0]}}]})")); },
       400, "Wrong input: Not existing vector name error: x"},
      {"bad id", [](Engine& e) { e.upsert("c", J(R"({"points": [{"id": "abc"}]})")); }, 400,
       "Format error in JSON body: value abc is not a valid point ID"},
      {"negative id", [](Engine& e) { e.retrieve("c", J(R"({"ids": [-1]})")); }, 400, "Format error in JSON body"},
      {"limit 0", [](Engine& e) { e.scroll("c", J(R"({"limit": 0})")); }, 422, "Validation error in JSON body"},
      {"sparse lengths", [](Engine& e) { e.upsert("c", J(R"({"points": [{"id": 1, "vector": {"s": {"indices": [1], "values": []}}}]})")); },
       422, "Validation error in JSON body"},
      {"fusion alone", [](Engine& e) { e.query("c", J(R"({"query": {"fusion": "rrf"}})")); }, 400, "Wrong input"},
  };
  for (const auto& c : cases) {
    std::string message;
    // status_of returns 0 when nothing is thrown, so an accepted request fails this check too,
    // with an empty message.
    EXPECT_EQ(status_of([&] { c.call(engine); }, &message), c.status) << c.what;
    // Only the beginning is compared, which lets the rest of the text vary.
    EXPECT_EQ(message.rfind(c.message_start, 0), 0u) << c.what << ": " << message;
  }
  // A refused batch changes nothing.
  EXPECT_EQ(engine.count("c", J("{}"))["count"], 0);
}

TEST_F(EngineTest, CollectionInfoMirrorsTheCreationRequest) {
  // A single vector configuration given directly, without a name around it, creates the unnamed
  // vector; points then pass a bare array.
  engine.create_collection("q", J(R"({"vectors": {"size": 2, "distance": "Dot"},
                                      "quantization_config": {"scalar": {"type": "int8"}},
                                      "optimizers_config": {"indexing_threshold": 10}})"));
  engine.create_index("q", J(R"({"field_name": "repo", "field_schema": "keyword"})"));
  // Only point 1 has a "repo", so the index below reports 1 point although the collection holds 2.
  engine.upsert("q", J(R"({"points": [{"id": 1, "vector": [1, 2], "payload": {"repo": "r"}}, {"id": 2, "vector": [3, 4]}]})"));
  Json info = engine.collection_info("q");
  EXPECT_EQ(info["points_count"], 2);
  EXPECT_EQ(info["config"]["params"]["vectors"], J(R"({"size": 2, "distance": "Dot"})"));
  EXPECT_EQ(info["config"]["quantization_config"], J(R"({"scalar": {"type": "int8"}})"));
  // The request says "optimizers_config", but the info reports it under "optimizer_config".
  EXPECT_EQ(info["config"]["optimizer_config"]["indexing_threshold"], 10);
  EXPECT_EQ(info["payload_schema"], J(R"({"repo": {"data_type": "keyword", "points": 1}})"));
  // The unnamed vector comes back as a bare array.
  EXPECT_EQ(engine.retrieve("q", J(R"({"ids": [2], "with_vector": true})"))[0]["vector"], J("[3.0, 4.0]"));
  // Deleting a collection that is already gone returns false and does not throw.
  EXPECT_TRUE(engine.delete_collection("q"));
  EXPECT_FALSE(engine.delete_collection("q"));
}

TEST_F(EngineTest, CommittedRecordsAndSnapshotsRebuildTheSameState) {
  // Records are copied into strings because the string_view given to the hook does not own its
  // bytes.
  std::vector<std::string> journal;
  Engine source;
  // The hook is set before the first write; otherwise the journal would lack the collection's
  // creation and could not be replayed on an empty engine.
  source.set_commit_hook([&](std::string_view r) { journal.emplace_back(r); });
  source.create_collection("c", J(R"({"vectors": {"d": {"size": 3, "distance": "Euclid"}}, "sparse_vectors": {"s": {}}})"));
  source.create_index("c", J(R"({"field_name": "k", "field_schema": "integer"})"));
  source.upsert("c", J(R"({"points": [{"id": 1, "vector": {"d": [1, 2, 3], "s": {"indices": [3], "values": [0.5]}}, "payload": {"k": 1}},
                                     {"id": "550e8400-e29b-41d4-a716-446655440000", "vector": {"d": [0, 0, 1]}, "payload": {"k": 2}}]})"));
  source.set_payload("c", J(R"({"payload": {"m": 1}, "points": [1]})"), false);
  // Removes the UUID point by filter, so replay has to reproduce a deletion as well as additions.
  source.delete_points("c", J(R"({"filter": {"must": [{"key": "k", "match": {"value": 2}}]}})"));
  EXPECT_THROW(source.upsert("c", J(R"({"points": [{"id": 5, "vector": {"d": [1]}}]})")), ApiError);
  // Five writes were committed: the collection, the index, the upsert, the payload change and the
  // deletion.
  EXPECT_EQ(journal.size(), 5u);  // the refused upsert is not journalled

  Engine replayed, restored;
  // Records must be applied in the order they were committed, since later ones refer to the
  // collection and points made by earlier ones.
  for (const auto& r : journal) replayed.apply_record(r);
  // A snapshot emits records in the form apply_record takes, so state can be rebuilt from it
  // without the journal.
  source.snapshot({}, [&](std::string_view r) { restored.apply_record(r); });
  Json all = J(R"({"with_vector": true, "limit": 100})");
  for (Engine* e : {&replayed, &restored}) {
    EXPECT_EQ(e->scroll("c", all), source.scroll("c", all));
    // Scroll covers the points; this adds the configuration, counts and payload schema.
    EXPECT_EQ(e->collection_info("c"), source.collection_info("c"));
  }
}

}  // namespace
}  // namespace vectordb

namespace vectordb {
namespace {

// A large upsert body is read on several threads: the points stored and
// the errors reported are those of reading it in one pass (small bodies).
TEST_F(EngineTest, LargeUpsertBodiesReadAsSmallOnes) {
  // Both collections must have the same layout, as their contents are compared directly at the
  // end.
  const char* layout = R"({"vectors": {"d": {"size": 64, "distance": "Dot"}}, "sparse_vectors": {"s": {}}})";
  engine.create_collection("big", J(layout));
  engine.create_collection("small", J(layout));
  Json points = Json::array();
  for (int i = 0; i < 800; ++i) {
    std::vector<float> row(64);
    // Fractions with many digits make the text long and show any difference in how the two routes
    // parse floats.
    for (int k = 0; k < 64; ++k) row[k] = 0.123456789f * float(i * 64 + k);
    // Neighbouring points share a sparse index: point 5 has 5 and 6, point 6 has 6 and 7.
    Json p = Json{{"id", i}, {"vector", Json{{"d", row}, {"s", Json{{"indices", {i, i + 1}}, {"values", {0.5, 1.5}}}}}}};
    // Every third point, starting with 0, has no payload, so the reader must keep payloads lined
    // up with their points across gaps.
    if (i % 3) p["payload"] = Json{{"n", i}, {"tags", {"a", i % 2 ? "b" : "c"}}};
    points.push_back(std::move(p));
  }
  std::string text = Json{{"points", points}, {"update_mode", "upsert"}}.dump();
  // 256 << 10 is 262144 bytes. If someone shrinks the points, this stops the test instead of
  // letting it compare two single-pass readings.
  ASSERT_GT(text.size(), size_t(256) << 10);  // large enough to be split
  engine.upsert_text("big", text, 64);
  // Eight requests of 100 points keep each body small, giving the reference result.
  for (size_t i = 0; i < points.size(); i += 100)
    engine.upsert("small", Json{{"points", Json(points.begin() + i, points.begin() + i + 100)}});
  Json all = J(R"({"with_vector": true, "limit": 1000})");
  EXPECT_EQ(engine.scroll("big", all), engine.scroll("small", all));

  // A bad point deep in a large body: the one-pass error, nothing stored.
  points[700]["vector"]["d"] = Json::array({1, 2});
  std::string one_pass, split;
  // The bad point is sent alone to obtain the reference message; the large body must give the same
  // text although the point sits at position 700.
  EXPECT_EQ(status_of([&] { engine.upsert("small", Json{{"points", Json::array({points[700]})}}); }, &one_pass), 400);
  EXPECT_EQ(status_of([&] { engine.upsert_text("big", Json{{"points", points}}.dump(), 64); }, &split), 400);
  EXPECT_EQ(split, one_pass);
  // Cutting off the last 30 bytes leaves the JSON unclosed, so the fault shows only at the very
  // end of the body.
  EXPECT_EQ(status_of([&] { engine.upsert_text("big", text.substr(0, text.size() - 30), 64); }), 400);
  EXPECT_EQ(engine.count("big", J("{}"))["count"], 800);
}

// Filters run on columns of the payloads' keys (query, count) and on the
// payloads themselves (scroll): both agree, with a declared index, without
// one, and when the collection has more keys than columns.
TEST_F(EngineTest, PayloadColumnsLeaveFilterResultsUnchanged) {
  // "plain" serves as the reference, "indexed" declares two keys, and "crowded" is filled with
  // keys before the real points arrive. None has vectors, as only filters matter here.
  engine.create_collection("plain", J("{}"));
  engine.create_collection("indexed", J("{}"));
  engine.create_index("indexed", J(R"({"field_name": "repo", "field_schema": "keyword"})"));
  engine.create_index("indexed", J(R"({"field_name": "n", "field_schema": "integer"})"));
  engine.create_collection("crowded", J("{}"));
  Json crowd = Json::object();
  // The keys "0k" to "69k" take up columns first, so that "repo", "lang" and "n" come later than
  // 70 others.
  for (int k = 0; k < 70; ++k) crowd[std::to_string(k) + "k"] = k;
  engine.upsert("crowded", Json{{"points", Json::array({Json{{"id", 100}, {"payload", crowd}}})}});
  // The same key holds different types on purpose: "repo" is a text, a list, a number, null, empty
  // or absent, and "n" is 1, 1.0, "1", true, a list or an object. A column that blurred such types
  // would change an answer below.
  Json points = J(R"([{"id": 1, "payload": {"repo": "a", "lang": "py", "n": 1}}, {"id": 2, "payload": {"repo": ["a", "b"], "n": 1.0}},
                      {"id": 3, "payload": {"repo": 5, "lang": "go", "n": "1"}}, {"id": 4, "payload": {}},
                      {"id": 5, "payload": {"repo": "b", "lang": "go", "n": true}}, {"id": 6, "payload": {"repo": null, "n": []}},
                      {"id": 7, "payload": {"repo": "a", "lang": ["go", "py"], "n": [2, null]}},
                      {"id": 8, "payload": {"lang": "py", "n": {"x": 1}}}, {"id": 9, "payload": {"n": -3, "repo": ""}}])");
  // No expected ids are listed; the scroll of "plain" supplies them. After the edits below, repo
  // "a" matches points 1, 2 and 7, and the min_should row leaves only 7, whose lang list holds
  // both "go" and "py". Repo "b" with ids 5 and 2 leaves only 2, because point 5 has become "c".
  const char* filters[] = {
      R"({"must": [{"key": "repo", "match": {"value": "a"}}]})",
      R"({"must": [{"key": "repo", "match": {"any": ["b", "zz"]}}]})",
      R"({"must": [{"key": "repo", "match": {"any": [5]}}]})",
      R"({"must": [{"key": "repo", "match": {"except": ["a"]}}]})",
      R"({"must": [{"key": "repo", "match": {"value": "never"}}]})",
      R"({"must": [{"key": "repo", "match": {"value": "b"}}, {"has_id": [5, 2]}]})",
      R"({"must": [{"key": "n", "match": {"value": 1}}]})",
      R"({"must": [{"key": "n", "match": {"value": true}}]})",
      R"({"must": [{"key": "n", "range": {"gte": 1}}]})",
      R"({"must": [{"key": "n", "range": {"lt": 0}}]})",
      R"({"must": [{"key": "n", "values_count": {"gt": 1}}]})",
      R"({"must": [{"is_empty": {"key": "n"}}]})",
      R"({"must": [{"is_null": {"key": "repo"}}]})",
      R"({"must_not": [{"is_empty": {"key": "lang"}}]})",
      R"({"must": [{"key": "lang", "match": {"text": "PY"}}]})",
      R"({"must": [{"key": "nowhere", "match": {"value": "a"}}]})",
      R"({"must_not": [{"key": "nowhere", "match": {"value": "a"}}]})",
      R"({"must": [{"key": "repo", "match": {"value": "a"}}, {"key": "lang", "match": {"value": "py"}}]})",
      R"({"must": [{"key": "repo", "match": {"any": ["a", "b"]}}], "must_not": [{"key": "lang", "match": {"value": "py"}}]})",
      R"({"must": [{"key": "repo", "match": {"value": "a"}}], "should": [{"key": "lang", "match": {"value": "go"}}, {"has_id": [1]}]})",
      R"({"must": [{"key": "repo", "match": {"value": "a"}}], "min_should": {"conditions": [{"key": "lang", "match": {"value": "py"}}, {"key": "lang", "match": {"value": "go"}}], "min_count": 2}})",
      R"({"should": [{"must": [{"key": "n", "range": {"gt": 0}}], "must_not": [{"key": "repo", "match": {"value": "a"}}]}]})",
  };
  for (const char* c : {"plain", "indexed", "crowded"}) {
    engine.upsert(c, Json{{"points", points}});
    // These edits follow the upsert so that columns must also track changed payloads. Point 5
    // keeps its other keys, while point 4 has its whole payload replaced.
    engine.set_payload(c, J(R"({"payload": {"repo": "c"}, "points": [5]})"), false);
    engine.set_payload(c, J(R"({"payload": {"repo": "b"}, "points": [4]})"), true);
    // Removes the point that carried the 70 keys, so all three collections hold the same nine
    // points. In the other two the id does not exist and the call changes nothing.
    engine.delete_points(c, J(R"({"points": [100]})"));
  }
  for (const char* f : filters) {
    // A limit of 20 exceeds the nine points, so no result is cut short and the count can be
    // compared with the list's size.
    Json body = Json{{"filter", J(f)}, {"limit", 20}, {"with_payload", false}};
    Json expected = engine.scroll("plain", body)["points"];  // payload by payload
    for (const char* c : {"plain", "indexed", "crowded"}) {
      EXPECT_EQ(engine.scroll(c, body)["points"], expected) << c << " " << f;
      // A query without a vector lists the points its filter admits.
      EXPECT_EQ(ids_of(engine.query(c, body)["points"]), ids_of(expected)) << c << " " << f;
      EXPECT_EQ(engine.count(c, body)["count"], expected.size()) << c << " " << f;
    }
  }
}

}  // namespace
}  // namespace vectordb


#include "upsert_reader.hpp"

namespace vectordb {
namespace {

// What a reading of an upsert body gave: each point's id, vectors and
// payload (its text read back) and the other members; or the error.
Json reading(const CollectionConfig& config, const std::string& text, bool general) {
  // Results and errors both become Json, so a single equality check covers a pair of readings
  // whichever way they end. Exceptions other than ApiError pass through and fail the test.
  try {
    UpsertBody b = general ? read_upsert_general(config, text, 16) : read_upsert(config, text, 16);
    Json points = Json::array();
    for (size_t i = 0; i < b.points.size(); ++i) {
      Json p = {{"id", b.points.ids[i].to_json()}};
      for (size_t v = 0; v < config.dense.size(); ++v) {
        // A vector that was not given is left out of the result; adding its row anyway would make
        // it look like supplied values.
        if (!b.points.dense[v].present[i]) continue;
        // Dense rows lie in one flat array with a fixed width per point: at size 3, point 2 starts
        // at element 6. The index counts all points, including those without this vector.
        const float* row = b.points.dense[v].rows.data() + i * config.dense[v].size;
        p[config.dense[v].name] = std::vector<float>(row, row + config.dense[v].size);
      }
      for (size_t v = 0; v < config.sparse.size(); ++v) {
        if (!b.points.sparse[v].present[i]) continue;
        // Sparse vectors vary in length, so each point has a start and an end offset into the
        // shared index and value arrays.
        size_t from = b.points.sparse_begin(v, i), to = b.points.sparse[v].ends[i];
        const auto& col = b.points.sparse[v];
        p[config.sparse[v].name] = {{"indices", std::vector<uint32_t>(col.indices.begin() + from, col.indices.begin() + to)},
                                    {"values", std::vector<float>(col.values.begin() + from, col.values.begin() + to)}};
      }
      // Empty text stands for no payload and becomes null. Parsing the rest compares meaning, not
      // spacing or key order.
      p["payload"] = b.points.payload(i).empty() ? Json() : Json::parse(b.points.payload(i));
      points.push_back(p);
    }
    return Json{{"points", points}, {"rest", b.rest}};
  } catch (const ApiError& e) {
    // Status and message are both kept, so the two readers must agree on the wording and not just
    // on refusing.
    return Json{{"status", e.status()}, {"error", e.what()}};
  }
}

// Bodies in the plain shape are read without JSON values, the others the
// general way: both readings agree on every body, points and errors alike.
TEST(UpsertReading, PlainAndGeneralReadingsAgree) {
  // The readers need only the configuration, so it is parsed directly and no engine is created.
  CollectionConfig config = CollectionConfig::parse(
      J(R"({"vectors": {"d": {"size": 3, "distance": "Cosine"}, "e": {"size": 2, "distance": "Dot"}},
            "sparse_vectors": {"s": {"modifier": "idf"}}})"));
  // Several rows sit just past a limit: 4294967296 is 2^32, one more than a 32-bit index can hold;
  // 1e39 exceeds the largest float, about 3.4e38; -9223372036854775809 is one below the smallest
  // signed 64-bit integer. Others put brackets, commas and escaped quotes inside strings, where a
  // scan for the end of a point must not stop, or repeat a key.
  const char* bodies[] = {
      R"({"points": [{"id": 1, "vector": {"d": [1, 2, 2], "s": {"indices": [9, 2, 4], "values": [1, 0.5, 2]}},
                      "payload": {"repo": "a", "n": 1, "f": 1.5e3, "t": true, "z": null, "nested": {"a": [1, {"b": "c"}]},
                      "text": "tab\there \"quoted\" \u00e9\ud83d\ude00 \u0001"}}]})",
      R"({"points": [{"payload": {"k": 1}, "vector": {"s": {"values": [3, 4], "indices": [7, 1]}}, "id": "550E8400-E29B-41D4-A716-446655440000"}]})",
      R"({"points": [{"id": 2, "vector": {"e": [0, 0]}, "payload": null}, {"id": 3, "payload": {}}, {"id": 4}]})",
      R"({"points": [{"id": 5, "payload": {"k": 1, "k": 2}}], "update_mode": "insert_only"})",
      R"({"points": [{"id": 5, "payload": {"k": 1}, "payload": null}]})",
      R"({"points": [{"id": 6, "vector": {"d": [1, 2, 3], "d": [3, 2, 1]}}]})",
      R"({"points": [{"id": 7, "payload": {"big": 18446744073709551615, "neg": -9223372036854775809}}]})",
      R"({"update_filter": {"must": [{"key": "k", "match": {"value": 1}}]}, "points": [{"id": 8, "vector": {"s": {"indices": [], "values": []}}}]})",
      R"({"points": [{"id": 10, "payload": {"s": "x, ]}, [{\"y", "t": [[1, 2], {"u": ", "}]}}, {"id": 11, "payload": {"s": "},{"}}]})",
      R"({"batch": {"ids": [1, 2], "vectors": {"e": [[1, 2], [3, 4]]}, "payloads": [{"a": 1}, null]}})",
      // Errors: each is the general reading's.
      R"({"points": [{"id": 1, "vector": {"d": [1, 2]}}]})",
      R"({"points": [{"id": 1, "vector": {"d": [1, 2, 3, 4]}}]})",
      R"({"points": [{"id": 1, "vector": {"x": [1, 2, 3]}}]})",
      R"({"points": [{"id": 1, "vector": {"d": [1, 2, 1e39]}}]})",
      R"({"points": [{"id": 1, "vector": {"d": [1, 2, "3"]}}]})",
      R"({"points": [{"id": -1}]})",
      R"({"points": [{"id": 1.5}]})",
      R"({"points": [{"vector": {"e": [1, 2]}}]})",
      R"({"points": [{"id": 1, "vector": {"s": {"indices": [1, 1], "values": [1, 2]}}}]})",
      R"({"points": [{"id": 1, "vector": {"s": {"indices": [1], "values": [1, 2]}}}]})",
      R"({"points": [{"id": 1, "vector": {"s": {"indices": [4294967296], "values": [1]}}}]})",
      R"({"points": [{"id": 1, "vector": {"s": {"indices": [1]}}}]})",
      R"({"points": [{"id": 1, "vector": [1, 2, 3]}]})",
      R"({"points": [{"id": 1, "payload": [1]}]})",
      R"({"points": [{"id": 1, "payload": {"x": 1e400}}]})",
      R"({"points": [{"id": 1, "payload": {"a": {"b": {"c": {"d": {"e": {"f": {"g": {"h": {"i": {"j": {"k": {"l": {"m": 1}}}}}}}}}}}}}}]})",
      R"({"points": [{"id": 1, "colour": "red"}]})",
      R"({"points": [{"id": 1}], "shard": 1})",
      R"({"points": [{"id": 1}, 7]})",
      R"({"points": [{"id": 1}])",
      R"([{"id": 1}])",
  };
  for (const char* body : bodies) {
    // The general reading is the reference, so a new body can be added to the table without
    // writing down its result.
    Json general = reading(config, body, true);
    EXPECT_EQ(reading(config, body, false), general) << body;
  }
  // A body large enough to be read on several threads.
  Json many = Json::array();
  // The sparse indices are i % 7, at most 6, and 9, so they never collide; a repeated index within
  // one vector would be refused.
  for (int i = 0; i < 3000; ++i)
    many.push_back(Json{{"id", i}, {"vector", {{"d", {i, 1.25, -0.5}}, {"s", {{"indices", {i % 7, 9}}, {"values", {0.5, i}}}}}},
                        {"payload", {{"n", i}, {"tag", i % 2 ? "odd" : "even"}}}});
  std::string text = Json{{"points", many}}.dump();
  // Guards the size as in the upsert test above: a smaller body would no longer exercise the
  // threaded reading.
  ASSERT_GT(text.size(), size_t(256) << 10);
  // Equality covers the order of the points too, so parts read separately must be joined in the
  // order of the text.
  EXPECT_EQ(reading(config, text, false), reading(config, text, true));
}

}  // namespace
}  // namespace vectordb
