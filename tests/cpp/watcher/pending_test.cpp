/*
 * Checks which paths from a flat index count as lying under a given directory.
 */
#include "kestrune/watcher/pending.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace kw = kestrune::watcher;
using Paths = std::vector<std::string>;

TEST(IndexedBelow, TakesOnlyPathsStrictlyBelowTheDirectory) {
  // The pkgx entry shares only leading text with pkg, and the repeated pkg/a.py must come back
  // once.
  const Paths indexed = {"pkg/a.py", "pkg/sub/b.py", "pkgx/c.py", "pkg", "other/pkg/d.py", "pkg/a.py"};
  EXPECT_EQ(kw::indexed_below(indexed, "pkg"), (Paths{"pkg/a.py", "pkg/sub/b.py"}));
  EXPECT_EQ(kw::indexed_below(indexed, "pkg/"), (Paths{"pkg/a.py", "pkg/sub/b.py"}));
  EXPECT_EQ(kw::indexed_below(indexed, "pkg/sub"), (Paths{"pkg/sub/b.py"}));
  EXPECT_TRUE(kw::indexed_below(indexed, "pkg/a.py").empty());
  // Empty, dot and slash must select nothing, not the whole index.
  EXPECT_TRUE(kw::indexed_below(indexed, "").empty());
  EXPECT_TRUE(kw::indexed_below(indexed, ".").empty());
  EXPECT_TRUE(kw::indexed_below(indexed, "/").empty());
}
