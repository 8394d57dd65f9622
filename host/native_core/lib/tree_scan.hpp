// The working-tree walk behind change detection.
//
// Directories are read by several threads; each file is stat'ed and hashed
// (SHA-256 of its content) unless the previous stat entry still matches.
// Ignored directories are never entered, directory symlinks are never
// followed, and file symlinks count only when they resolve to a regular
// file inside the root.
//
// The result is a tree of directories whose entries are kept in the order
// of their full paths (a directory sorts as its name followed by '/'), so a
// depth-first visit lists every file in byte order of its path without a
// global sort, whatever the number of threads. Names, paths and new hashes
// live in the scan's arenas; reused hashes point into the previous stat
// map, which must outlive the scan.
#pragma once

#include "lib/arena.hpp"
#include "lib/scan_config.hpp"
#include "lib/stat_map.hpp"

#include <atomic>
#include <cstdint>
#include <deque>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace kcore {

// How a file compares with its entry in the previous stat map.
enum class FileChange : uint8_t { kAdded, kModified, kSame };

struct ScannedFile {
  int64_t size = 0;
  int64_t mtime_ns = 0;  // -1: written too recently to be trusted next time
  int64_t ctime_ns = 0;
  uint64_t ino = 0;
  std::string_view hash;  // hex SHA-256 of the content
  FileChange change = FileChange::kAdded;
};

struct ScannedDir;

// One entry of a directory: a subdirectory when `dir` is set, else a file.
struct DirEntry {
  std::string_view name;
  ScannedDir* dir = nullptr;
  bool plain = false;  // the name goes into a JSON string unchanged
  ScannedFile file;
};

// A directory of the scan and of the Merkle trie: its hash covers its
// files' hashes and its non-empty subdirectories' hashes, by name. Empty
// directories drop out of the trie.
struct ScannedDir {
  std::string_view name;
  std::string_view rel;  // path below the root, "" for the root
  bool plain = false;    // `rel` goes into a JSON string unchanged
  ScannedDir* parent = nullptr;
  std::vector<DirEntry> entries;  // in path order (see above)
  bool name_order = true;         // path order is also the order of the names
  size_t count = 0;               // files below, at any depth
  char hash[64] = {};             // hex

  std::string_view hash_hex() const { return {hash, sizeof hash}; }

  // The walk's bookkeeping: this listing and the subdirectories not done yet.
  std::atomic<size_t> pending{1};
};

// What one walking thread allocates; never shared between threads while the
// walk runs.
struct ScanStorage {
  Arena text;
  std::deque<ScannedDir> dirs;  // addresses stay put
};

class TreeScan {
 public:
  // `root` must be the canonical path of an existing directory.
  TreeScan(const std::string& root, const ScanConfig& cfg, const StatMap& previous, unsigned threads);
  TreeScan(const TreeScan&) = delete;
  TreeScan& operator=(const TreeScan&) = delete;

  const ScannedDir& root() const { return *root_; }
  size_t files() const { return root_->count; }
  size_t hashed() const { return hashed_; }
  size_t reused() const { return reused_; }
  size_t matched() const { return matched_; }  // files that have a previous entry

  // Whether `rel` is the path of a file of the scan.
  bool contains(std::string_view rel) const;

  // Calls fn(dir, entry) for every file, in byte order of its path.
  template <class Fn>
  void for_each_file(Fn&& fn) const {
    for_each_file_below(*root_, fn);
  }

  // The same for the files below `dir`.
  template <class Fn>
  static void for_each_file_below(const ScannedDir& dir, Fn&& fn) {
    for (const DirEntry& e : dir.entries) {
      if (e.dir) for_each_file_below(*e.dir, fn);
      else fn(dir, e);
    }
  }

 private:
  std::vector<std::unique_ptr<ScanStorage>> storage_;  // one per thread
  ScannedDir* root_ = nullptr;
  size_t hashed_ = 0, reused_ = 0, matched_ = 0;
};

// Appends {"h": hash, "n": count, "d": {name: node, ...}}.
void append_trie(std::string& out, const ScannedDir& dir);

}  // namespace kcore
