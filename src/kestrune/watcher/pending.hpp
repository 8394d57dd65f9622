// Path arithmetic of the hand-over plan that needs no Python: which indexed
// files lie below a directory.
#pragma once

#include "kestrune/core/api.hpp"

#include <string>
#include <vector>

namespace kestrune::watcher {

// The entries of `indexed` (repository-relative paths with "/" separators)
// that lie strictly below the directory `dir` ("a/b" gives "a/b/x" and
// "a/b/c/y", never "a/bc"), in path order. An empty `dir` gives nothing: the
// root itself is never taken for a deleted directory.
KESTRUNE_API std::vector<std::string> indexed_below(const std::vector<std::string>& indexed,
                                                    const std::string& dir);

}  // namespace kestrune::watcher
