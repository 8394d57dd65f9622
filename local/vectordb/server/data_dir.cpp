#include "data_dir.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <stdexcept>

#include "api_error.hpp"
#include "kestrune/core/json/ordered_parse.hpp"

namespace vectordb::server {

namespace {

[[noreturn]] void fail(const std::string& what) {
  throw std::runtime_error(what + ": " + std::strerror(errno));
}

bool write_all(int fd, const std::string& data) {
  size_t done = 0;
  while (done < data.size()) {
    ssize_t n = ::write(fd, data.data() + done, data.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    done += static_cast<size_t>(n);
  }
  return true;
}

std::string checksum(std::string_view a, std::string_view b) {
  uLong crc = crc32(0L, reinterpret_cast<const Bytef*>(a.data()), static_cast<uInt>(a.size()));
  if (!b.empty()) crc = crc32_z(crc, reinterpret_cast<const Bytef*>(b.data()), b.size());
  char buf[16];
  std::snprintf(buf, sizeof buf, "%08lx", crc);
  return buf;
}

std::string journal_line(uint64_t seq, std::string_view record) {
  std::string head = std::to_string(seq) + " ";
  std::string line = checksum(head, record) + " " + head;
  line.reserve(line.size() + record.size() + 1);
  line += record;
  line += '\n';
  return line;
}

// "<crc> <seq> <record>" -> seq and record text; false when damaged.
bool parse_line(std::string_view line, uint64_t& seq, std::string_view& record) {
  if (line.size() < 12 || line[8] != ' ') return false;
  std::string_view text = line.substr(9);
  if (checksum(text, {}) != line.substr(0, 8)) return false;
  size_t space = text.find(' ');
  if (space == std::string_view::npos || space == 0 || space > 20) return false;
  seq = std::stoull(std::string(text.substr(0, space)));
  record = text.substr(space + 1);
  return true;
}

void sync_dir(const std::string& dir) {
  int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) fail("cannot open " + dir);
  int rc = ::fsync(fd);
  ::close(fd);
  if (rc != 0) fail("cannot sync " + dir);
}

int open_journal(const std::string& file) {
  int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
  if (fd < 0) fail("cannot open " + file);
  return fd;
}

}  // namespace

DataDir::DataDir(std::string path, Engine& engine, uint64_t compact_after_bytes)
    : path_(std::move(path)), engine_(engine), compact_after_(compact_after_bytes) {
  if (::mkdir(path_.c_str(), 0755) != 0 && errno != EEXIST) fail("cannot create " + path_);
  std::string lock = path_ + "/LOCK";
  lock_fd_ = ::open(lock.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
  if (lock_fd_ < 0) fail("cannot open " + lock);
  if (::flock(lock_fd_, LOCK_EX | LOCK_NB) != 0) {
    ::close(lock_fd_);
    throw std::runtime_error(path_ + " is in use by another server");
  }
  try {
    bool replayed = load();
    journal_fd_ = open_journal(path_ + "/journal.jsonl");
    // A graceful stop left the snapshot current; otherwise fold the journal
    // in now if the disk lets us (the journal keeps everything if not).
    if (replayed) try_compact();
  } catch (...) {
    if (journal_fd_ >= 0) ::close(journal_fd_);
    ::close(lock_fd_);
    throw;
  }
  engine_.set_commit_hook([this](std::string_view record) { append(record); });
  compactor_ = std::thread([this] { compactor_loop(); });
}

DataDir::~DataDir() {
  {
    std::lock_guard lk(mu_);
    stopping_ = true;
  }
  cv_.notify_all();
  compactor_.join();
  try_compact();
  engine_.set_commit_hook({});
  ::close(journal_fd_);
  ::close(lock_fd_);
}

void DataDir::append(std::string_view record) {
  std::lock_guard lk(mu_);
  if (broken_) throw std::runtime_error("the journal in " + path_ + " could not be repaired after a failed write");
  std::string line = journal_line(seq_ + 1, record);
  off_t end = ::lseek(journal_fd_, 0, SEEK_END);
  if (end < 0) fail("cannot write the journal in " + path_);
  if (!write_all(journal_fd_, line) || ::fdatasync(journal_fd_) != 0) {
    // A line cut short (full disk, file size limit) must not stay in front
    // of the lines that follow; if it cannot be cut off, no later write may
    // be acknowledged.
    int err = errno;
    if (::ftruncate(journal_fd_, end) != 0 || ::fdatasync(journal_fd_) != 0) broken_ = true;
    errno = err;
    fail("cannot write the journal in " + path_);
  }
  ++seq_;
  journal_bytes_ += line.size();
  if (journal_bytes_ > compact_after_ && !wanted_) {
    wanted_ = true;
    cv_.notify_all();
  }
}

uint64_t DataDir::replay(const std::string& file, uint64_t after) {
  std::ifstream in(file, std::ios::binary);
  if (!in) return after;
  std::string line;
  uint64_t last = after;
  off_t valid = 0;
  while (std::getline(in, line)) {
    uint64_t seq = 0;
    std::string_view record;
    bool complete = !in.eof();  // getline stopped at a newline
    if (!complete || !parse_line(line, seq, record)) {
      if (in.peek() != EOF) throw std::runtime_error("corrupt journal line in " + file);
      // The last append was cut short: it was never acknowledged.
      if (::truncate(file.c_str(), valid) != 0) fail("cannot truncate " + file);
      break;
    }
    valid += static_cast<off_t>(line.size() + 1);
    if (seq <= last) continue;
    engine_.apply_record(record);
    last = seq;
  }
  return last;
}

// Called with mu_ held and no commits running. A journal.prev left by an
// interrupted compaction is not yet in any snapshot: the journal is
// appended to it rather than replacing it.
void DataDir::rotate_journal() {
  std::string journal = path_ + "/journal.jsonl", prev = path_ + "/journal.prev.jsonl";
  if (::access(prev.c_str(), F_OK) == 0) {
    std::ifstream in(journal, std::ios::binary);
    std::string rest((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    int fd = open_journal(prev);
    off_t end = ::lseek(fd, 0, SEEK_END);
    bool ok = end >= 0 && write_all(fd, rest) && ::fdatasync(fd) == 0;
    int err = errno;
    // Cut off what was appended: the journal still holds it.
    if (!ok && end >= 0 && ::ftruncate(fd, end) == 0) ::fdatasync(fd);
    ::close(fd);
    errno = err;
    if (!ok) fail("cannot write " + prev);
    if (::unlink(journal.c_str()) != 0 && errno != ENOENT) fail("cannot remove " + journal);
  } else if (::rename(journal.c_str(), prev.c_str()) != 0 && errno != ENOENT) {
    fail("cannot rotate the journal in " + path_);
  }
  int fresh = open_journal(journal);
  if (journal_fd_ >= 0) ::close(journal_fd_);
  journal_fd_ = fresh;
  journal_bytes_ = 0;
  wanted_ = false;
}

bool DataDir::load() {
  uint64_t snapshot_seq = 0;
  std::ifstream in(path_ + "/snapshot.jsonl", std::ios::binary);
  if (in) {
    std::string line;
    bool first = true;
    while (std::getline(in, line)) {
      if (first) {
        Json head;
        if (!kestrune::json::parse_ordered(line, head) || !head.contains("seq") || !is_unsigned_integer(head["seq"]))
          throw std::runtime_error("corrupt snapshot in " + path_);
        snapshot_seq = head["seq"].get<uint64_t>();
        first = false;
        continue;
      }
      engine_.apply_record(line);
    }
  }
  uint64_t last = replay(path_ + "/journal.prev.jsonl", snapshot_seq);
  seq_ = replay(path_ + "/journal.jsonl", last);
  return seq_ != snapshot_seq;
}

void DataDir::compact() {
  std::lock_guard one(compact_mu_);
  std::string tmp = path_ + "/snapshot.jsonl.tmp";
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) fail("cannot create " + tmp);
  std::string buffer;
  bool ok = true;
  auto flush = [&] {
    ok = ok && write_all(fd, buffer);
    buffer.clear();
  };
  engine_.snapshot(
      [&] {
        // No write commits while the engine's reader lock is held: the
        // journal so far is exactly what the snapshot holds.
        std::lock_guard lk(mu_);
        buffer = Json{{"seq", seq_}}.dump() + "\n";
        rotate_journal();
      },
      [&](std::string_view record) {
        buffer += record;
        buffer += '\n';
        if (buffer.size() > (size_t(4) << 20)) flush();
      });
  flush();
  ok = ok && ::fsync(fd) == 0;
  int err = errno;
  ::close(fd);
  if (!ok) {
    ::unlink(tmp.c_str());  // give the space back
    errno = err;
    fail("cannot write " + tmp);
  }
  if (::rename(tmp.c_str(), (path_ + "/snapshot.jsonl").c_str()) != 0) fail("cannot install the snapshot in " + path_);
  sync_dir(path_);
  if (::unlink((path_ + "/journal.prev.jsonl").c_str()) != 0 && errno != ENOENT) fail("cannot remove the old journal");
}

void DataDir::try_compact() {
  try {
    compact();
  } catch (const std::exception& e) {
    std::fprintf(stderr, "kestrune-vectordb: no snapshot written (the journal keeps everything): %s\n", e.what());
  }
}

void DataDir::compactor_loop() {
  std::unique_lock lk(mu_);
  while (true) {
    cv_.wait(lk, [this] { return wanted_ || stopping_; });
    if (stopping_) return;
    lk.unlock();
    try_compact();  // tried again after the journal grows further
    lk.lock();
    wanted_ = false;
  }
}

}  // namespace vectordb::server
