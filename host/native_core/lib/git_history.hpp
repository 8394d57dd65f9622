// Commit history read through libgit2: no shell, no git subprocess.
//
// Object ids from callers are checked to be hexadecimal object ids before
// libgit2 sees them; history paths must be relative and free of "..".
#pragma once

#include "lib/util.hpp"

#include <string>

namespace kcore {

// {"repo_path", "limit", "since_sha"?, "since_unix_ts"?} -> {"commits": [...]},
// newest first. A malformed or unknown since_sha raises ValueError; a
// repository that cannot be opened raises GitError.
Json scan_commits(const Json& request);

// `git show --stat`-style summary of one commit against its first parent.
std::string commit_diff_stat(const std::string& repo_path, const std::string& sha);

// {"repo_path", "file_path", "limit"} -> array of commits that changed the
// file, newest first, following renames back through history.
Json file_history(const Json& request);

// Exposed for tests: full hexadecimal object id (SHA-1 or SHA-256 length).
bool is_object_id(const std::string& text);

// Normalises a history path ("./a//b" -> "a/b"); ValueError for absolute
// paths, ".." components and empty paths.
std::string checked_relative_path(const std::string& path);

}  // namespace kcore
