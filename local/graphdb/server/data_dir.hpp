// Persistence of the engine in a data directory: an append-only journal of
// committed statements plus a snapshot.
//
//   snapshot.jsonl      mutations that rebuild the state at some point
//   journal.jsonl       one line per committed statement since then
//   journal.prev.jsonl  the journal being folded into a new snapshot
//
// Lines are framed and numbered as record_file.hpp says. A journal line is
// written with one write(2) followed by fdatasync(2) before the statement
// commits, so an acknowledged write is on disk; a torn last line (crash
// mid-append) is dropped at start-up. The snapshot is written to a
// temporary file and renamed into place; its head names the last journal
// record it holds, and a journal's head the record it continues after, so
// that records missing between the files stop the start. Because a
// snapshot may also contain statements after its head's number, replay
// treats "already exists" and "not found" outcomes of those as already
// applied.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "data_load.hpp"
#include "database.hpp"
#include "stack_thread.hpp"

namespace graphdb::server {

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
  void write_snapshot();
  void compactor_loop();

  std::string path_;
  Engine& engine_;
  uint64_t compact_after_;
  int lock_fd_ = -1;
  int journal_fd_ = -1;

  std::mutex mu_;  // journal_fd_, journal_bytes_, last_seq_, compact_at_, wanted_, stopping_
  uint64_t journal_bytes_ = 0;
  uint64_t last_seq_ = 0;  // number of the last journal record written
  uint64_t compact_at_ = 0;  // journal size that asks for a compaction
  bool wanted_ = false;
  bool stopping_ = false;
  std::condition_variable cv_;
  std::mutex compact_mu_;  // one compaction at a time
  std::unique_ptr<local_http::StackThread> compactor_;
};

}  // namespace graphdb::server
