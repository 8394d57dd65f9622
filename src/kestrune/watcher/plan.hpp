// The hand-over plan of the watch loop: what the pending changes mean on the
// file system right now.
//
// Each pending path, in path order, becomes: the files below it when it is a
// directory that was added (filtered one by one; a directory itself is never
// handed over, and one that only changed brings nothing);
// an index of the path when it exists and the filter still takes it, else its
// removal (the ignore rules now exclude it); when it is gone, its removal
// (when it has a language or the index knows it) and removals of the known
// files below it (it may have been a directory).
// Entries are unique by path text; the first occurrence wins.
#pragma once

#include <nanobind/nanobind.h>

#include <vector>

#include "kestrune/watcher/file_watcher.hpp"

namespace kestrune::watcher {

struct KESTRUNE_LOCAL PlanItem {
  nb::object kind;  // Change.added, Change.modified or Change.deleted
  nb::object path;  // a Path
};

// Builds the plan and empties the pending changes.
KESTRUNE_LOCAL std::vector<PlanItem> plan_handover(nb::handle self, FileWatcher& w);

// Puts plan items back into the pending changes (kept for a retry).
KESTRUNE_LOCAL void keep_pending(FileWatcher& w, const std::vector<PlanItem>& items, std::size_t from);

}  // namespace kestrune::watcher
