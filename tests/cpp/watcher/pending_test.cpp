#include "kestrune/watcher/pending.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace kw = kestrune::watcher;
using Kind = kw::ChangeKind;
using Paths = std::vector<std::string>;

TEST(PendingChanges, CoalescesPerPathInPathOrder) {
  kw::PendingChanges p;
  p.merge(Kind::kModified, "/r/src/b.py");
  p.merge(Kind::kDeleted, "/r/src/a.py");
  p.merge(Kind::kModified, "/r/src/b.py");
  p.merge(Kind::kAdded, "/r/src/a.py");
  EXPECT_EQ(p.size(), 2u);
  EXPECT_EQ(p.paths(), (Paths{"/r/src/a.py", "/r/src/b.py"}));
}

TEST(PendingChanges, RemembersAnAdditionWhateverCameAfter) {
  struct Case {
    std::vector<Kind> reports;
    bool added;
  };
  const Case cases[] = {
      {{Kind::kAdded}, true},
      {{Kind::kModified}, false},
      {{Kind::kDeleted, Kind::kAdded}, true},   // save by rename
      {{Kind::kAdded, Kind::kDeleted}, true},   // decided from the file system later
      {{Kind::kModified, Kind::kDeleted}, false},
  };
  for (const Case& c : cases) {
    kw::PendingChanges p;
    for (Kind k : c.reports) p.merge(k, "f.py");
    EXPECT_EQ(p.added("f.py"), c.added);
  }
  kw::PendingChanges empty;
  EXPECT_FALSE(empty.added("f.py"));
}

TEST(PendingChanges, ClearEmpties) {
  kw::PendingChanges p;
  p.merge(Kind::kAdded, "x");
  p.clear();
  EXPECT_TRUE(p.empty());
  EXPECT_TRUE(p.paths().empty());
}

TEST(IndexedBelow, TakesOnlyPathsStrictlyBelowTheDirectory) {
  const Paths indexed = {"pkg/a.py", "pkg/sub/b.py", "pkgx/c.py", "pkg", "other/pkg/d.py", "pkg/a.py"};
  EXPECT_EQ(kw::indexed_below(indexed, "pkg"), (Paths{"pkg/a.py", "pkg/sub/b.py"}));
  EXPECT_EQ(kw::indexed_below(indexed, "pkg/"), (Paths{"pkg/a.py", "pkg/sub/b.py"}));
  EXPECT_EQ(kw::indexed_below(indexed, "pkg/sub"), (Paths{"pkg/sub/b.py"}));
  EXPECT_TRUE(kw::indexed_below(indexed, "pkg/a.py").empty());
  EXPECT_TRUE(kw::indexed_below(indexed, "").empty());
  EXPECT_TRUE(kw::indexed_below(indexed, ".").empty());
  EXPECT_TRUE(kw::indexed_below(indexed, "/").empty());
}
