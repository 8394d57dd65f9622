/*
 * Stores entries in a vector and finds them by linear probing in a separate table of slots.
 * Inserting grows the table if needed, probes once, then appends or overwrites; lookups use the
 * same probe. The table's size is zero or a power of two, and it stays at most half full, which
 * probing relies on.
 */
#include "lib/stat_map.hpp"

#include <bit>
#include <functional>
#include <stdexcept>

namespace kcore {
namespace {

constexpr uint64_t kHighHalf = 0xFFFFFFFF00000000ULL;

uint64_t hash_path(std::string_view path) { return std::hash<std::string_view>{}(path); }

}  // namespace

// Needs a table with slots, since the mask comes from its size. An empty slot ends the search, so
// a full table would loop forever on an absent path. Comparing the hash halves first avoids
// reading the path of an entry whose half differs.
size_t StatMap::probe(std::string_view path, uint64_t hash) const {
  const size_t mask = slots_.size() - 1;
  for (size_t i = hash & mask;; i = (i + 1) & mask) {
    const uint64_t slot = slots_[i];
    if (slot == 0) return i;
    if ((slot & kHighHalf) == (hash & kHighHalf) && entries_[(slot & ~kHighHalf) - 1].path == path) return i;
  }
}

void StatMap::rehash(size_t slots) {
  slots_.assign(slots, 0);
  for (size_t i = 0; i < entries_.size(); ++i) {
    const uint64_t hash = hash_path(entries_[i].path);
    slots_[probe(entries_[i].path, hash)] = (hash & kHighHalf) | (i + 1);
  }
}

void StatMap::reserve(size_t n) {
  entries_.reserve(n);
  // At most half full.
  if (2 * n > slots_.size()) rehash(std::bit_ceil(std::max<size_t>(2 * n, 16)));
}

void StatMap::insert_or_assign(std::string_view path, const FileEntry& entry) {
  // Grows before probing, because a rehash would make the found slot index stale. With 16 slots
  // the ninth entry gives 2 * 9 > 16, so the table doubles to 32.
  if (2 * (entries_.size() + 1) > slots_.size()) rehash(std::max<size_t>(2 * slots_.size(), 16));
  const uint64_t hash = hash_path(path);
  const size_t i = probe(path, hash);
  StatEntry* e;
  if (slots_[i] == 0) {
    e = &entries_.emplace_back();
    e->path = text_.copy(path);
    slots_[i] = (hash & kHighHalf) | entries_.size();
  } else {
    e = &entries_[(slots_[i] & ~kHighHalf) - 1];
  }
  e->size = entry.size;
  e->mtime_ns = entry.mtime_ns;
  e->ctime_ns = entry.ctime_ns;
  e->ino = entry.ino;
  e->hash = text_.copy(entry.hash);
}

void StatMap::clear() {
  entries_.clear();
  slots_.clear();
  text_.clear();
}

// The pointer leads into entries_, so an insert that reallocates the vector leaves it dangling.
const StatEntry* StatMap::find(std::string_view path) const {
  if (slots_.empty()) return nullptr;
  const uint64_t slot = slots_[probe(path, hash_path(path))];
  return slot == 0 ? nullptr : &entries_[(slot & ~kHighHalf) - 1];
}

const StatEntry* StatMap::find_after(const StatEntry* before, std::string_view path) const {
  if (before && before + 1 < entries_.data() + entries_.size() && before[1].path == path) return before + 1;
  return find(path);
}

const StatEntry& StatMap::at(std::string_view path) const {
  const StatEntry* e = find(path);
  if (!e) throw std::out_of_range("no stat entry for the path");
  return *e;
}

}  // namespace kcore
