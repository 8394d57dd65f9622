// Random statement texts and bind values: the engine must answer every one
// with a result or an ArangoError, never crash or throw anything else.
// GRAPHDB_RANDOM_ITERATIONS sets the number of statements (default 20000),
// GRAPHDB_RANDOM_SEED the seed (default 12345).
#include <gtest/gtest.h>

#include <cstdlib>
#include <random>
#include <regex>
#include <set>

#include "database.hpp"

namespace graphdb {
namespace {

// Half of the generated texts are these statements verbatim and a quarter start from one of them,
// so each should run against the collections the test creates. Bind names are read out of the
// text, so a new seed needs no registration elsewhere.
const std::vector<std::string> kSeeds = {
    "FOR e IN code_entities FILTER e.file == @file FILTER @repo == null OR e.repo == @repo RETURN e._key",
    "FOR e IN code_entities FILTER (e.name == @name OR (STARTS_WITH(e.name, CONCAT(@name, '[')) AND RIGHT(e.name, 1) == ']')) SORT e.start_line ASC LIMIT @limit RETURN {id: e._id}",
    "FOR doc IN @edges UPSERT { _key: doc._key } INSERT doc UPDATE doc IN relationships RETURN 1",
    "FOR r IN relationships FILTER @repo == null OR r.repo == @repo LET b = r.repo == null ? '__missing__' : TO_STRING(r.repo) COLLECT g = b WITH COUNT INTO n SORT g RETURN {g, n}",
    "FOR c IN commits LET m = (FOR f IN c.changed_files FILTER f == @p RETURN f) FILTER LENGTH(m) > 0 SORT c.timestamp DESC LIMIT @offset, @limit RETURN m",
    "LET cur = DOCUMENT(CONCAT('repos/', @k)) LET ok = cur == null OR cur.t < @t LET w = (FOR once IN (ok ? [1] : []) UPSERT {_key: @k} INSERT {_key: @k, t: @t} UPDATE {t: @t} IN repos RETURN 1) RETURN {ok, n: LENGTH(w)}",
    "FOR s IN symbol_nodes LET i = LENGTH(FOR r IN relationships FILTER r._to == s._id LIMIT 1 RETURN 1) > 0 FILTER !i REMOVE s IN symbol_nodes RETURN OLD._key",
    "FOR e IN code_entities FILTER e._key IN @keys UPDATE e WITH {file: @f, meta: {x: @v}} IN code_entities RETURN NEW",
    "RETURN [TO_NUMBER(@a), TO_STRING(@a), LENGTH(@a), MERGE(@a, {}), UNSET(@a, 'x'), LEFT(@a, 2), SUBSTRING(@a, -1, 3), DATE_ISO8601(@a), REGEX_TEST(@a, @b), HAS(@a, @b), FIRST(@a), CONCAT_SEPARATOR(@b, @a), LOWER(@a), CONTAINS(@a, @b, true)]",
    "FOR x IN @list SORT x DESC COLLECT v = x INTO g RETURN DISTINCT [v, LENGTH(g), x ANY == 1]",
    "FOR x IN 1..5 LET y = x % 2 FILTER y != @a LIMIT 2 RETURN x[*].y",
    "INSERT @doc INTO files OPTIONS {ignoreErrors: true} RETURN NEW",
    "FOR f IN files REMOVE f IN files",
};

// Beside whole tokens the list holds halves: open quotes, comment marks, a lone backslash and the
// bytes \xff and \xc3, which are not valid UTF-8 on their own. They make texts end inside a string
// or comment.
const std::vector<std::string> kVocabulary = {
    "FOR", "IN", "FILTER", "LET", "SORT", "LIMIT", "COLLECT", "RETURN", "DISTINCT", "INSERT", "UPDATE", "REPLACE",
    "REMOVE", "UPSERT", "WITH", "INTO", "OPTIONS", "ASC", "DESC", "AND", "OR", "NOT", "NULL", "TRUE", "FALSE",
    "LIKE", "AGGREGATE", "COUNT", "ANY", "ALL", "NONE", "x", "y", "e", "OLD", "NEW", "code_entities", "repos",
    "files", "relationships", "@a", "@b", "@@c", "@list", "(", ")", "[", "]", "{", "}", ",", ".", "..", ":", "?",
    "==", "!=", "<", "<=", ">", ">=", "=", "!", "&&", "||", "+", "-", "*", "/", "%", "=~", "!~", "[*]", "0", "1",
    "2", "-1", "1.5", "1e3", "'s'", "\"t\"", "`x`", "LENGTH(", "DOCUMENT(", "CONCAT(", "MERGE(", "FIRST(",
    "REGEX_TEST(", "TO_STRING(", "SUBSTRING(", "DATE_ISO8601(", "UNSET(", "HAS(", "_key", "_id", "/*", "*/", "//",
    "\\", "'", "\"", "\xff", "\xc3", "é",
};

// Every draw goes through the one generator rng_, so the seed fixes the whole run. Adding,
// removing or reordering a draw changes all statements after it, and a failing seed then no longer
// gives the same text.
class RandomQueries {
 public:
  explicit RandomQueries(uint32_t seed) : rng_(seed) {}

  // Out of four draws, one gives loose words, one a damaged seed and two an untouched seed. The
  // untouched half is what lets enough statements succeed for the test's lower bound.
  std::string text() {
    switch (pick(4)) {
      case 0: return soup();
      case 1: return mutate(kSeeds[pick(kSeeds.size())]);
      default: return kSeeds[pick(kSeeds.size())];
    }
  }

  // Names come from the text itself, after any damage, so most statements get the binds they ask
  // for. For "@@c" the pattern captures "@c", and the leading "@" is kept in the bind's key. The
  // set merges repeated names and fixes the order in which values are drawn.
  Json binds(const std::string& text) {
    static const std::regex bind_re("@(@?[A-Za-z_][A-Za-z0-9_]*)");
    std::set<std::string> names;
    for (auto it = std::sregex_iterator(text.begin(), text.end(), bind_re); it != std::sregex_iterator(); ++it)
      names.insert((*it)[1].str());
    Json b = Json::object();
    for (const auto& n : names) {
      if (pick(20) == 0) continue;  // missing
      // A collection bind is usually one of six names, among them "nope", which the test does not
      // create, and the empty string. One time in eight it is an arbitrary value, often not even a
      // string.
      if (n[0] == '@') {
        static const char* colls[] = {"code_entities", "repos", "files", "relationships", "nope", ""};
        b[n] = pick(8) == 0 ? value(2) : Json(colls[pick(6)]);
      } else {
        b[n] = value(3);
      }
    }
    // One time in twenty there is also a bind that the seeds never name.
    if (pick(20) == 0) b["extra"] = 1;
    return b;
  }

  // The depth bounds the recursion: at 0 only cases 0 to 5 can be drawn, so value(3) nests at most
  // three containers. Above 0, two of the nine numbers fall to default, which makes objects twice
  // as likely as arrays.
  Json value(int depth) {
    switch (pick(depth > 0 ? 9 : 6)) {
      case 0: return nullptr;
      case 1: return pick(2) == 0;
      // Gives -2 to 4, so negative, zero and small positive limits, offsets and operands all
      // occur.
      case 2: return static_cast<int>(pick(7)) - 2;
      case 3: return std::uniform_real_distribution<double>(-1e6, 1e6)(rng_);
      case 4: {
        static const char* strs[] = {"", "a", "x.py", "code_entities/1", "repos/k", "[", "bad key", "^\\d+", "(", "é"};
        return strs[pick(10)];
      }
      case 5: return std::string(pick(300), 'k');
      case 6: {
        Json a = Json::array();
        for (size_t i = pick(4); i > 0; --i) a.push_back(value(depth - 1));
        return a;
      }
      default: {
        static const char* keys[] = {"_key", "_from", "_to", "x", "file", "repo", "t", "name"};
        Json o = Json::object();
        // A key drawn twice overwrites its earlier value, so the object can have fewer members
        // than were drawn.
        for (size_t i = pick(4); i > 0; --i) o[keys[pick(8)]] = value(depth - 1);
        return o;
      }
    }
  }

 private:
  // Gives 0 to n - 1. n must be at least 1, since 0 - 1 wraps around to the largest size_t.
  size_t pick(size_t n) { return std::uniform_int_distribution<size_t>(0, n - 1)(rng_); }

  std::string soup() {
    std::string s;
    for (size_t i = 1 + pick(25); i > 0; --i) s += kVocabulary[pick(kVocabulary.size())] + " ";
    return s;
  }

  // Makes one to four edits at byte positions, not characters, so a multi-byte character can be
  // cut in two. The loop ends early once the text is empty, because pick needs a size above 0.
  std::string mutate(std::string s) {
    for (size_t i = 1 + pick(4); i > 0 && !s.empty(); --i) {
      size_t at = pick(s.size());
      switch (pick(4)) {
        case 0: s.erase(at, 1 + pick(8)); break;
        case 1: s.insert(at, kVocabulary[pick(kVocabulary.size())]); break;
        case 2: s[at] = static_cast<char>(pick(256)); break;
        default: {
          size_t b = pick(s.size());
          std::swap(s[at], s[b]);
        }
      }
    }
    return s;
  }

  std::mt19937 rng_;
};

// All statements run on one engine, so each sees what earlier ones wrote or removed. To reproduce
// a failure, replay the run from its seed, not just the last statement.
TEST(RandomQueryTest, SurvivesRandomTextsAndBinds) {
  Engine engine;
  engine.create_database("kg");
  for (const char* c : {"code_entities", "repos", "files", "symbol_nodes", "commits"})
    engine.create_collection("kg", c, CollectionType::kDocument);
  engine.create_collection("kg", "relationships", CollectionType::kEdge);
  IndexSpec spec;
  spec.fields = {"file"};
  engine.ensure_index("kg", "code_entities", spec);
  spec.fields = {"repo", "name"};
  // The unique index lets inserts into files fail on a conflict, not only on bad input.
  spec.unique = true;
  engine.ensure_index("kg", "files", spec);
  for (int i = 0; i < 20; ++i) {
    engine.insert("kg", "code_entities", Json{{"_key", std::to_string(i)}, {"file", i % 3 ? "x.py" : "y.py"},
                                              {"repo", i % 2 ? Json("r") : Json()}, {"name", std::string("n").append(std::to_string(i))}});
    // Every fifth commit has null for changed_files, so loops over that attribute also meet a
    // value that is not an array.
    engine.insert("kg", "commits", Json{{"changed_files", i % 5 ? Json::array({"x.py"}) : Json()}, {"timestamp", i}});
    engine.insert("kg", "relationships", Json{{"_from", "code_entities/" + std::to_string(i)},
                                              {"_to", "symbol_nodes/" + std::to_string(i % 4)}, {"repo", "r"}});
  }

  size_t iterations = 20000;
  if (const char* env = std::getenv("GRAPHDB_RANDOM_ITERATIONS")) iterations = std::strtoull(env, nullptr, 10);
  uint32_t seed = 12345;
  if (const char* env = std::getenv("GRAPHDB_RANDOM_SEED")) seed = static_cast<uint32_t>(std::strtoul(env, nullptr, 10));
  RandomQueries gen(seed);
  size_t ok = 0, errors = 0;
  for (size_t i = 0; i < iterations; ++i) {
    std::string text = gen.text();
    Json binds = gen.binds(text);
    try {
      QueryResult r = engine.query("kg", text, binds);
      ASSERT_TRUE(r.result.is_array());
      // The strict handler throws on invalid UTF-8, and the handler for std::exception below turns
      // that into a failure.
      r.result.dump(-1, ' ', false, Json::error_handler_t::strict);  // results are valid UTF-8
      ++ok;
    } catch (const ArangoError& e) {
      ASSERT_GE(e.code(), 1) << text;
      ++errors;
    } catch (const std::exception& e) {
      FAIL() << "unexpected exception " << e.what() << " for: " << text << " binds " << binds.dump();
    }
  }
  // Both bounds guard the generator: if nearly all texts failed, or none did, the run would
  // exercise little. With 20000 statements more than 2000 must succeed.
  EXPECT_GT(ok, iterations / 10);
  EXPECT_GT(errors, 0u);
}

}  // namespace
}  // namespace graphdb
