// The statements the graph store sends, run against a small data set with
// the store's schema. Those kept in storage/arango/statements.hpp come from
// there, so the test runs exactly what production sends.
#include <gtest/gtest.h>

#include "database.hpp"
#include "kestrune/storage/arango/statements.hpp"

namespace graphdb {
namespace {

class CatalogueTest : public ::testing::Test {
 protected:
  void SetUp() override {
    engine.create_database("kg");
    for (const char* c : {"code_entities", "symbol_nodes", "commits", "files", "embedding_cache", "file_baselines",
                          "indexing_checkpoints", "repos", "merkle_tree", "repo_metadata"})
      engine.create_collection("kg", c, CollectionType::kDocument);
    for (const char* c : {"relationships", "modified_in", "file_contains", "commit_touches", "repo_dependencies"})
      engine.create_collection("kg", c, CollectionType::kEdge);
    index("code_entities", {"file"}, false, "hash");
    index("code_entities", {"repo"}, false, "hash");
    index("code_entities", {"name"}, false, "hash");
    index("commits", {"repo", "commit_sha"}, true, "hash");
    index("relationships", {"repo"}, false, "persistent");
    index("relationships", {"file"}, false, "persistent");
    index("file_baselines", {"repo", "file"}, true, "persistent");
  }

  void index(const char* c, std::vector<std::string> fields, bool unique, const char* type) {
    IndexSpec s;
    s.type = type;
    s.fields = std::move(fields);
    s.unique = unique;
    engine.ensure_index("kg", c, s);
  }

  Json q(const std::string& text, const Json& binds = Json::object()) {
    return engine.query("kg", text, binds).result;
  }

  int code(const std::string& text, const Json& binds = Json::object()) {
    try {
      engine.query("kg", text, binds);
    } catch (const ArangoError& e) {
      return e.code();
    }
    return 0;
  }

  void put(const char* c, const char* json) { engine.insert("kg", c, Json::parse(json)); }

  Engine engine;
};

namespace sql = kestrune::arango::statements;

TEST_F(CatalogueTest, FencedUpsert) {
  auto call = [&](Json token, Json owner, Json entities) {
    return q(sql::kFencedUpsert, Json{{"repo", "acme"}, {"repo_key", "acme"}, {"entities", entities},
                                 {"lock_token", token}, {"lock_owner_id", owner}})[0];
  };
  Json first = call(5, "a", Json::parse(R"([{"_key":"e1","name":"f","v":1},{"_key":7,"name":"g"},{"_key":"e1","v":2}])"));
  EXPECT_EQ(first, Json::parse(R"({"accepted":true,"stale_token":false,"owner_conflict":false,
                                   "current_token":null,"current_owner_id":null,"written":3,
                                   "name_conflict":false,"current_name":null})"));
  Json repo = *engine.get("kg", "repos", "acme");
  EXPECT_EQ(repo["last_lock_token"], 5);
  EXPECT_EQ(repo["name"], "acme");
  EXPECT_EQ(repo["lock_fenced_at"].get<std::string>().size(), 24u);
  EXPECT_EQ((*engine.get("kg", "code_entities", "e1"))["v"], 2);  // read own writes: second one updates
  EXPECT_TRUE(engine.get("kg", "code_entities", "7"));

  Json stale = call(4, "a", Json::parse(R"([{"_key":"e9"}])"));
  EXPECT_EQ(stale["stale_token"], true);
  EXPECT_EQ(stale["written"], 0);
  EXPECT_EQ(stale["current_token"], 5);
  EXPECT_FALSE(engine.get("kg", "code_entities", "e9"));

  Json conflict = call(5, "b", Json::parse(R"([{"_key":"e9"}])"));
  EXPECT_EQ(conflict["owner_conflict"], true);
  EXPECT_EQ(conflict["accepted"], false);
  EXPECT_EQ(call(5, "a", Json::array())["accepted"], true);
  EXPECT_EQ(call(5, nullptr, Json::array())["accepted"], true);
  EXPECT_EQ(call(6, "b", Json::parse(R"([{"_key":"e9"}])"))["written"], 1);
  EXPECT_EQ((*engine.get("kg", "repos", "acme"))["last_lock_owner_id"], "b");

  // One bad key fails the whole statement, ratchet included.
  EXPECT_EQ(code(sql::kFencedUpsert, Json{{"repo", "acme"}, {"repo_key", "acme"}, {"lock_token", 9},
                                     {"lock_owner_id", "c"}, {"entities", Json::parse(R"([{"_key":"ok1"},{"_key":"bad key"}])")}}),
            1221);
  EXPECT_EQ((*engine.get("kg", "repos", "acme"))["last_lock_token"], 6);
  EXPECT_FALSE(engine.get("kg", "code_entities", "ok1"));
}

TEST_F(CatalogueTest, EntityLookups) {
  put("code_entities", R"({"_key":"1","name":"run","file":"src/a.py","repo":"r","start_line":10,"type":"function","text":"def run(): pass"})");
  put("code_entities", R"({"_key":"2","name":"run[1]","file":"src/a.py","repo":"r","start_line":5,"type":"function"})");
  put("code_entities", R"({"_key":"3","name":"run[x","file":"lib/a.py","repo":"r","start_line":1,"type":"import"})");
  put("code_entities", R"({"_key":"4","name":"other","file":"a.py","repo":"s","type":"class"})");
  put("code_entities", R"({"_key":"5","name":"other","file":"a.py","repo":""})");

  // get_entity_by_name with all clauses.
  EXPECT_EQ(q(R"(FOR e IN code_entities
      FILTER (e.name == @name OR (STARTS_WITH(e.name, CONCAT(@name, '[')) AND RIGHT(e.name, 1) == ']')) AND e.file == @file AND e.repo == @repo
      SORT e.start_line ASC RETURN e._key)", Json{{"name", "run"}, {"file", "src/a.py"}, {"repo", "r"}}),
            Json::parse(R"(["2","1"])"));
  // entity_exists
  EXPECT_EQ(q("FOR e IN code_entities FILTER (e.name == @name OR STARTS_WITH(e.name, CONCAT(@name, '['))) LIMIT 1 RETURN 1",
              Json{{"name", "nothing"}}), Json::array());
  // file_exists_in_entities
  const std::string file_in_repo = sql::file_in_entities(true);
  EXPECT_EQ(q(file_in_repo, Json{{"file_path", "x/a.py"}, {"filename", "a.py"}, {"repo", "r"}}), Json::parse("[1]"));
  EXPECT_EQ(q(file_in_repo, Json{{"file_path", "x/b.py"}, {"filename", "b.py"}, {"repo", "r"}}), Json::array());
  EXPECT_EQ(q(sql::file_in_entities(false), Json{{"file_path", "x/a.py"}, {"filename", "a.py"}}), Json::parse("[1]"));
  // Base names, entity keys and modified-in edges with null and empty repo.
  EXPECT_EQ(q(sql::kEntityNamesByFile, Json{{"file", "a.py"}, {"repo", nullptr}}), Json::parse(R"(["other","other"])"));
  EXPECT_EQ(q(sql::kEntityNamesByFile, Json{{"file", "a.py"}, {"repo", ""}}), Json::parse(R"(["other"])"));
  // Entity candidates for endpoint resolution.
  EXPECT_EQ(q(R"(FOR e IN code_entities
      FILTER @repo == null OR e.repo == @repo
      FILTER e.name == @name OR (STARTS_WITH(e.name, CONCAT(@name, '[')) AND RIGHT(e.name, 1) == ']')
      FILTER @file == null OR e.file == @file
      SORT e.start_line ASC LIMIT @limit
      RETURN { id: e._id, name: e.name, file: e.file })", Json{{"repo", "r"}, {"name", "run"}, {"file", nullptr}, {"limit", 1}}),
            Json::parse(R"([{"id":"code_entities/2","name":"run[1]","file":"src/a.py"}])"));
  // Entities by file: NOT IN, LIMIT offset,count, LEFT of a missing text.
  EXPECT_EQ(q(R"(FOR e IN code_entities
      FILTER (e.file == @file_path OR e.file == @filename OR RIGHT(e.file, LENGTH(@filename) + 1) == CONCAT('/', @filename))
             AND e.type NOT IN @exclude_types
      SORT e.start_line ASC LIMIT @offset, @limit
      RETURN { name: e.name, text: LEFT(e.text, @max_text_length) })",
              Json{{"file_path", "src/a.py"}, {"filename", "a.py"}, {"exclude_types", {"import"}}, {"offset", 2},
                   {"limit", 2}, {"max_text_length", 3}}),
            Json::parse(R"([{"name":"run[1]","text":""},{"name":"run","text":"def"}])"));
  // Clearing one repository's documents.
  EXPECT_EQ(q("FOR e IN code_entities FILTER e.repo == @repo RETURN DISTINCT e.file", Json{{"repo", "r"}}),
            Json::parse(R"(["src/a.py","lib/a.py"])"));
  EXPECT_EQ(q("FOR e IN code_entities FILTER e.repo == @repo RETURN e._id", Json{{"repo", "s"}}),
            Json::parse(R"(["code_entities/4"])"));
}

TEST_F(CatalogueTest, DeletionsAndEdgeUpserts) {
  put("code_entities", R"({"_key":"1","file":"a.py","repo":"r"})");
  put("code_entities", R"({"_key":"2","file":"a.py","repo":"q"})");
  // Relationship and file-contains edge upserts by key, with _from/_to validation and updates that move endpoints.
  EXPECT_EQ(q(sql::kUpsertRelationships, Json{{"edges", Json::parse(R"([
      {"_key":"e1","_from":"code_entities/1","_to":"symbol_nodes/s1","file":"a.py","repo":"r","line":3,"type":"calls"},
      {"_key":"e2","_from":"code_entities/2","_to":"code_entities/1","file":"a.py","repo":"q","line":"7"}])")}}),
            Json::parse("[1,1]"));
  EXPECT_EQ(q(sql::kUpsertRelationships, Json{{"edges", Json::parse(R"([{"_key":"e2","_from":"files/x","_to":"code_entities/1","line":9}])")}}),
            Json::parse("[1]"));
  EXPECT_EQ((*engine.get("kg", "relationships", "e2"))["_from"], "files/x");
  EXPECT_EQ(code(sql::kUpsertRelationships, Json{{"edges", Json::parse(R"([{"_key":"e3","_from":"nokey","_to":"a/b"}])")}}), 1233);
  put("file_contains", R"({"_from":"files/a.py","_to":"code_entities/1"})");
  put("file_contains", R"({"_from":"files/b.py","_to":"code_entities/9"})");
  put("modified_in", R"({"_from":"code_entities/1","_to":"commits/c"})");

  // Relationships by file and line ranges: a text line never falls inside a numeric range.
  put("relationships", R"({"_key":"e4","_from":"a/1","_to":"a/2","file":"a.py","repo":"r","line":"5"})");
  EXPECT_EQ(q(R"(FOR rel IN relationships FILTER rel.file == @file FILTER @repo == null OR rel.repo == @repo
      FILTER rel.line != null
      FILTER LENGTH(FOR r IN @ranges FILTER rel.line >= r.start AND rel.line <= r.end LIMIT 1 RETURN 1) > 0
      REMOVE rel IN relationships RETURN 1)", Json{{"file", "a.py"}, {"repo", "r"}, {"ranges", Json::parse(R"([{"start":1,"end":5}])")}}),
            Json::parse("[1]"));
  EXPECT_FALSE(engine.get("kg", "relationships", "e1"));
  EXPECT_TRUE(engine.get("kg", "relationships", "e4"));

  // The per-file deletion, statement by statement in order.
  Json binds{{"file", "a.py"}, {"repo", "r"}};
  Json keys = q("FOR entity IN code_entities FILTER entity.file == @file FILTER @repo == null OR entity.repo == @repo RETURN entity._key", binds);
  EXPECT_EQ(keys, Json::parse(R"(["1"])"));
  EXPECT_EQ(q("FOR rel IN relationships FILTER rel.file == @file FILTER @repo == null OR rel.repo == @repo REMOVE rel IN relationships", binds),
            Json::array());
  EXPECT_EQ(q("FOR edge IN file_contains FILTER edge._to IN @entity_ids OR edge._from == @file_vertex_id REMOVE edge IN file_contains",
              Json{{"entity_ids", {"code_entities/1"}}, {"file_vertex_id", "files/a.py"}}),
            Json::array());
  EXPECT_EQ(engine.count("kg", "file_contains"), 1u);
  q("FOR edge IN modified_in FILTER edge._from IN @entity_ids REMOVE edge IN modified_in", Json{{"entity_ids", Json::array()}});
  EXPECT_EQ(engine.count("kg", "modified_in"), 1u);
  Json removed = q("FOR entity IN code_entities FILTER entity.file == @file FILTER @repo == null OR entity.repo == @repo REMOVE entity IN code_entities RETURN OLD", binds);
  ASSERT_EQ(removed.size(), 1u);
  EXPECT_EQ(removed[0]["_key"], "1");
  EXPECT_EQ(removed[0]["_id"], "code_entities/1");
  // Deleting entities by ids.
  EXPECT_EQ(q("FOR e IN code_entities FILTER e._key IN @keys REMOVE e IN code_entities RETURN 1", Json{{"keys", {"2", "zz"}}}),
            Json::parse("[1]"));
  // The truncate fallback of the full clear.
  q("FOR d IN relationships REMOVE d IN relationships");
  EXPECT_EQ(engine.count("kg", "relationships"), 0u);
}

TEST_F(CatalogueTest, PathMovesAndUpdates) {
  put("code_entities", R"({"_key":"1","file":"old.py","repo":"r","meta":{"a":1}})");
  put("relationships", R"({"_key":"e","_from":"files/old","_to":"files/x","file":"old.py","repo":"r"})");
  put("repos", R"({"_key":"r","last_commit_sha":"abc","name":"r"})");
  Json moved = q("FOR e IN code_entities FILTER e.file == @old_path FILTER @repo == null OR e.repo == @repo "
                 "UPDATE e WITH { file: @new_path, meta: {b: 2} } IN code_entities RETURN NEW",
                 Json{{"old_path", "old.py"}, {"new_path", "new.py"}, {"repo", nullptr}});
  ASSERT_EQ(moved.size(), 1u);
  EXPECT_EQ(moved[0]["file"], "new.py");
  EXPECT_EQ(moved[0]["meta"], Json::parse(R"({"a":1,"b":2})"));
  EXPECT_EQ(q("FOR e IN code_entities FILTER e.file == @f RETURN e._key", Json{{"f", "old.py"}}), Json::array());
  q("FOR r IN relationships FILTER r._from == @old_file_id FILTER @repo == null OR r.repo == @repo "
    "UPDATE r WITH { _from: @new_file_id } IN relationships",
    Json{{"old_file_id", "files/old"}, {"new_file_id", "files/new"}, {"repo", "r"}});
  EXPECT_EQ((*engine.get("kg", "relationships", "e"))["_from"], "files/new");
  EXPECT_EQ(q("FOR r IN relationships FILTER r._from == 'files/new' RETURN r._key"), Json::parse(R"(["e"])"));
  // Nulls are stored (keepNull).
  q("FOR r IN repos FILTER r._key == @repo_key UPDATE r WITH { last_commit_sha: null, last_embedded_commit_sha: null, "
    "last_summarized_commit_sha: null } IN repos", Json{{"repo_key", "r"}});
  Json repo = *engine.get("kg", "repos", "r");
  EXPECT_TRUE(repo.contains("last_commit_sha") && repo["last_commit_sha"].is_null());
  EXPECT_TRUE(repo.contains("last_embedded_commit_sha"));
  Json kept = q("UPDATE 'r' WITH {n: null, m: {y: 2}} IN repos OPTIONS {keepNull: false} RETURN NEW")[0];
  EXPECT_FALSE(kept.contains("n"));
  EXPECT_EQ(q("REMOVE 'r' IN repos RETURN OLD._key"), Json::parse(R"(["r"])"));
  EXPECT_EQ(code("REMOVE 'r' IN repos"), 1202);
  EXPECT_EQ(code("UPDATE 'r' WITH {} IN repos"), 1202);
}

TEST_F(CatalogueTest, Commits) {
  put("commits", R"({"_key":"c1","repo":"r","commit_sha":"s1","message":"Fix Parser bug","summary":null,"timestamp":"2024-01-01T00:00:00","changed_files":["src/parser.py","README"],"embedding":[0.1]})");
  put("commits", R"({"_key":"c2","repo":"r","commit_sha":"s2","message":"docs","summary":"Parser docs","timestamp":"2024-02-01T00:00:00","changed_files":["docs/parser.py"]})");
  put("commits", R"({"_key":"c3","repo":"q","commit_sha":"s3","message":"x","timestamp":"2023","changed_files":[]})");
  EXPECT_EQ(engine.count("kg", "commits"), 3u);
  // Unique (repo, commit_sha), enforced in AQL too (whole statement rolled back).
  EXPECT_EQ(code("INSERT {repo: 'r', commit_sha: 's1'} INTO commits"), 1210);
  EXPECT_EQ(code("FOR d IN [{_key:'n1', repo:'z', commit_sha:'1'}, {_key:'n2', repo:'r', commit_sha:'s2'}] INSERT d INTO commits"), 1210);
  EXPECT_FALSE(engine.get("kg", "commits", "n1"));

  // Commit lookup by sha.
  EXPECT_EQ(q("FOR c IN commits FILTER c.commit_sha == @sha LIMIT 1 RETURN c._key", Json{{"sha", "s2"}}), Json::parse(R"(["c2"])"));
  // Commits touching a file.
  const std::string commits_for_file = sql::commits_for_file();
  Json hits = q(commits_for_file, Json{{"file_path", "src/parser.py"}, {"filename", "parser.py"}, {"limit", 10}, {"repo", "r"}});
  ASSERT_EQ(hits.size(), 2u);
  EXPECT_EQ(hits[0]["sha"], "s2");
  EXPECT_TRUE(hits[0]["author"].is_null());
  EXPECT_EQ(hits[1]["matched_files"], Json::parse(R"(["src/parser.py"])"));
  // A commit without changed_files (or with a non-list) matches no file.
  put("commits", R"({"_key":"c4","repo":"r","commit_sha":"s4","changed_files":"a"})");
  put("commits", R"({"_key":"c5","repo":"r","commit_sha":"s5"})");
  EXPECT_EQ(q(commits_for_file, Json{{"file_path", "a"}, {"filename", "a"}, {"limit", 10}, {"repo", "r"}}), Json::array());
  EXPECT_EQ(q(commits_for_file, Json{{"file_path", "src/parser.py"}, {"filename", "parser.py"}, {"limit", 10},
                                     {"repo", nullptr}}).size(), 2u);
  engine.remove("kg", "commits", "c4");
  engine.remove("kg", "commits", "c5");
  // Commit text search, single term.
  EXPECT_EQ(q(R"(FOR commit IN commits FILTER @repo == null OR commit.repo == @repo
      FILTER CONTAINS(LOWER(commit.message), @q) OR (commit.summary != null AND CONTAINS(LOWER(commit.summary), @q))
      SORT commit.timestamp DESC LIMIT @limit RETURN commit.commit_sha)", Json{{"repo", nullptr}, {"q", "parser"}, {"limit", 5}}),
            Json::parse(R"(["s2","s1"])"));
  // Commit text search, several words.
  EXPECT_EQ(q(R"(FOR commit IN commits
      FILTER @repo == null OR commit.repo == @repo
      LET msg_lower = LOWER(CONCAT_SEPARATOR(' ', commit.message, commit.summary == null ? '' : commit.summary))
      LET word_hits = LENGTH(FOR w IN @words FILTER CONTAINS(msg_lower, w) RETURN 1)
      FILTER word_hits >= @min_word_matches
      SORT word_hits DESC, commit.timestamp DESC
      LIMIT @limit
      RETURN [commit.commit_sha, word_hits])", Json{{"repo", "r"}, {"words", {"parser", "bug"}}, {"min_word_matches", 1}, {"limit", 5}}),
            Json::parse(R"([["s1",2],["s2",1]])"));
  // Commit embedding and summary coverage.
  EXPECT_EQ(q(R"(LET rows = (
        FOR commit IN commits FILTER commit.repo == @repo
          LET matched = ( FOR f IN commit.changed_files FILTER @file_path == null OR f == @file_path OR f == @filename
                          OR RIGHT(f, LENGTH(@filename) + 1) == CONCAT('/', @filename) RETURN f )
          FILTER @file_path == null OR LENGTH(matched) > 0
          RETURN { has_embedding: commit.embedding != null } )
      RETURN { total_commits: LENGTH(rows), embedded_commits: LENGTH(FOR x IN rows FILTER x.has_embedding RETURN 1) })",
              Json{{"repo", "r"}, {"file_path", nullptr}, {"filename", nullptr}}),
            Json::parse(R"([{"total_commits":2,"embedded_commits":1}])"));
  EXPECT_EQ(q(R"(LET rows = ( FOR commit IN commits FILTER commit.repo == @repo
                   RETURN { has_summary: commit.summary != null AND commit.summary != '' } )
      RETURN { total_commits: LENGTH(rows), summarized_commits: LENGTH(FOR x IN rows FILTER x.has_summary RETURN 1) })",
              Json{{"repo", "r"}}),
            Json::parse(R"([{"total_commits":2,"summarized_commits":1}])"));
  // Commits with embeddings.
  EXPECT_EQ(q("FOR c IN commits FILTER c.repo == @repo FILTER c.commit_sha IN @commit_shas "
              "FILTER IS_ARRAY(c.embedding) AND LENGTH(c.embedding) > 0 RETURN 1",
              Json{{"repo", "r"}, {"commit_shas", {"s1", "s2"}}}),
            Json::parse("[1]"));
}

TEST_F(CatalogueTest, BaselinesAndCaches) {
  EXPECT_EQ(q(sql::kUpsertFileBaselines, Json{{"documents", Json::parse(R"([{"_key":"b1","repo":"r","file":"a"},{"_key":"b2","repo":"r","file":"b"}])")}}),
            Json::parse("[1,1]"));
  // Another key for the same (repo, file) violates the unique index; nothing of the batch stays.
  EXPECT_EQ(code(sql::kUpsertFileBaselines, Json{{"documents", Json::parse(R"([{"_key":"b3","repo":"r","file":"c"},{"_key":"b4","repo":"r","file":"a"}])")}}),
            1210);
  EXPECT_FALSE(engine.get("kg", "file_baselines", "b3"));
  EXPECT_EQ(q("FOR b IN file_baselines FILTER b.repo == @repo AND b.file == @file LIMIT 1 RETURN b._key",
              Json{{"repo", "r"}, {"file", "b"}}), Json::parse(R"(["b2"])"));
  EXPECT_EQ(q("FOR b IN file_baselines FILTER b.repo == @repo AND b.file == @file REMOVE b IN file_baselines RETURN 1",
              Json{{"repo", "r"}, {"file", "b"}}), Json::parse("[1]"));
  EXPECT_EQ(q("FOR b IN file_baselines FILTER b.repo == @repo REMOVE b IN file_baselines RETURN 1", Json{{"repo", "r"}}),
            Json::parse("[1]"));
  // The embedding cache: read and write.
  q("FOR doc IN @entries UPSERT { _key: doc._key } INSERT doc UPDATE doc IN embedding_cache RETURN 1",
    Json{{"entries", Json::parse(R"([{"_key":"h1","model":"m","v":[1]},{"_key":"h2","model":"n","v":[2]}])")}});
  EXPECT_EQ(q("FOR doc IN embedding_cache FILTER doc._key IN @keys AND doc.model == @model RETURN doc.v",
              Json{{"keys", {"h1", "h2", "h3"}}, {"model", "m"}}), Json::parse("[[1]]"));
  EXPECT_EQ(q("FOR doc IN embedding_cache FILTER doc._key IN @keys RETURN doc._key", Json{{"keys", {"h2", "h1"}}}),
            Json::parse(R"(["h1","h2"])"));
  // Listing repositories.
  put("repos", R"({"_key":"r1"})");
  EXPECT_EQ(q("FOR r IN repos RETURN r._key"), Json::parse(R"(["r1"])"));
}

TEST_F(CatalogueTest, DiagnosticsAndCounts) {
  put("code_entities", R"({"_key":"c1","repo":"r"})");
  put("symbol_nodes", R"({"_key":"s1","repo":"r"})");
  put("symbol_nodes", R"({"_key":"s2","repo":"r"})");
  put("relationships", R"({"_key":"r1","_from":"code_entities/c1","_to":"symbol_nodes/s1","repo":"r","type":"calls","from_kind":"code_entity","to_kind":"symbol","resolution_status":"calls:code_entity_to_symbol","file":"a.py"})");
  put("relationships", R"({"_key":"r2","_from":"code_entities/gone","_to":"code_entities/c1","repo":"r","type":"imports","from_name":"/abs/x","file":"a.py","from_kind":null})");
  put("relationships", R"({"_key":"r3","_from":"code_entities/c1","_to":"code_entities/c1","repo":"R","type":"imports","from_name":"C:\\x","file":"b.py","from_kind":"code_entity","to_kind":"code_entity","resolution_status":"imports:code_entity_to_code_entity"})");
  put("relationships", R"({"_key":"r4","_from":"code_entities/c1","_to":"code_entities/c1","type":"calls","from_kind":"file","to_kind":"code_entity","resolution_status":"x"})");

  // Repair candidates, full.
  EXPECT_EQ(q(R"(FOR r IN relationships FILTER @repo == null OR r.repo == @repo
      FILTER DOCUMENT(r._from) == null OR DOCUMENT(r._to) == null OR !HAS(r, "from_kind") OR !HAS(r, "to_kind")
             OR (r.type IN ["calls", "inherits", "embeds", "instantiates", "tests"] AND (r.from_kind == "symbol" OR r.to_kind == "symbol"))
      LIMIT @limit RETURN { key: r._key, current_from_kind: r.from_kind, current_status: r.resolution_status })",
              Json{{"repo", "r"}, {"limit", 10}}),
            Json::parse(R"([{"key":"r1","current_from_kind":"code_entity","current_status":"calls:code_entity_to_symbol"},
                            {"key":"r2","current_from_kind":null,"current_status":null}])"));
  // Repair candidates, scoped.
  EXPECT_EQ(q(R"(FOR r IN relationships FILTER @repo == null OR r.repo == @repo
      LET is_dangling = DOCUMENT(r._from) == null OR DOCUMENT(r._to) == null
      LET is_missing_metadata = !HAS(r, "from_kind") OR !HAS(r, "to_kind") OR !HAS(r, "resolution_status")
      LET matches_file = LENGTH(@changed_files) > 0 AND r.file IN @changed_files
      LET matches_name = LENGTH(@impacted_names) > 0 AND (r.from_name IN @impacted_names OR r.to_name IN @impacted_names)
      FILTER (@include_dangling AND (is_dangling OR is_missing_metadata)) OR matches_file OR matches_name
      LIMIT @limit
      RETURN { key: r._key, d: is_dangling, m: is_missing_metadata, f: matches_file, n: matches_name })",
              Json{{"repo", nullptr}, {"changed_files", {"b.py"}}, {"impacted_names", Json::array()}, {"include_dangling", 1}, {"limit", 10}}),
            Json::parse(R"([{"key":"r2","d":true,"m":true,"f":false,"n":false},
                            {"key":"r3","d":false,"m":false,"f":true,"n":false}])"));
  // Orphan symbol nodes.
  EXPECT_EQ(q(R"(FOR s IN symbol_nodes FILTER @repo == null OR s.repo == @repo
      LET has_inbound  = LENGTH(FOR r IN relationships FILTER r._to == s._id LIMIT 1 RETURN 1) > 0
      LET has_outbound = LENGTH(FOR r IN relationships FILTER r._from == s._id LIMIT 1 RETURN 1) > 0
      FILTER !has_inbound AND !has_outbound
      LIMIT @limit REMOVE s IN symbol_nodes RETURN OLD._key)", Json{{"repo", "r"}, {"limit", 10}}),
            Json::parse(R"(["s2"])"));
  // Counting relationships.
  EXPECT_EQ(q("FOR r IN relationships FILTER @repo == null OR r.repo == @repo COLLECT WITH COUNT INTO total RETURN total",
              Json{{"repo", "zz"}}), Json::parse("[0]"));
  EXPECT_EQ(q(R"(FOR r IN relationships FILTER @repo == null OR r.repo == @repo
      LET repo_bucket = (r.repo == null OR TO_STRING(r.repo) == "") ? "__missing__" : TO_STRING(r.repo)
      COLLECT repo_name = repo_bucket WITH COUNT INTO total
      SORT repo_name
      RETURN { repo: repo_name, count: total })", Json{{"repo", nullptr}}),
            Json::parse(R"([{"repo":"R","count":1},{"repo":"__missing__","count":1},{"repo":"r","count":2}])"));
  // Absolute-path imports with the drive-letter pattern.
  EXPECT_EQ(q(R"(FOR r IN relationships FILTER r.type == "imports" FILTER @repo == null OR r.repo == @repo
      LET from_name = r.from_name == null ? "" : TO_STRING(r.from_name)
      LET is_absolute = STARTS_WITH(from_name, "/") OR REGEX_TEST(from_name, "^[A-Za-z]:[\\\\/]")
      FILTER is_absolute COLLECT WITH COUNT INTO total RETURN total)", Json{{"repo", nullptr}}),
            Json::parse("[2]"));
  // Counts by repository.
  EXPECT_EQ(q(R"(FOR r IN relationships FILTER @repo == null OR r.repo == @repo
      LET has_from_kind = HAS(r, "from_kind") AND r.from_kind != null AND TO_STRING(r.from_kind) != ""
      LET has_to_kind   = HAS(r, "to_kind") AND r.to_kind != null AND TO_STRING(r.to_kind) != ""
      LET has_status    = HAS(r, "resolution_status") AND r.resolution_status != null AND TO_STRING(r.resolution_status) != ""
      LET from_kind = has_from_kind ? TO_STRING(r.from_kind) : ""
      LET to_kind   = has_to_kind ? TO_STRING(r.to_kind) : ""
      LET status    = has_status ? TO_STRING(r.resolution_status) : ""
      LET valid_from_kind = from_kind IN ["code_entity", "symbol", "file"]
      LET valid_to_kind   = to_kind IN ["code_entity", "symbol", "file"]
      LET from_prefix = CONCAT(from_kind == "code_entity" ? "code_entities" : (from_kind == "symbol" ? "symbol_nodes" : (from_kind == "file" ? "files" : "invalid")), "/")
      LET to_prefix   = CONCAT(to_kind == "code_entity" ? "code_entities" : (to_kind == "symbol" ? "symbol_nodes" : (to_kind == "file" ? "files" : "invalid")), "/")
      LET endpoint_kind_mismatch = has_from_kind AND has_to_kind AND valid_from_kind AND valid_to_kind
                                   AND (!STARTS_WITH(TO_STRING(r._from), from_prefix) OR !STARTS_WITH(TO_STRING(r._to), to_prefix))
      LET expected_status = CONCAT(TO_STRING(r.type), ":", from_kind, "_to_", to_kind)
      LET status_mismatch = has_status AND has_from_kind AND has_to_kind AND valid_from_kind AND valid_to_kind AND status != expected_status
      LET invalid = !has_from_kind OR !has_to_kind OR !has_status OR !valid_from_kind OR !valid_to_kind OR endpoint_kind_mismatch OR status_mismatch
      FILTER invalid
      LET repo_bucket = (r.repo == null OR TO_STRING(r.repo) == "") ? "__missing__" : TO_STRING(r.repo)
      COLLECT repo_name = repo_bucket WITH COUNT INTO total SORT repo_name RETURN { repo: repo_name, count: total })",
              Json{{"repo", nullptr}}),
            Json::parse(R"([{"repo":"__missing__","count":1},{"repo":"r","count":1}])"));
  // Import-edge backfill candidates.
  EXPECT_EQ(q(R"(FOR r IN relationships FILTER r.type == "imports" FILTER @repo == null OR r.repo == @repo
      LET from_name = r.from_name == null ? "" : TO_STRING(r.from_name)
      LET file_path = r.file == null ? "" : TO_STRING(r.file)
      LET from_is_abs = STARTS_WITH(from_name, "/") OR REGEX_TEST(from_name, "^[A-Za-z]:[\\\\/]")
      LET file_is_abs = STARTS_WITH(file_path, "/") OR REGEX_TEST(file_path, "^[A-Za-z]:[\\\\/]")
      FILTER from_is_abs AND file_path != "" AND !file_is_abs
      LIMIT @limit RETURN { key: r._key, file: file_path, line: r.line })", Json{{"repo", nullptr}, {"limit", 1}}),
            Json::parse(R"([{"key":"r2","file":"a.py","line":null}])"));
  // Relationship confidence by file.
  EXPECT_EQ(q(R"(FOR r IN relationships FILTER r.repo == @repo FILTER @files == null OR r.file IN @files
      LET fk = TO_STRING(r.from_kind) LET tk = TO_STRING(r.to_kind)
      LET confidence = (fk == "symbol" OR tk == "symbol") ? "unresolved" : ((fk == "code_entity" AND tk == "code_entity") ? "high" : "medium")
      COLLECT file = r.file, conf = confidence WITH COUNT INTO cnt
      RETURN { file: file, confidence: conf, count: cnt })", Json{{"repo", "r"}, {"files", nullptr}}),
            Json::parse(R"([{"file":"a.py","confidence":"medium","count":1},{"file":"a.py","confidence":"unresolved","count":1}])"));
}

TEST_F(CatalogueTest, ClearRepository) {
  put("files", R"({"_key":"f1","repo":"r"})");
  put("files", R"({"_key":"f2","repo":"q"})");
  put("files", R"({"_key":"f3","repo":"q"})");
  put("file_contains", R"({"_from":"files/f2","_to":"code_entities/x"})");
  put("commit_touches", R"({"_from":"commits/c","_to":"files/f1","repo":"r"})");
  put("repo_dependencies", R"({"_from":"repo_metadata/r","_to":"repo_metadata/q"})");
  put("repo_dependencies", R"({"_from":"repo_metadata/q","_to":"repo_metadata/r"})");
  // Repository clear: commit edges, orphan sweep, dependency edges.
  q("FOR e IN commit_touches FILTER e.repo == @repo OR e._from IN @commit_ids REMOVE e IN commit_touches",
    Json{{"repo", "r"}, {"commit_ids", {"commits/c"}}});
  q("FOR f IN files FILTER f.repo == @repo REMOVE f IN files", Json{{"repo", "r"}});
  q(R"(FOR f IN files
      LET has_contains = FIRST(FOR e IN file_contains FILTER e._from == f._id LIMIT 1 RETURN 1)
      LET has_touches  = FIRST(FOR e IN commit_touches FILTER e._to == f._id LIMIT 1 RETURN 1)
      FILTER has_contains == null AND has_touches == null
      REMOVE f IN files)");
  EXPECT_EQ(q("FOR f IN files RETURN f._key"), Json::parse(R"(["f2"])"));
  EXPECT_EQ(q("FOR d IN repo_dependencies FILTER d._from == CONCAT('repo_metadata/', @repo) OR (@include_incoming AND "
              "d._to == CONCAT('repo_metadata/', @repo)) REMOVE d IN repo_dependencies RETURN 1",
              Json{{"repo", "r"}, {"include_incoming", false}}),
            Json::parse("[1]"));
  q("FOR d IN repo_dependencies FILTER d._from == CONCAT('repo_metadata/', @repo) OR d._to == CONCAT('repo_metadata/', @repo) "
    "REMOVE d IN repo_dependencies", Json{{"repo", "r"}});
  EXPECT_EQ(engine.count("kg", "repo_dependencies"), 0u);
}

TEST_F(CatalogueTest, StatementErrors) {
  struct Bad {
    const char* query;
    Json binds;
    int code;
  };
  std::vector<Bad> cases = {
      {"FOR x IN RETURN x", Json::object(), 1501},
      {"RETURN", Json::object(), 1501},
      {"", Json::object(), 1502},
      {"FOR x IN [1] FILTER x", Json::object(), 1501},
      {"RETURN 1 RETURN 2", Json::object(), 1501},
      {"RETURN \"open", Json::object(), 1501},
      {"RETURN 1 ~ 2", Json::object(), 1501},
      {"RETURN @x", Json::object(), 1551},
      {"RETURN 1", Json{{"x", 1}}, 1552},
      {"FOR d IN @@c RETURN d", Json{{"@c", 5}}, 1553},
      {"FOR d IN missing RETURN d", Json::object(), 1203},
      {"FOR d IN code_entities FILTER d.x == 1 REMOVE d IN missing", Json::object(), 1203},
      {"RETURN NOPE(1)", Json::object(), 1540},
      {"RETURN LENGTH()", Json::object(), 1541},
      {"RETURN LEFT(1, 2, 3)", Json::object(), 1541},
      {"LET a = 1 LET a = 2 RETURN a", Json::object(), 1511},
      {"FOR x IN null RETURN x", Json::object(), 1563},
      {"FOR x IN {a: 1} RETURN x", Json::object(), 1563},
      {"FOR x IN \"abc\" RETURN x", Json::object(), 1563},
      {"FOR x IN [1] LIMIT -1 RETURN x", Json::object(), 1504},
      {"INSERT {_key: 'x'} INTO repos FOR d IN repos RETURN d", Json::object(), 1579},
      {"INSERT {_key: 'x'} INTO repos INSERT {_key: 'y'} INTO repos", Json::object(), 1579},
      {"INSERT {_key: 'x'} INTO files LET d = DOCUMENT('repos/x') RETURN d", Json::object(), 1579},
      {"INSERT {_key: 'bad key'} INTO repos", Json::object(), 1221},
      {"INSERT 'text' INTO repos", Json::object(), 1227},
      {"INSERT {_from: 'a'} INTO relationships", Json::object(), 1233},
      {"REMOVE 'nope' IN repos", Json::object(), 1202},
      {"UPDATE {x: 1} IN repos", Json::object(), 1226},
      {"RETURN 1 IN", Json::object(), 1501},
  };
  std::string long_chain = "RETURN 1";
  for (int i = 0; i < 5000; ++i) long_chain += " + 1";
  std::string deep_nesting = "RETURN " + std::string(2000, '(') + "1" + std::string(2000, ')');
  std::string deep_mixed = "RETURN 1";
  for (int i = 0; i < 100; ++i) deep_mixed = "RETURN -(" + deep_mixed.substr(7) + std::string(" + 1") + ")";
  cases.push_back({long_chain.c_str(), Json::object(), 1501});
  cases.push_back({deep_nesting.c_str(), Json::object(), 1501});
  cases.push_back({"FOR i IN 1..100000000 RETURN i", Json::object(), 32});
  for (const auto& c : cases) EXPECT_EQ(code(c.query, c.binds), c.code) << c.query;
  EXPECT_EQ(code(deep_mixed), 0);
  std::string chain = "RETURN 0";
  for (int i = 0; i < 500; ++i) chain += " + 1";
  EXPECT_EQ(q(chain), Json::parse("[500]"));
  // Allowed: read before modifying, modifying two collections, a write in a subquery.
  EXPECT_EQ(code("FOR d IN repos UPDATE d WITH {x: 1} IN repos"), 0);
  EXPECT_EQ(code("LET a = (INSERT {_key: 'a'} INTO repos) INSERT {_key: 'b'} INTO files"), 0);
  EXPECT_EQ(q("LET r = (FOR d IN repos REMOVE d IN repos RETURN 1) RETURN LENGTH(r)"), Json::parse("[1]"));
}

TEST_F(CatalogueTest, AllOrNothing) {
  put("repos", R"({"_key":"keep","n":1})");
  EXPECT_EQ(code("FOR i IN 1..5 INSERT {_key: i == 4 ? 'keep' : TO_STRING(i)} INTO repos"), 1210);
  EXPECT_EQ(engine.count("kg", "repos"), 1u);
  EXPECT_EQ(code("LET a = (FOR d IN repos UPDATE d WITH {n: 2} IN repos) FOR x IN null RETURN x"), 1563);
  EXPECT_EQ((*engine.get("kg", "repos", "keep"))["n"], 1);
  QueryResult r = engine.query("kg", "FOR i IN 1..3 INSERT {_key: CONCAT('k', i)} INTO repos OPTIONS {ignoreErrors: true}");
  EXPECT_EQ(r.extra["stats"]["writesExecuted"], 3);
  r = engine.query("kg", "FOR k IN ['k1', 'zz'] REMOVE k IN repos OPTIONS {ignoreErrors: true}");
  EXPECT_EQ(r.extra["stats"]["writesExecuted"], 1);
  EXPECT_EQ(r.extra["stats"]["writesIgnored"], 1);
}

TEST_F(CatalogueTest, DocumentFunction) {
  put("repos", R"({"_key":"a","n":1})");
  put("repos", R"({"_key":"b","n":2})");
  EXPECT_EQ(q(R"(RETURN [DOCUMENT("repos/a").n, DOCUMENT("repos", "a").n, DOCUMENT(repos, "repos/b").n,
                         DOCUMENT("repos", "files/a"), DOCUMENT("repos/zz"), DOCUMENT("nope/a"), DOCUMENT("repos", "a/b/c")])"),
            Json::parse("[[1,1,2,null,null,null,null]]"));
  EXPECT_EQ(q(R"(RETURN [DOCUMENT(["repos/a", "repos/zz", "repos/b", 5])[*].n, DOCUMENT("repos", ["a", "zz"])[*].n])"),
            Json::parse("[[[1,2],[1]]]"));
  EXPECT_EQ(q("RETURN LENGTH(repos)"), Json::parse("[2]"));
  EXPECT_EQ(q("FOR k IN ['a', 'b'] LET d = DOCUMENT(@@c, k) RETURN d.n", Json{{"@c", "repos"}}), Json::parse("[1,2]"));
  EXPECT_EQ(code("RETURN DOCUMENT(nope, 'a')"), 1203);
}

TEST_F(CatalogueTest, UpsertForms) {
  const char* up = "UPSERT {k: 1} INSERT {k: 1, n: 1} UPDATE {n: OLD.n + 1} IN repos RETURN {created: OLD == null, n: NEW.n}";
  EXPECT_EQ(q(up), Json::parse(R"([{"created":true,"n":1}])"));
  EXPECT_EQ(q(up), Json::parse(R"([{"created":false,"n":2}])"));
  EXPECT_EQ(q("UPSERT {k: 1} INSERT {} REPLACE {k: 1, only: true} IN repos RETURN NEW.n"), Json::parse("[null]"));
  EXPECT_EQ(code("UPSERT 'x' INSERT {} UPDATE {} IN repos"), 1227);
}

}  // namespace
}  // namespace graphdb
