// Stored documents: the packed form gives back the exact tree and the exact
// text of the tree's compact dump, and statements read it as they read trees.
#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <cctype>
#include <cmath>
#include <limits>
#include <random>
#include <string>

#include "database.hpp"
#include "storage.hpp"
#include "stored_doc.hpp"
#include "value.hpp"

namespace graphdb {
namespace {

// Same value, same number kinds (int, unsigned, double bits), same member
// order: stricter than Json's ==, which equates 1, 1u and 1.0.
bool same(const Json& a, const Json& b) {
  // From here on both values have the same kind, so looking at the type of a is enough, and the ==
  // in the default case cannot equate 1 with 1u.
  if (a.type() != b.type()) return false;
  switch (a.type()) {
    case Json::value_t::number_float:
      // Comparing bits makes a NaN equal to itself and keeps -0.0 apart from 0.0; == on doubles
      // does the opposite in both cases.
      return std::bit_cast<uint64_t>(a.get<double>()) == std::bit_cast<uint64_t>(b.get<double>());
    case Json::value_t::array:
    case Json::value_t::object: {
      if (a.size() != b.size()) return false;
      if (a.is_array()) {
        for (size_t i = 0; i < a.size(); ++i)
          if (!same(a[i], b[i])) return false;
        return true;
      }
      // Walks both member lists in step. The sizes are equal, so x cannot run past the end, and
      // the same members in another order count as different.
      auto x = a.get_ref<const Json::object_t&>().begin();
      for (const auto& [key, value] : b.get_ref<const Json::object_t&>()) {
        if (x->first != key || !same(x->second, value)) return false;
        ++x;
      }
      return true;
    }
    default: return a == b;
  }
}

// An object with its members exactly as given (duplicates kept).
Json members(std::vector<std::pair<std::string, Json>> list) {
  Json o = Json::object();
  // Appending to the underlying sequence looks up no key, so a second "a" becomes a member of its
  // own instead of replacing the first.
  for (auto& [k, v] : list) o.get_ref<Json::object_t&>().emplace_back(k, v);
  return o;
}

// Builds from the inside out, alternating objects and arrays around [1]. nested(3) goes from [1]
// to {"n": [1]} to [{"n": [1]}], three levels.
Json nested(size_t depth) {
  Json v = Json::array({1});
  for (size_t i = 1; i < depth; ++i) v = i % 2 ? Json{{"n", std::move(v)}} : Json::array({std::move(v)});
  return v;
}

struct Case {
  const char* name;
  Json doc;
};

// Each document must be an object, because the tests walk its members and set a _key. The order
// matters too: the engine test numbers the documents it keeps and expects "scalars" to be d1, so
// new cases belong after that one.
std::vector<Case> tricky_documents() {
  const double inf = std::numeric_limits<double>::infinity();
  return {
      {"empty object", Json::object()},
      {"scalars", {{"nil", nullptr}, {"t", true}, {"f", false}, {"s", ""}}},
      {"integers", {{"zero", 0}, {"neg", -1}, {"min", INT64_MIN}, {"max", INT64_MAX}}},
      {"unsigned", {{"u", uint64_t{5}}, {"umax", UINT64_MAX}, {"big", uint64_t{1} << 63}}},
      {"floats", {{"one", 1.0}, {"neg_zero", -0.0}, {"tenth", 0.1}, {"tiny", 5e-324},
                  {"huge", 1.7976931348623157e308}, {"exp", 1e21}, {"small", 1.5e-7}, {"ulp", 0.30000000000000004}}},
      {"non-finite floats", {{"nan", std::nan("")}, {"inf", inf}, {"minus_inf", -inf}}},
      {"escapes", {{"q", "a\"b\\c/d"}, {"ctl", std::string("\b\f\n\r\t\x01\x1f\x7f", 8)}, {"nul", std::string("a\0b", 3)}}},
      {"unicode", {{"bmp", "\xc3\xa9\xe2\x82\xac\xef\xbf\xbf"}, {"astral", "\xf0\x9f\x98\x80\xf4\x8f\xbf\xbf"},
                   {"\xe2\x9c\x93 key", "combining e\xcc\x81"}}},
      {"invalid utf-8", {{"lone continuation", "a\x80z"}, {"truncated", "\xe2\x82"}, {"overlong", "\xc0\xaf"},
                         {"surrogate", "\xed\xa0\x80"}, {"past max", "\xf4\x90\x80\x80"}, {"bad\xff key", 1}}},
      {"duplicate keys", members({{"a", 1}, {"b", 2}, {"a", "second"}})},
      {"empty key and containers", {{"", Json::array()}, {"o", Json::object()}, {"aa", Json::array({Json::array()})}}},
      {"long string", {{"text", std::string(100'000, 'x') + "\"\n"}}},
      {"many members", [] {
         Json o = Json::object();
         // Multiples of three are stored as strings and the rest as integers: k0 is "0", k1 is 1,
         // k3 is "3".
         for (int i = 0; i < 300; ++i) o[std::string("k").append(std::to_string(i))] = i % 3 ? Json(i) : Json(std::to_string(i));
         return o;
       }()},
      {"deep nesting", {{"deep", nested(2000)}}},
      {"mixed array", {{"a", Json::array({nullptr, 1, -2, uint64_t{3}, 4.5, "x", Json::array(), Json::object()})}}},
  };
}

TEST(StoredDocTest, RoundTripsTrickyDocumentsExactly) {
  for (const auto& c : tricky_documents()) {
    auto stored = StoredDoc::make(c.doc);
    EXPECT_TRUE(same(stored->decode(), c.doc)) << c.name;
    std::string text;
    stored->append_json(text);
    EXPECT_EQ(text, dump_compact(c.doc)) << c.name;
  }
}

TEST(StoredDocTest, ReadsAttributesInPlaceAsTheTreeDoes) {
  for (const auto& c : tricky_documents()) {
    auto stored = StoredDoc::make(c.doc);
    // The loop visits duplicates one by one, so "a" comes up twice. The expected value is
    // therefore looked up with find, which gives 1 both times and not "second".
    for (const auto& [key, value] : c.doc.get_ref<const Json::object_t&>()) {
      std::optional<Json> got = stored->attribute(key);
      ASSERT_TRUE(got) << c.name << " " << key;
      EXPECT_TRUE(same(*got, *c.doc.find(key))) << c.name << " " << key;  // the first of duplicates
      EXPECT_TRUE(same(stored->path_value({key}), path_value(c.doc, {key}))) << c.name << " " << key;
    }
    EXPECT_FALSE(stored->attribute("missing")) << c.name;
    EXPECT_TRUE(stored->path_value({"missing", "x"}).is_null()) << c.name;
  }
  auto doc = StoredDoc::make({{"_key", "k1"}, {"n", 1}, {"a", {{"b", {{"c", "deep"}}}}}});
  EXPECT_EQ(doc->text_attribute("_key"), "k1");
  EXPECT_EQ(doc->text_attribute("n"), "");  // not a string
  EXPECT_EQ(doc->path_value({"a", "b", "c"}), "deep");
  // A path that goes on below a number ends in null, not in an error.
  EXPECT_TRUE(doc->path_value({"n", "x"}).is_null());
  // An array has no attributes, and the text "0" is not taken as an index.
  EXPECT_FALSE(StoredDoc::make(Json::array({1}))->attribute("0"));
}

TEST(StoredDocTest, TakesLessThanItsJsonText) {
  Json doc = {{"_key", "m1"}, {"_id", "docs/m1"}, {"_rev", "_hZ3sd9a---"}, {"name", "func_1"},
              {"file", "src/pkg1/module_0.py"}, {"start_line", 1}, {"end_line", 16}, {"text", std::string(880, 'x')}};
  // The long text has nothing to escape, so the packed form cannot win merely by leaving out
  // backslashes.
  EXPECT_LT(StoredDoc::make(doc)->size(), dump_compact(doc).size());
}

// Random trees: the packed form against the tree for decoding and writing.
Json random_value(std::mt19937& rng, int depth) {
  // Some pieces are incomplete UTF-8, and joining them can change that: "\xe2\x82" followed by
  // "\x80" is one valid character, while either alone is not.
  static const std::vector<std::string> pieces = {"a", "\"", "\\", "\n", "\x01", "\xc3\xa9", "\xf0\x9f\x98\x80",
                                                  "\x80", "\xe2\x82", " ", "/", "\x7f", "key"};
  auto text = [&] {
    std::string s;
    for (int n = rng() % 6; n > 0; --n) s += pieces[rng() % pieces.size()];
    return s;
  };
  // Below depth 5 all eight cases are open; from there on only the scalars are. So a tree has at
  // most five levels of containers and the recursion ends.
  switch (depth > 4 ? rng() % 6 : rng() % 8) {
    case 0: return nullptr;
    case 1: return rng() % 2 == 0;
    // Covers the signed 32-bit range, from -2^31 to 2^31 - 1.
    case 2: return static_cast<int64_t>(rng()) - (int64_t{1} << 31);
    // The value is widened before the shift of 0 to 32 bits, so no bits are lost and results reach
    // close to 2^64, beyond what int64_t holds.
    case 3: return static_cast<uint64_t>(rng()) << (rng() % 33);
    // Scaling by a power of two from -100 to 99 keeps the result finite. NaN and infinities are
    // covered by the tricky documents instead.
    case 4: return std::ldexp(static_cast<double>(rng()) - 2e9, static_cast<int>(rng() % 200) - 100);
    case 5: return text();
    case 6: {
      Json a = Json::array();
      for (int n = rng() % 5; n > 0; --n) a.push_back(random_value(rng, depth + 1));
      return a;
    }
    default: {
      Json o = Json::object();
      // emplace_back keeps repeated keys, which short random texts produce now and then. Both
      // arguments draw from rng and C++ leaves their order open, so the trees for one seed can
      // differ between compilers.
      for (int n = rng() % 5; n > 0; --n) o.get_ref<Json::object_t&>().emplace_back(text(), random_value(rng, depth + 1));
      return o;
    }
  }
}

// The top-level value may be a scalar or an array here, not only an object as in the tricky
// documents.
TEST(StoredDocTest, RandomValuesMatchTheTree) {
  std::mt19937 rng(2024);
  for (int i = 0; i < 3000; ++i) {
    Json v = random_value(rng, 0);
    auto stored = StoredDoc::make(v);
    ASSERT_TRUE(same(stored->decode(), v)) << dump_compact(v);
    std::string text;
    stored->append_json(text);
    ASSERT_EQ(text, dump_compact(v));
  }
}

// Through the engine: replies written from stored documents, attributes
// read in place, and decoded documents all agree with the trees inserted.
TEST(StoredDocTest, StatementsReadStoredDocumentsAsTrees) {
  Engine engine;
  engine.create_database("db");
  engine.create_collection("db", "c", CollectionType::kDocument);
  std::vector<Json> stored;
  int n = 0;
  for (auto c : tricky_documents()) {
    if (c.doc.contains("deep") || c.doc.contains("a")) continue;  // duplicates collapse on insert; depth limit
    c.doc["_key"] = std::string("d").append(std::to_string(n++));
    // The expected tree is the one the insert returned, not c.doc, so attributes set by the engine
    // are compared as well.
    stored.push_back(engine.insert("db", "c", c.doc).new_doc);
  }
  QueryOptions shared;
  shared.shared_rows = true;
  QueryResult rows = engine.query("db", "FOR d IN c SORT d._key RETURN d", Json::object(), shared);
  QueryResult trees = engine.query("db", "FOR d IN c SORT d._key RETURN d");
  ASSERT_EQ(rows.rows.size(), stored.size());
  // Puts the expected trees in the order of SORT d._key. Keys compare as text, so d10 and d11 come
  // before d2 and insertion order would not match.
  std::sort(stored.begin(), stored.end(), [](const Json& a, const Json& b) { return a["_key"] < b["_key"]; });
  for (size_t i = 0; i < stored.size(); ++i) {
    ASSERT_TRUE(rows.rows[i].stored());  // handed out without decoding
    std::string text;
    rows.rows[i].append_json(text);
    EXPECT_EQ(text, dump_compact(stored[i]));
    EXPECT_TRUE(same(*rows.rows[i], stored[i]));
    EXPECT_TRUE(same(trees.result[i], stored[i]));
    EXPECT_TRUE(same(*engine.get("db", "c", stored[i]["_key"]), stored[i]));
    for (const auto& [key, value] : stored[i].items()) {
      // Passing the attribute name as a bind reaches every key, including the empty one and those
      // with spaces or invalid UTF-8.
      Json bind = {{"k", stored[i]["_key"]}, {"a", key}};
      Json whole = engine.query("db", "FOR d IN c FILTER d._key == @k RETURN d[@a]", bind).result;
      EXPECT_TRUE(same(whole[0], value)) << key;
      // The cast is needed because isalnum is undefined for negative values, which bytes above
      // 0x7f have where char is signed.
      auto word = [](char ch) { return std::isalnum(static_cast<unsigned char>(ch)) || ch == '_'; };
      if (key.empty() || std::isdigit(static_cast<unsigned char>(key[0])) || !std::all_of(key.begin(), key.end(), word))
        continue;  // not writable as d.name
      Json in_place = engine.query("db", "FOR d IN c FILTER d._key == @k RETURN d." + key, {{"k", bind["k"]}}).result;
      EXPECT_TRUE(same(in_place[0], value)) << key;
    }
  }
  // Reading one attribute in place: the same rows as the whole document.
  Json in_place = engine.query("db", "FOR d IN c FILTER d.t == true RETURN d._key").result;
  // MERGE takes the document as a whole, so t is read from its result and not directly from d.
  Json whole = engine.query("db", "FOR d IN c FILTER MERGE(d, {}).t == true RETURN d._key").result;
  EXPECT_EQ(in_place, whole);
  // Only "scalars" has a member t that is true, and it is the second document kept, after d0.
  EXPECT_EQ(in_place, Json::array({"d1"}));
}

}  // namespace
}  // namespace graphdb
