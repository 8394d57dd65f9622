// Persistence of the vector engine in a data directory: a snapshot plus an
// append-only journal of the write operations committed since.
//
//   LOCK                  held with flock while a server uses the directory
//   snapshot.jsonl        first line {"seq": S}, then records rebuilding the
//                         state as of operation S
//   journal.jsonl         one line per committed operation
//   journal.prev.jsonl    the journal being folded into a new snapshot
//
// Journal entries are "<crc32 hex> <seq> <record>\n" (records.hpp; a points
// record says its length, as its bytes may hold line breaks), each written
// with one writev(2) and fdatasync(2) before the operation is applied and
// the request answered, so an acknowledged write survives kill -9. An
// append that fails (full disk) is cut off the file again and the
// operation fails unapplied; a torn or corrupt last entry (crash
// mid-append) is dropped at start-up, corruption elsewhere refuses to
// start. Replay skips operations
// the snapshot already holds (seq <= S). The snapshot is written to a
// temporary file, synced and renamed; a graceful stop writes one, so the
// next start replays nothing and writes none.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>

#include "engine.hpp"

namespace vectordb::server {

class DataDir {
 public:
  // Locks the directory (creating it), loads it into `engine`, folds a
  // replayed journal into a fresh snapshot (when the disk lets it) and
  // installs the engine's commit hook. Throws
  // std::runtime_error when the directory is unusable or corrupt.
  DataDir(std::string path, Engine& engine, uint64_t compact_after_bytes);
  ~DataDir();  // folds the journal into a snapshot
  DataDir(const DataDir&) = delete;
  DataDir& operator=(const DataDir&) = delete;

  void compact();

 private:
  void append(std::string_view record);
  // Whether anything was replayed from a journal.
  bool load();
  // compact(), a failure only reported on stderr.
  void try_compact();
  // Applies the file's operations after seq `after`; returns the last seq.
  // A torn last line is cut off the file.
  uint64_t replay(const std::string& file, uint64_t after);
  void rotate_journal();
  void compactor_loop();

  std::string path_;
  Engine& engine_;
  uint64_t compact_after_;
  int lock_fd_ = -1;

  std::mutex mu_;  // journal_fd_, journal_bytes_, seq_, broken_, wanted_, stopping_
  int journal_fd_ = -1;
  uint64_t journal_bytes_ = 0;
  uint64_t seq_ = 0;  // of the last committed operation
  bool broken_ = false;  // a failed append could not be cut off
  bool wanted_ = false;
  bool stopping_ = false;
  std::condition_variable cv_;
  std::mutex compact_mu_;  // one compaction at a time
  std::thread compactor_;
};

}  // namespace vectordb::server
