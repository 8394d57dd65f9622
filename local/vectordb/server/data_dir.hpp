// Persistence of the vector engine in a data directory: a snapshot plus an
// append-only journal of the write operations committed since.
//
//   LOCK                  held with flock while a server uses the directory
//   snapshot.jsonl        the records rebuilding the state as of operation S
//   journal.jsonl         one entry per committed operation
//   journal.prev.jsonl    the journal being folded into a new snapshot
//
// Both hold entries "<crc32 hex> <number> <record>\n" (entry_format.hpp,
// records.hpp). Journal entries are numbered by operation, without gaps,
// each written with one writev(2) and fdatasync(2) before the operation is
// applied and the request answered, so an acknowledged write survives
// kill -9. An append that fails (full disk) is cut off the file again and
// the operation fails unapplied. At start-up an incomplete last entry (a
// crash mid-append) is dropped and cut off; any other damage (a checksum
// that does not match, a gap in the numbers, a snapshot cut short) refuses
// to start, naming the file and the offset, and leaves the files as they
// are. Replay skips operations the snapshot already holds (seq <= S).
//
// A snapshot's entries are numbered from 0: {"seq": S}, the records, and
// {"end": N} closing it. Snapshots of earlier versions (a line {"seq": S}
// and then one record per line, no checksums) still load. The snapshot is
// written to a temporary file, synced and renamed; a graceful stop writes
// one, so the next start replays nothing and writes none.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "engine.hpp"
#include "unique_fd.hpp"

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
  // An incomplete last entry is left out and its offset put in `torn_at`.
  uint64_t replay(const std::string& file, uint64_t after, std::optional<size_t>& torn_at);
  // Apply the snapshot's records; return the seq it holds (0 without one).
  uint64_t load_snapshot(const std::string& file);
  uint64_t load_unchecked_snapshot(const std::string& file, std::string_view text);
  void rotate_journal();
  void compactor_loop();

  std::string path_;
  Engine& engine_;
  uint64_t compact_after_;
  UniqueFd lock_fd_;

  std::mutex mu_;  // journal_fd_, journal_bytes_, seq_, broken_, wanted_, stopping_
  UniqueFd journal_fd_;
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
