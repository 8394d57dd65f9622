/*
 * Tests ignore rules from single lines up to stacked rule sets. Lines are first parsed into
 * patterns, then matched through a stack ordered from the root set to deeper ones. The last test
 * compares RuleSet::match with a plain loop over the same lines, on random rule lists.
 */
#include "lib/ignore_rules.hpp"
#include "lib/wildmatch.hpp"

#include <gtest/gtest.h>

#include <random>

namespace {

using kcore::IgnorePattern;
using kcore::RuleSet;
using kcore::RuleStack;

TEST(IgnoreLine, Parsing) {
  // One pattern object is reused for all lines, so a field left over from an earlier parse would
  // show up in later checks.
  IgnorePattern p;
  EXPECT_FALSE(kcore::parse_ignore_line("", &p));
  EXPECT_FALSE(kcore::parse_ignore_line("   ", &p));
  EXPECT_FALSE(kcore::parse_ignore_line("# note", &p));
  EXPECT_FALSE(kcore::parse_ignore_line("!", &p));
  EXPECT_FALSE(kcore::parse_ignore_line("/", &p));

  // The carriage return has to go before the trailing slash is looked for, or the line would not
  // count as directory-only.
  ASSERT_TRUE(kcore::parse_ignore_line("!build/\r", &p));
  EXPECT_TRUE(p.negated);
  EXPECT_TRUE(p.dir_only);
  EXPECT_FALSE(p.anchored);
  EXPECT_EQ(p.text, "build");
  EXPECT_EQ(p.kind, IgnorePattern::Kind::kLiteral);

  ASSERT_TRUE(kcore::parse_ignore_line("/top/x.txt  ", &p));
  EXPECT_TRUE(p.anchored);
  EXPECT_EQ(p.text, "top/x.txt");

  ASSERT_TRUE(kcore::parse_ignore_line("**/cache", &p));
  EXPECT_FALSE(p.anchored);
  EXPECT_EQ(p.text, "cache");

  ASSERT_TRUE(kcore::parse_ignore_line("*.pyc", &p));
  EXPECT_EQ(p.kind, IgnorePattern::Kind::kSuffix);
  EXPECT_EQ(p.text, ".pyc");

  ASSERT_TRUE(kcore::parse_ignore_line("a\\ ", &p));  // escaped trailing blank is kept
  EXPECT_EQ(p.text, "a\\ ");
}

TEST(IgnoreRules, DeeperSetsAndLaterPatternsWin) {
  RuleSet root("", {"*.log", "!keep.log", "tmp/"});
  RuleSet sub = RuleSet::from_text("sub", "!*.log\n/only_here.txt\n");
  RuleStack stack = {&root, &sub};
  EXPECT_TRUE(kcore::is_ignored(stack, "a.log", false));
  EXPECT_FALSE(kcore::is_ignored(stack, "keep.log", false));
  // The root set ignores this path through *.log, but the set for sub is deeper and its !*.log
  // decides.
  EXPECT_FALSE(kcore::is_ignored(stack, "sub/a.log", false));
  EXPECT_TRUE(kcore::is_ignored(stack, "sub/only_here.txt", false));
  // The leading slash ties the pattern to sub itself, so the same name one level down is not
  // matched.
  EXPECT_FALSE(kcore::is_ignored(stack, "sub/x/only_here.txt", false));
  EXPECT_TRUE(kcore::is_ignored(stack, "tmp", true));
  EXPECT_FALSE(kcore::is_ignored(stack, "tmp", false));
  // No pattern here mentions .git; is_ignored rejects it by itself.
  EXPECT_TRUE(kcore::is_ignored(stack, "x/.git", true));
}

// The rule as written: the last pattern of the set that matches decides.
kcore::Verdict match_by_definition(const std::vector<std::string>& lines, std::string_view rel, bool is_dir) {
  // Without a slash rfind returns npos, and adding 1 wraps to 0, so the name is the whole path.
  const std::string_view name = rel.substr(rel.rfind('/') + 1);
  kcore::Verdict verdict = kcore::Verdict::kNone;
  for (const auto& line : lines) {
    IgnorePattern p;
    if (!kcore::parse_ignore_line(line, &p) || (p.dir_only && !is_dir)) continue;
    const std::string_view subject = p.anchored ? rel : name;
    bool hit;
    switch (p.kind) {
      case IgnorePattern::Kind::kLiteral: hit = subject == p.text; break;
      case IgnorePattern::Kind::kSuffix: hit = subject.ends_with(p.text); break;
      default: hit = kcore::wildmatch(p.text, subject);
    }
    // No early exit: a later hit overwrites an earlier one. With *.log then !keep.log, keep.log
    // goes from kIgnore to kInclude.
    if (hit) verdict = p.negated ? kcore::Verdict::kInclude : kcore::Verdict::kIgnore;
  }
  return verdict;
}

TEST(IgnoreRules, IndexedMatchAgreesWithTheDefinition) {
  const std::vector<std::string> pool = {
      "*.log", "!keep.log", "build/", "!build", "a.py", "*.py", "!*.py", "x*", "*y", "/top.py", "dir/a.py",
      "**/cache", "cache/", "*.min.js", "!*.js", ".env", ".env.*", "a", "!a", "*a", "[ab].c", "?.c", "d/**/e",
      "*.tar.gz", "!z.tar.gz", "\\!x", "*.egg-info/", "vendor/bundle/"};
  const std::vector<std::string> paths = {
      "a.log", "keep.log", "build", "d/build", "a.py", "d/a.py", "dir/a.py", "top.py", "d/top.py", "xa", "ay",
      "cache", "d/cache", "m.min.js", "m.js", ".env", ".env.local", "a", "d/a", "ba", "a.c", "c.c", "d/x/e",
      "z.tar.gz", "y.tar.gz", "!x", "p.egg-info", "vendor/bundle", "v/vendor/bundle", "y", "d/ay"};
  std::mt19937 rng(5);
  for (int round = 0; round < 300; ++round) {
    std::vector<std::string> lines;
    // Draws 0 to 11 lines with repeats, so empty sets, duplicates and a pattern followed by its
    // negation all come up.
    for (size_t n = rng() % 12; n > 0; --n) lines.push_back(pool[rng() % pool.size()]);
    const RuleSet set("", lines);
    for (const auto& rel : paths) {
      const std::string_view name = std::string_view(rel).substr(rel.rfind('/') + 1);
      for (bool is_dir : {false, true})
        ASSERT_EQ(set.match(rel, name, is_dir), match_by_definition(lines, rel, is_dir)) << rel << " " << is_dir;
    }
  }
}

}  // namespace
