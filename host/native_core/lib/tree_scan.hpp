// The working-tree walk behind change detection.
//
// Directories are read by a few threads; each file is stat'ed and hashed
// (SHA-256 of its content) unless the previous stat entry still matches.
// Ignored directories are never entered, directory symlinks are never
// followed, and file symlinks count only when they resolve to a regular
// file inside the root.
#pragma once

#include "lib/scan_config.hpp"

#include <cstdint>
#include <memory>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

namespace kcore {

struct FileEntry {
  int64_t size = 0;
  int64_t mtime_ns = 0;  // -1: written too recently to be trusted next time
  int64_t ctime_ns = 0;
  uint64_t ino = 0;
  std::string hash;
};

using StatMap = std::unordered_map<std::string, FileEntry>;

// A directory of the Merkle trie: its hash covers its files' hashes and its
// non-empty subdirectories' hashes, by name. Empty directories drop out.
struct TrieNode {
  std::string name;
  std::vector<std::unique_ptr<TrieNode>> dirs;
  std::vector<std::pair<std::string, std::string>> files;  // name, content hash
  std::string hash;
  size_t count = 0;  // files below, at any depth
};

struct TreeScan {
  std::vector<std::pair<std::string, FileEntry>> files;  // sorted by path
  TrieNode root;
  size_t hashed = 0;
  size_t reused = 0;
};

// `root` must be the canonical path of an existing directory.
TreeScan scan_tree(const std::string& root, const ScanConfig& cfg, const StatMap& previous, unsigned threads);

// Appends {"h": hash, "n": count, "d": {name: node, ...}}.
void append_trie(std::string& out, const TrieNode& node);

}  // namespace kcore
