// Pending changes of the watch loop, coalesced per path.
//
// The watch loop merges every filtered batch into one PendingChanges and
// hands the paths over in path order. Only the path and whether any report
// for it since the last hand-over was an addition are kept: what happens to
// a path (index or remove) is decided from the file system when it is handed
// over, so a delete followed by an add of the same path (an editor saving by
// rename) ends with the file indexed.
//
// Changes that could not be handed over (the lock was busy, or lost in the
// middle of the batch) are merged back, so they are tried again and never
// forgotten. Plain C++; no Python.
#pragma once

#include "kestrune/core/api.hpp"

#include <cstddef>
#include <map>
#include <string>
#include <vector>

namespace kestrune::watcher {

// The watch library's change kinds, with its numbering.
enum class ChangeKind : int { kAdded = 1, kModified = 2, kDeleted = 3 };

class KESTRUNE_API PendingChanges {
 public:
  // Records a report for `path` (its text as reported).
  void merge(ChangeKind kind, const std::string& path);

  bool empty() const { return entries_.empty(); }
  std::size_t size() const { return entries_.size(); }

  // The pending paths in path order (byte order of their texts).
  std::vector<std::string> paths() const;

  // Whether some report for `path` was an addition; false for unknown paths.
  bool added(const std::string& path) const;

  void clear() { entries_.clear(); }

 private:
  std::map<std::string, bool> entries_;  // path -> reported as added
};

// The entries of `indexed` (repository-relative paths with "/" separators)
// that lie strictly below the directory `dir` ("a/b" gives "a/b/x" and
// "a/b/c/y", never "a/bc"), in path order. An empty `dir` gives nothing: the
// root itself is never taken for a deleted directory.
KESTRUNE_API std::vector<std::string> indexed_below(const std::vector<std::string>& indexed,
                                                    const std::string& dir);

}  // namespace kestrune::watcher
