// Commit history read through libgit2: no shell, no git subprocess.
//
// Object ids from callers are checked to be hexadecimal object ids before
// libgit2 sees them; history paths must be relative and free of "..".
#pragma once

#include "lib/util.hpp"

#include <string>
#include <string_view>

namespace kcore {

// {"repo_path", "limit", "since_sha"?, "since_unix_ts"?} -> the JSON text
// {"commits": [...]}, newest first, written as it is walked (the text equals
// dump() of the same records). Changed files come from a tree walk that
// skips subtrees both sides share, as git's own diff does. The last reply is
// kept and answers the next request with the same path, HEAD commit and
// bounds (the stages of a commit run ask the same in turn). A malformed or
// unknown since_sha raises ValueError; a repository that cannot be opened
// raises GitError.
std::string scan_commits(const Json& request);

// `git show --stat`-style summary of one commit against its first parent.
std::string commit_diff_stat(const std::string& repo_path, const std::string& sha);

// {"repo_path", "file_path", "limit"} -> array of commits that changed the
// file, newest first, following renames back through history.
Json file_history(const Json& request);

// {"repo_path", "shas"} -> {sha: the author's date in the author's own zone,
// as git's --date=iso-strict writes it}. Ids that name no commit are left out.
Json author_dates(const Json& request);

// The root folder of the working tree of the repository holding `path` (a
// folder in it, searched upwards as git does). Raises GitError when no
// repository with a working tree holds it.
std::string repository_root(const std::string& path);

// Appends `s` as a JSON string literal exactly as dump() writes it (compact,
// no ASCII escaping, invalid UTF-8 replaced the way nlohmann's "replace"
// handler does), so that replies written by hand equal the dumped DOM.
void append_dump_string(std::string& out, std::string_view s);

// Exposed for tests: full hexadecimal object id (SHA-1 or SHA-256 length).
bool is_object_id(const std::string& text);

// Normalises a history path ("./a//b" -> "a/b"); ValueError for absolute
// paths, ".." components and empty paths.
std::string checked_relative_path(const std::string& path);

}  // namespace kcore
