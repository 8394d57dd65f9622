#include "data_dir.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <iostream>
#include <stdexcept>
#include <string_view>
#include <system_error>

#include "parallel.hpp"
#include "record_file.hpp"
#include "stack_thread.hpp"
#include "value.hpp"

namespace graphdb::server {

namespace {

namespace fs = std::filesystem;

void fsync_dir(const std::string& dir) {
  int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) throw sys_error("cannot open " + dir);
  ::fsync(fd);
  ::close(fd);
}

bool write_all(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    data.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

}  // namespace

DataDir::DataDir(std::string path, Engine& engine, uint64_t compact_after_bytes)
    : path_(std::move(path)), engine_(engine), compact_after_(compact_after_bytes) {
  std::error_code ec;
  fs::create_directories(path_, ec);
  if (ec) throw std::runtime_error("cannot create " + path_ + ": " + ec.message());
  std::string lock = path_ + "/LOCK";
  lock_fd_ = ::open(lock.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
  if (lock_fd_ < 0) throw sys_error("cannot open " + lock);
  if (::flock(lock_fd_, LOCK_EX | LOCK_NB) != 0)
    throw std::runtime_error(path_ + " is in use by another kestrune-graphdb");
  last_seq_ = load_data_dir(engine_, path_);
  std::string journal = path_ + "/journal.jsonl";
  journal_fd_ = ::open(journal.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
  if (journal_fd_ < 0) throw sys_error("cannot open " + journal);
  // Start-up writes no snapshot: it would need free space as large as the
  // data before the first request. The journal goes on where it ends; a
  // long one (or one left aside by a failed compaction) is folded in by the
  // compactor while the server serves.
  struct stat st {};
  if (::fstat(journal_fd_, &st) != 0) throw sys_error("cannot stat " + journal);
  journal_bytes_ = static_cast<uint64_t>(st.st_size);
  compact_at_ = compact_after_;
  wanted_ = journal_bytes_ >= compact_at_ || fs::exists(path_ + "/journal.prev.jsonl");
  engine_.set_commit_hook([this](const std::vector<Mutation>& ms) { append(ms); });
  // Snapshots write documents as deep as the nesting limit.
  compactor_ = std::make_unique<local_http::StackThread>([this] { compactor_loop(); });
}

DataDir::~DataDir() {
  {
    std::lock_guard lk(mu_);
    stopping_ = true;
  }
  cv_.notify_all();
  compactor_.reset();  // joins
  engine_.set_commit_hook(nullptr);
  try {
    compact();
  } catch (const std::exception& e) {
    std::cerr << "kestrune-graphdb: final snapshot failed (the journal keeps every write): "
              << e.what() << "\n";
  }
  if (journal_fd_ >= 0) ::close(journal_fd_);
  if (lock_fd_ >= 0) ::close(lock_fd_);
}

namespace {

// Longest end of a journal record: ,"seq":<20 digits>} and the newline.
constexpr size_t kMaxRecordEnd = 32;

// The JSON text of mutations [from, to), each followed by a comma.
void append_texts(const std::vector<Mutation>& mutations, size_t from, size_t to, std::string& out) {
  for (size_t i = from; i < to; ++i) {
    mutations[i].append_json(out);
    out += ',';
  }
}

// The journal record of `mutations` up to its number, after kFrameHead
// bytes of room: {"ops":[...]. A large statement's texts are written by a
// few threads, a slice each, and joined in place.
std::string journal_record(const std::vector<Mutation>& mutations) {
  constexpr size_t kSlice = 4096;  // mutations below which one thread writes them all
  size_t slices = std::min<size_t>(8, (mutations.size() + kSlice - 1) / kSlice);
  std::vector<std::string> parts(std::max<size_t>(slices, 1));
  size_t per = slices <= 1 ? mutations.size() : (mutations.size() + slices - 1) / slices;
  run_tasks(parts.size(), parts.size(), [&](size_t k) {
    append_texts(mutations, k * per, std::min(mutations.size(), (k + 1) * per), parts[k]);
  });
  constexpr std::string_view kOpen = "{\"ops\":[";
  size_t size = kFrameHead + kOpen.size() + 1 + kMaxRecordEnd;
  for (const auto& part : parts) size += part.size();
  std::string record(kFrameHead, ' ');  // room for the frame's head
  record.reserve(size);
  record += kOpen;
  for (const auto& part : parts) record += part;
  if (record.back() == ',') record.pop_back();  // the last comma
  record += ']';
  return record;
}

}  // namespace

void DataDir::append(const std::vector<Mutation>& mutations) {
  // The checksum of the bulk of the record is taken before the lock, its
  // number and the rest under it: numbers follow the order of the file.
  std::string line = journal_record(mutations);
  uint32_t crc = text_crc(std::string_view(line).substr(kFrameHead));
  std::lock_guard lk(mu_);
  uint64_t seq = last_seq_ + 1;
  std::string end = ",\"seq\":" + std::to_string(seq) + "}";
  line += end;
  line += '\n';
  put_frame_head(line, text_crc(end, crc));
  // A journal's first line says which record it continues after; it goes
  // out in the same write as the record.
  if (journal_bytes_ == 0) line.insert(0, frame("{\"follows\":" + std::to_string(last_seq_) + "}"));
  if (!write_all(journal_fd_, line) || ::fdatasync(journal_fd_) != 0) {
    std::string why = std::strerror(errno);
    // Cut a partial record so that later records stay readable.
    if (::ftruncate(journal_fd_, static_cast<off_t>(journal_bytes_)) != 0) {
      // Nothing more can be done here; start-up drops a torn tail.
    }
    throw ArangoError(err::kInternal, 500, "cannot write the journal: " + why);
  }
  journal_bytes_ += line.size();
  last_seq_ = seq;
  if (journal_bytes_ >= compact_at_ && !wanted_) {
    wanted_ = true;
    cv_.notify_all();
  }
}

void DataDir::write_snapshot() {
  // Every record numbered up to here is applied before the engine lists a
  // database (a statement journals and applies its writes under a lock that
  // the listing takes): the snapshot holds them all.
  uint64_t seq;
  {
    std::lock_guard lk(mu_);
    seq = last_seq_;
  }
  std::vector<Mutation> state = engine_.snapshot();
  std::string tmp = path_ + "/snapshot.jsonl.tmp";
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) throw sys_error("cannot create " + tmp);
  std::string buf = frame("{\"seq\":" + std::to_string(seq) + ",\"records\":" + std::to_string(state.size()) + "}");
  bool ok = true;
  for (size_t i = 0; i < state.size(); ++i) {
    std::string text = dump_compact(state[i].to_json());
    text.pop_back();  // the closing brace, after which the record's number goes
    text += ",\"n\":" + std::to_string(i + 1) + "}";
    buf += frame(text);
    if (buf.size() >= (1 << 20)) {
      ok = ok && write_all(fd, buf);
      buf.clear();
    }
  }
  ok = ok && write_all(fd, buf) && ::fsync(fd) == 0;
  int saved = errno;
  ::close(fd);
  if (!ok) {
    ::unlink(tmp.c_str());  // give the space back to the journal
    errno = saved;
    throw sys_error("cannot write " + tmp);
  }
  if (::rename(tmp.c_str(), (path_ + "/snapshot.jsonl").c_str()) != 0)
    throw sys_error("cannot rename " + tmp);
  fsync_dir(path_);
}

void DataDir::compact() {
  std::lock_guard clk(compact_mu_);
  std::string journal = path_ + "/journal.jsonl";
  std::string prev = path_ + "/journal.prev.jsonl";
  {
    // Nothing to fold in: the snapshot is the whole state already.
    std::lock_guard lk(mu_);
    struct stat st {};
    if (::fstat(journal_fd_, &st) == 0 && st.st_size == 0 && !fs::exists(prev) &&
        fs::exists(path_ + "/snapshot.jsonl")) {
      wanted_ = false;
      return;
    }
  }
  {
    // Set the current journal aside; statements committing from now on go
    // to a new one. A journal.prev left by a failed compaction is folded
    // in as it is (the snapshot below is taken after all of it).
    std::lock_guard lk(mu_);
    wanted_ = false;
    if (journal_bytes_ > 0 && !fs::exists(prev)) {
      if (::rename(journal.c_str(), prev.c_str()) != 0) throw sys_error("cannot rename " + journal);
      int fd = ::open(journal.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
      if (fd < 0) throw sys_error("cannot create " + journal);
      ::close(journal_fd_);
      journal_fd_ = fd;
      journal_bytes_ = 0;
      fsync_dir(path_);
    }
  }
  write_snapshot();
  if (::unlink(prev.c_str()) != 0 && errno != ENOENT) throw sys_error("cannot remove " + prev);
  {
    // At start-up and shutdown nothing commits concurrently and the journal
    // may still hold what the snapshot now contains: empty it.
    std::lock_guard lk(mu_);
    struct stat st {};
    if (::fstat(journal_fd_, &st) == 0 && st.st_size > 0 && static_cast<uint64_t>(st.st_size) != journal_bytes_) {
      if (::ftruncate(journal_fd_, 0) != 0 || ::fsync(journal_fd_) != 0) throw sys_error("cannot empty " + journal);
      journal_bytes_ = 0;
    }
  }
  fsync_dir(path_);
}

void DataDir::compactor_loop() {
  std::unique_lock lk(mu_);
  for (;;) {
    cv_.wait(lk, [&] { return wanted_ || stopping_; });
    if (stopping_) return;
    lk.unlock();
    bool failed = false;
    try {
      compact();
    } catch (const std::exception& e) {
      std::cerr << "kestrune-graphdb: snapshot failed, the journal keeps growing: " << e.what() << "\n";
      failed = true;
    }
    lk.lock();
    // After a failure (a full disk, most likely) the next try waits until
    // the journal has grown by as much again, instead of rewriting the
    // whole state on every commit.
    compact_at_ = failed ? journal_bytes_ + compact_after_ : compact_after_;
  }
}

}  // namespace graphdb::server
