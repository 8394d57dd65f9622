// The stat cache of a previous scan, by path.
//
// A large tree gives one entry per file. The map keeps them in one vector,
// indexed by an open-addressed table, with their text in an arena: filling,
// searching and dropping it costs a handful of allocations instead of
// several per entry.
#pragma once

#include "lib/arena.hpp"

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace kcore {

// One stat cache entry as a reader produces it.
struct FileEntry {
  int64_t size = 0;
  int64_t mtime_ns = 0;  // -1: written too recently to be trusted next time
  int64_t ctime_ns = 0;
  uint64_t ino = 0;
  std::string hash;
};

// An entry as the map keeps it; the views point into the map.
struct StatEntry {
  std::string_view path;
  int64_t size = 0;
  int64_t mtime_ns = 0;
  int64_t ctime_ns = 0;
  uint64_t ino = 0;
  std::string_view hash;
};

class StatMap {
 public:
  // Room for `n` entries before the table grows.
  void reserve(size_t n);
  // Adds the entry, or replaces the one with the same path.
  void insert_or_assign(std::string_view path, const FileEntry& entry);
  void clear();

  // nullptr when absent. Const members may be called from several threads.
  const StatEntry* find(std::string_view path) const;
  // As find, trying first the entry inserted right after `before` (or
  // nullptr): a walk in path order meets the entries of the stat cache it
  // wrote last time one after the other.
  const StatEntry* find_after(const StatEntry* before, std::string_view path) const;
  // std::out_of_range when absent.
  const StatEntry& at(std::string_view path) const;
  size_t count(std::string_view path) const { return find(path) ? 1 : 0; }
  size_t size() const { return entries_.size(); }
  bool empty() const { return entries_.empty(); }

  // Entries in the order their paths were first inserted.
  std::vector<StatEntry>::const_iterator begin() const { return entries_.begin(); }
  std::vector<StatEntry>::const_iterator end() const { return entries_.end(); }

 private:
  // The slot holding `path`, or the empty slot where it belongs.
  size_t probe(std::string_view path, uint64_t hash) const;
  void rehash(size_t slots);

  Arena text_;
  std::vector<StatEntry> entries_;
  // 0 for an empty slot, else the hash's high half and the entry's index + 1.
  std::vector<uint64_t> slots_;
};

}  // namespace kcore
