// The hand-over plan of the watch loop: what the filtered changes mean on the
// file system at the moment they are handed over (under the batch's lock,
// when there is one).
//
// The changes keep their order, their duplicates and their kinds, except
// where a kind no longer matches the disk or a change names a directory:
// - a change to a path that is no longer there, or that is no regular file
//   (a link that dangles, loops or names a directory, a pipe), becomes a
//   deletion, as a fresh index's scan passes over such paths; it also brings
//   the removals of the indexed files below the path (a directory moved out
//   of the tree is reported alone);
// - a deletion of a path that is a regular file again (deleted and made
//   anew) becomes an addition when the filter takes the file;
// - a directory is never handed over itself. An added one brings the files
//   below it that the filter takes (files moved in with it, or made before
//   the directory watch reached it, are reported by no one); one that only
//   changed (its times or mode) brings nothing; one that replaced an indexed
//   file brings that file's removal, then the files below it.
// Files an expansion brings are not repeated when the changes already name
// them.
#pragma once

#include <nanobind/nanobind.h>

#include <vector>

#include "kestrune/watcher/file_watcher.hpp"

namespace kestrune::watcher {

struct KESTRUNE_LOCAL PlanItem {
  nb::object kind;  // Change.added, Change.modified or Change.deleted
  nb::object path;  // a Path
};

KESTRUNE_LOCAL std::vector<PlanItem> plan_handover(nb::handle self, FileWatcher& w,
                                                   const std::vector<PlanItem>& changes);

}  // namespace kestrune::watcher
