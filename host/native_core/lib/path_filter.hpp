// The path filter: whether one path of a repository is to be indexed, with
// the ignore files cached per repository root until invalidated.
#pragma once

#include "lib/ignore_rules.hpp"
#include "lib/scan_config.hpp"

#include <string>

namespace kcore {

// Where a path lies relative to a repository root.
struct RootedPath {
  bool inside = false;    // below the root, symlinks resolved
  std::string rel;        // "/"-separated, relative to the root; "" for the root
  std::string canon_root; // the root with symlinks resolved
};

// Relative paths are taken relative to the working directory, as the
// caller's own path objects are.
RootedPath locate(const std::string& root, const std::string& path);

// {"scan_config", "path", "is_dir"} -> whether to index. Paths outside the
// root (after resolving symlinks), the root itself and anything under .git
// are never indexed.
bool should_index_path(const Json& request);

// Forgets the ignore files read for `root` (any spelling of it).
void invalidate_ignore_cache(const std::string& root);

// The rule sets of the configured lists: built-in first, then extra.
struct BaseRules {
  RuleSet builtin;
  RuleSet extra;
  explicit BaseRules(const ScanConfig& cfg);
};

// Reads "<root>/<dir>/.gitignore" and ".kestruneignore" (absent files give
// empty sets).
struct DirIgnoreFiles {
  RuleSet gitignore;
  RuleSet kestruneignore;
};
DirIgnoreFiles read_dir_ignore_files(const std::string& root, const std::string& dir_rel);

}  // namespace kcore
