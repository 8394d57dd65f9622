// Persistence of the engine in a data directory: an append-only journal of
// committed statements plus a snapshot.
//
//   snapshot.jsonl      mutations that rebuild the state at some point
//   journal.jsonl       one line per committed statement since then
//   journal.prev.jsonl  the journal being folded into a new snapshot
//
// Every line is "<crc32 hex> <json>\n" and is written with one write(2)
// followed by fdatasync(2) before the statement commits, so an
// acknowledged write is on disk; a torn last line (crash mid-append) is
// dropped at start-up. The snapshot is written to a temporary file and
// renamed into place. Because a snapshot may already contain statements
// that are also in the journal, replay treats "already exists" and "not
// found" outcomes as already applied.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "database.hpp"
#include "stack_thread.hpp"

namespace graphdb::server {

// Reading a snapshot: its text is cut into pieces of about `piece_bytes`
// at line ends, read (checksums, JSON, stored documents) on up to
// `threads` threads and applied in file order; the indexes are built last,
// side by side. Throws as the first damaged, unreadable or inapplicable
// record in the file makes it (`file` names the snapshot in the message).
void load_snapshot(Engine& engine, std::string_view text, const std::string& file, size_t threads,
                   size_t piece_bytes);
inline constexpr unsigned kLoadThreads = 4;
inline constexpr size_t kLoadPieceBytes = size_t(1) << 20;

class DataDir {
 public:
  // Locks the directory (creating it), loads its state into `engine` and
  // installs the engine's commit hook. Writes nothing but the journal's
  // torn tail away: start-up needs no free space.
  // Throws std::runtime_error when the directory is unusable or corrupt.
  DataDir(std::string path, Engine& engine, uint64_t compact_after_bytes);
  ~DataDir();
  DataDir(const DataDir&) = delete;
  DataDir& operator=(const DataDir&) = delete;

  // Folds the journal into a new snapshot now. Also done at shutdown, so a
  // graceful stop leaves nothing to replay at the next start.
  void compact();

 private:
  void append(const std::vector<Mutation>& mutations);
  void load();
  void write_snapshot();
  void compactor_loop();

  std::string path_;
  Engine& engine_;
  uint64_t compact_after_;
  int lock_fd_ = -1;
  int journal_fd_ = -1;

  std::mutex mu_;  // journal_fd_, journal_bytes_, compact_at_, wanted_, stopping_
  uint64_t journal_bytes_ = 0;
  uint64_t compact_at_ = 0;  // journal size that asks for a compaction
  bool wanted_ = false;
  bool stopping_ = false;
  std::condition_variable cv_;
  std::mutex compact_mu_;  // one compaction at a time
  std::unique_ptr<local_http::StackThread> compactor_;
};

}  // namespace graphdb::server
