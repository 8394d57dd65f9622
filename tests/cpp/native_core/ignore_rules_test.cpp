#include "lib/ignore_rules.hpp"

#include <gtest/gtest.h>

namespace {

using kcore::IgnorePattern;
using kcore::RuleSet;
using kcore::RuleStack;

TEST(IgnoreLine, Parsing) {
  IgnorePattern p;
  EXPECT_FALSE(kcore::parse_ignore_line("", &p));
  EXPECT_FALSE(kcore::parse_ignore_line("   ", &p));
  EXPECT_FALSE(kcore::parse_ignore_line("# note", &p));
  EXPECT_FALSE(kcore::parse_ignore_line("!", &p));
  EXPECT_FALSE(kcore::parse_ignore_line("/", &p));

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
  EXPECT_FALSE(kcore::is_ignored(stack, "sub/a.log", false));
  EXPECT_TRUE(kcore::is_ignored(stack, "sub/only_here.txt", false));
  EXPECT_FALSE(kcore::is_ignored(stack, "sub/x/only_here.txt", false));
  EXPECT_TRUE(kcore::is_ignored(stack, "tmp", true));
  EXPECT_FALSE(kcore::is_ignored(stack, "tmp", false));
  EXPECT_TRUE(kcore::is_ignored(stack, "x/.git", true));
}

}  // namespace
