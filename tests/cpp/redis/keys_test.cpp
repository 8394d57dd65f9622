/*
 * Pins the text of search keys and the matching built on it. Parameters are sorted and joined into
 * a readable key, separators inside a part are escaped so that distinct searches stay distinct,
 * and a repo marker is then looked for in the finished key. A separate helper escapes glob
 * characters for match patterns.
 */
#include <gtest/gtest.h>

#include <string>

#include "kestrune/storage/redis/keys.hpp"

namespace r = kestrune::redis;

TEST(SearchKey, BuildsReadableSortedKeys) {
  EXPECT_EQ(r::make_search_key("dense", "parse_dense", {{"top_k", "10"}, {"repo", "svc"}}),
            "search:dense:parse_dense:repo=svc:top_k=10");
  EXPECT_EQ(r::make_search_key("hybrid", "q", {}), "search:hybrid:q:");
  // Sorting is by byte value, so "Z" comes before "a".
  EXPECT_EQ(r::make_search_key("dense", "q", {{"b", "True"}, {"a", "None"}, {"Z", "['a', 'b']"}}),
            "search:dense:q:Z=['a', 'b']:a=None:b=True");
}

TEST(SearchKey, DifferentSearchesNeverShareAKey) {
  // Without escaping each pair below would produce one and the same key.
  struct Search {
    const char* type;
    const char* query;
    std::vector<std::pair<std::string, std::string>> params;
  };
  // Unescaped, both sides of the first pair would read search:dense:x:a=1:b=2; escaping turns the
  // colon in the query into %3A. The last pair shows why "%" is escaped too: otherwise a literal
  // %3A would equal an escaped colon.
  const std::pair<Search, Search> pairs[] = {
      {{"dense", "x:a=1", {{"b", "2"}}}, {"dense", "x", {{"a", "1"}, {"b", "2"}}}},
      {{"dense", "q", {{"a", "1:b=2"}}}, {"dense", "q", {{"a", "1"}, {"b", "2"}}}},
      {{"dense:q", "", {}}, {"dense", "q:", {}}},
      {{"dense", "q", {{"a=b", "c"}}}, {"dense", "q", {{"a", "b=c"}}}},
      {{"dense", "%3A", {}}, {"dense", ":", {}}},
  };
  for (const auto& [one, two] : pairs) {
    EXPECT_NE(r::make_search_key(one.type, one.query, one.params),
              r::make_search_key(two.type, two.query, two.params));
  }
  EXPECT_EQ(r::escape_key_part("a:b=c%d"), "a%3Ab%3Dc%25d");
}

// The marker counts when the key ends after it or a colon follows. In repo=svc2 the first hit is
// followed by "2", and the later repo=svc is not tried. Text before the marker, as in subrepo, is
// not examined.
TEST(SearchKey, RepoMarkerJudgesOnlyItsFirstOccurrence) {
  struct Case { const char* key; const char* repo; bool match; };
  const Case cases[] = {
      {"search:dense:q_dense:repo=svc:top_k=10", "svc", true},
      {"search:dense:q_dense:top_k=10:repo=svc", "svc", true},
      {"search:dense:q_dense:repo=svc2:top_k=10", "svc", false},
      {"search:dense:q_dense:repo=['svc']:top_k=10", "svc", false},
      {"search:dense:q_dense:subrepo=svc:top_k=10", "svc", true},
      {"search:dense:q_dense:repo=svc2:x=1:repo=svc", "svc", false},
      {"search:dense:q_dense:top_k=10", "svc", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(r::marker_matches(c.key, r::repo_marker(c.repo)), c.match) << c.key;
  }
  // A query that spells the marker out cannot pose as the segment: its '='
  // is escaped.
  std::string key = r::make_search_key("dense", "repo=svc", {{"repo", "other"}});
  EXPECT_FALSE(r::marker_matches(key, r::repo_marker("svc")));
  // The marker has to escape the repo name just as the key does, or a:b would not be found.
  EXPECT_TRUE(r::marker_matches(r::make_search_key("dense", "q", {{"repo", "a:b"}}),
                                r::repo_marker("a:b")));
}

TEST(MatchPattern, EscapesGlobCharacters) {
  EXPECT_EQ(r::escape_match_pattern("src/a*b?[c]\\d.py"), "src/a\\*b\\?\\[c\\]\\\\d.py");
  EXPECT_EQ(r::escape_match_pattern("plain/path.py"), "plain/path.py");
}
