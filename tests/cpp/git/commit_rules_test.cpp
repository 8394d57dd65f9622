#include "kestrune/git/commit_rules.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>

namespace {

using kestrune::git::batch_progress;
using kestrune::git::is_full_object_id;

TEST(CommitRules, FullObjectIdsOnly) {
  struct Case {
    std::string text;
    bool ok;
  };
  const Case cases[] = {
      {std::string(40, 'a'), true},
      {std::string(64, 'F'), true},
      {"0123456789abcdefABCDEF0123456789abcdef01", true},
      {std::string(39, 'a'), false},
      {std::string(41, 'a'), false},
      {std::string(63, 'a'), false},
      {"", false},
      {"HEAD", false},
      {std::string(39, 'a') + "g", false},
      {std::string(39, 'a') + " ", false},
      {std::string(38, 'a') + "..", false},
      {std::string(39, 'a') + std::string(1, '\0'), false},
  };
  for (const Case& c : cases) EXPECT_EQ(is_full_object_id(c.text), c.ok) << c.text;
}

TEST(CommitRules, ProgressNeverPassesTheTotal) {
  EXPECT_EQ(batch_progress(0, 3, 7), 3);
  EXPECT_EQ(batch_progress(3, 3, 7), 6);
  EXPECT_EQ(batch_progress(6, 3, 7), 7);
  EXPECT_EQ(batch_progress(0, 10, 7), 7);
  EXPECT_EQ(batch_progress(0, INT64_MAX, 7), 7);
  EXPECT_EQ(batch_progress(INT64_MAX - 2, INT64_MAX, INT64_MAX), INT64_MAX);
}

}  // namespace
