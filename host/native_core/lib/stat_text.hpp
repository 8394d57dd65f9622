// The stat cache's entries as one text (the cache's format version 2).
//
// A caller keeps the stat cache as json.loads gave it and hands it back
// through json.dumps; one string per cache costs it a small fraction of a
// list per file. Entries follow each other in path order, each as nine
// fields, every field followed by one space:
//
//   shared length rest size mtime_delta ctime_delta inode_delta hash_length hash
//
// `shared` bytes of the path are those of the previous entry's path and
// `rest` (`length` bytes, any characters) is the remainder. Times and inodes
// are differences, small in a tree written at once: mtime_ns and inode from
// the previous entry's, or from 0 when the paths share nothing (so writers
// of consecutive stretches need not know each other), ctime_ns from the
// entry's mtime_ns (most often 0). Numbers are decimal.
#pragma once

#include "lib/stat_map.hpp"

#include <cstdint>
#include <string>
#include <string_view>

namespace kcore {

// Appends entries to `out`. Paths must be valid UTF-8: a shared prefix never
// ends inside a character, so the text stays valid UTF-8.
class StatTextWriter {
 public:
  explicit StatTextWriter(std::string& out) : out_(out) {}
  void add(std::string_view path, int64_t size, int64_t mtime_ns, int64_t ctime_ns, uint64_t ino,
           std::string_view hash);

 private:
  std::string& out_;
  std::string previous_;
  int64_t previous_mtime_ = 0;
  uint64_t previous_ino_ = 0;
};

// Adds the text's entries to `out`; false, having added any entries before
// the fault, when the text is not well formed.
bool read_stat_text(std::string_view text, StatMap& out);

}  // namespace kcore
