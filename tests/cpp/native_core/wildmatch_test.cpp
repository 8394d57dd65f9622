/*
 * Checks the glob matcher against a table of pattern, text and expected result, then against
 * patterns whose many stars invite heavy backtracking.
 */
#include "lib/wildmatch.hpp"

#include <gtest/gtest.h>

namespace {

struct Case {
  const char* pattern;
  const char* text;
  bool match;
};

// A double star between slashes stands for zero or more directories, which is why a/b matches; at
// the end of a pattern it needs something below the directory. A "]" right after "[" is a member
// of the class, and a class does not match a slash even when it lists one.
const Case kCases[] = {
    {"*.py", "a.py", true},
    {"*.py", "dir/a.py", false},  // "*" never crosses "/"
    {"a?c", "abc", true},
    {"a?c", "a/c", false},
    {"**/foo", "foo", true},
    {"**/foo", "a/b/foo", true},
    {"a/**/b", "a/b", true},
    {"a/**/b", "a/x/y/b", true},
    {"a/**/b", "a/xb", false},
    {"a/**", "a/x/y", true},
    {"a/**", "a", false},
    {"a**b", "axxb", true},  // not between slashes: an ordinary star
    {"a**b", "ax/xb", false},
    {"[abc].cfg", "b.cfg", true},
    {"[abc].cfg", "d.cfg", false},
    {"[!abc].cfg", "d.cfg", true},
    {"[a-c]x", "bx", true},
    {"[]]x", "]x", true},
    {"[/]x", "/x", false},
    {"[abc", "a", false},  // unterminated class
    {"\\*lit", "*lit", true},
    {"\\*lit", "xlit", false},
    {"docs/*.tmp", "docs/a.tmp", true},
    {"docs/*.tmp", "docs/s/a.tmp", false},
    {"", "", true},
    {"*", "", true},
};

TEST(Wildmatch, Table) {
  for (const auto& c : kCases) EXPECT_EQ(kcore::wildmatch(c.pattern, c.text), c.match) << c.pattern << " vs " << c.text;
}

}  // namespace

namespace {

// Hostile ignore files must not make a scan take exponential time.
TEST(Wildmatch, ManyStarsStayFast) {
  // With no "b" in the text, plain backtracking would try every way to share 200 letters among the
  // stars before failing. No clock is checked; a slow matcher shows as a test that hangs.
  const std::string text(200, 'a');
  EXPECT_FALSE(kcore::wildmatch("*a*a*a*a*a*a*a*a*a*a*a*a*b", text));
  EXPECT_FALSE(kcore::wildmatch("**/*a*a*a*a*a*a*a*a*a*a*a*b", "x/" + text));
  EXPECT_TRUE(kcore::wildmatch("*a*a*a*a*a*a*a*a*a*a*a*a", text));
}

}  // namespace
