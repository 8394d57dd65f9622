// Change detection over a working tree.
//
// A scan walks the tree under the scan configuration's ignore rules, hashes
// file contents (reusing the previous hash when size, times and inode are
// unchanged), builds a Merkle trie of directories whose root hash names the
// whole tree, and diffs the file set against the previous scan's stat cache.
//
// Request: {"repo", "repo_path", "scan_config", "previous_root_hash",
//           "previous_stat_cache", "previous_trie"}
// Reply:   {"repo", "root_hash", "scan_config_fingerprint",
//           "diff": {"added", "modified", "deleted"}, "stats": {...},
//           "stat_cache": {"version": 2, "files": text (lib/stat_text.hpp)},
//           "trie": {"h": hash, "n": files, "d": {name: node, ...}}}
#pragma once

#include <string>
#include <string_view>

namespace kcore {

// The walk runs on `threads` threads (0: as many as the tree's size calls
// for); the reply does not depend on it.
std::string detect_changes_from_repo(std::string_view request_text, unsigned threads = 0);

}  // namespace kcore
