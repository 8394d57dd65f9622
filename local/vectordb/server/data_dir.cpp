#include "data_dir.hpp"

#include <fcntl.h>
#include <limits.h>
#include <sys/file.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <charconv>
#include <initializer_list>
#include <vector>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <stdexcept>

#include "api_error.hpp"
#include "kestrune/core/json/ordered_parse.hpp"
#include "records.hpp"

namespace vectordb::server {

namespace {

[[noreturn]] void fail(const std::string& what) {
  throw std::runtime_error(what + ": " + std::strerror(errno));
}

// The parts one after the other, with as few calls as the kernel allows.
bool write_all(int fd, std::initializer_list<std::string_view> parts) {
  std::vector<iovec> iov;
  for (std::string_view p : parts)
    if (!p.empty()) iov.push_back(iovec{const_cast<char*>(p.data()), p.size()});
  size_t first = 0;
  while (first < iov.size()) {
    ssize_t n = ::writev(fd, iov.data() + first, static_cast<int>(std::min<size_t>(iov.size() - first, IOV_MAX)));
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    for (auto done = static_cast<size_t>(n); first < iov.size() && done > 0;) {
      size_t step = std::min(done, iov[first].iov_len);
      iov[first].iov_base = static_cast<char*>(iov[first].iov_base) + step;
      iov[first].iov_len -= step;
      done -= step;
      if (iov[first].iov_len == 0) ++first;
    }
  }
  return true;
}

uLong crc_of(uLong crc, std::string_view text) {
  return crc32_z(crc, reinterpret_cast<const Bytef*>(text.data()), text.size());
}

std::string crc_text(uLong crc) {
  char buf[16];
  std::snprintf(buf, sizeof buf, "%08lx", crc);
  return buf;
}

// "<crc> <seq> " of the journal line holding `record`; the crc covers the
// seq, its space and the record.
std::string journal_head(uint64_t seq, std::string_view record) {
  std::string head = std::to_string(seq) + " ";
  return crc_text(crc_of(crc_of(crc32(0L, Z_NULL, 0), head), record)) + " " + head;
}

// The journal entry at the start of `text`: "<crc> <seq> <record>\n".
// Returns the entry's length, 0 when it is damaged or cut short.
size_t parse_entry(std::string_view text, uint64_t& seq, std::string_view& record) {
  if (text.size() < 12 || text[8] != ' ') return 0;
  std::string_view rest = text.substr(9);
  size_t space = rest.find(' ');
  if (space == std::string_view::npos || space == 0 || space > 20) return 0;
  auto [end, ec] = std::from_chars(rest.data(), rest.data() + space, seq);
  if (ec != std::errc() || end != rest.data() + space) return 0;
  std::string_view body = rest.substr(space + 1);
  size_t extent = record_extent(body);
  if (extent == 0 || extent >= body.size() || body[extent] != '\n') return 0;
  record = body.substr(0, extent);
  if (crc_text(crc_of(crc32(0L, Z_NULL, 0), rest.substr(0, space + 1 + extent))) != text.substr(0, 8)) return 0;
  return 9 + space + 1 + extent + 1;
}

// Where the journal entry at the start of `text` ends (past its line
// break) when it holds a points record, by its head alone (text.size()
// when the head itself is cut off); npos for other entries.
size_t points_entry_end(std::string_view text) {
  size_t space = text.size() > 9 && text[8] == ' ' ? text.find(' ', 9) : std::string_view::npos;
  if (space == std::string_view::npos || space + 1 >= text.size() || text[space + 1] != '#')
    return std::string_view::npos;
  size_t digits = space + 2, colon = digits;
  while (colon < text.size() && colon - digits <= 20 && text[colon] >= '0' && text[colon] <= '9') ++colon;
  if (colon == text.size()) return text.size();
  size_t length = 0;
  auto [end, ec] = std::from_chars(text.data() + digits, text.data() + colon, length);
  if (text[colon] != ':' || ec != std::errc() || end != text.data() + colon) return std::string_view::npos;
  return length > text.size() ? text.size() : colon + 1 + length + 1;
}

// A file's bytes, mapped read-only for as long as it lives (empty when the
// file is missing or empty).
class MappedFile {
 public:
  explicit MappedFile(const std::string& file) {
    int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
      if (errno == ENOENT) return;
      fail("cannot open " + file);
    }
    struct stat st {};
    if (::fstat(fd, &st) != 0) {
      ::close(fd);
      fail("cannot read " + file);
    }
    size_ = static_cast<size_t>(st.st_size);
    if (size_ > 0) {
      data_ = ::mmap(nullptr, size_, PROT_READ, MAP_PRIVATE, fd, 0);
      if (data_ == MAP_FAILED) {
        data_ = nullptr;
        ::close(fd);
        fail("cannot read " + file);
      }
      ::madvise(data_, size_, MADV_SEQUENTIAL);
    }
    ::close(fd);
  }
  ~MappedFile() {
    if (data_) ::munmap(data_, size_);
  }
  MappedFile(const MappedFile&) = delete;
  MappedFile& operator=(const MappedFile&) = delete;

  std::string_view text() const { return data_ ? std::string_view(static_cast<const char*>(data_), size_) : std::string_view(); }

 private:
  void* data_ = nullptr;
  size_t size_ = 0;
};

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
  std::string head = journal_head(seq_ + 1, record);
  off_t end = ::lseek(journal_fd_, 0, SEEK_END);
  if (end < 0) fail("cannot write the journal in " + path_);
  if (!write_all(journal_fd_, {head, record, "\n"}) || ::fdatasync(journal_fd_) != 0) {
    // A line cut short (full disk, file size limit) must not stay in front
    // of the lines that follow; if it cannot be cut off, no later write may
    // be acknowledged.
    int err = errno;
    if (::ftruncate(journal_fd_, end) != 0 || ::fdatasync(journal_fd_) != 0) broken_ = true;
    errno = err;
    fail("cannot write the journal in " + path_);
  }
  ++seq_;
  journal_bytes_ += head.size() + record.size() + 1;
  if (journal_bytes_ > compact_after_ && !wanted_) {
    wanted_ = true;
    cv_.notify_all();
  }
}

uint64_t DataDir::replay(const std::string& file, uint64_t after) {
  MappedFile mapped(file);
  std::string_view text = mapped.text();
  uint64_t last = after;
  size_t at = 0;
  while (at < text.size()) {
    uint64_t seq = 0;
    std::string_view record;
    size_t length = parse_entry(text.substr(at), seq, record);
    if (length == 0) {
      // Only the last append may be damaged: it was cut short and never
      // acknowledged. A points record's bytes may hold line breaks, so
      // one whose head reads but whose bytes run past the end is that
      // last append too.
      std::string_view rest = text.substr(at);
      size_t end = points_entry_end(rest);
      size_t brk = rest.find('\n');
      bool last = end != std::string_view::npos ? end >= rest.size()
                                                : brk == std::string_view::npos || brk + 1 >= rest.size();
      // A length damaged to run past the end looks cut short too: a whole
      // entry after it says otherwise.
      for (size_t from = brk; last && from != std::string_view::npos; from = rest.find('\n', from + 1)) {
        uint64_t later_seq = 0;
        std::string_view later;
        last = parse_entry(rest.substr(from + 1), later_seq, later) == 0;
      }
      if (!last) throw std::runtime_error("corrupt journal entry in " + file);
      if (::truncate(file.c_str(), static_cast<off_t>(at)) != 0) fail("cannot truncate " + file);
      break;
    }
    at += length;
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
    bool ok = end >= 0 && write_all(fd, {rest}) && ::fdatasync(fd) == 0;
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
  {
    MappedFile snapshot(path_ + "/snapshot.jsonl");
    std::string_view text = snapshot.text();
    if (!text.empty()) {
      size_t brk = text.find('\n');
      Json head;
      if (brk == std::string_view::npos || !kestrune::json::parse_ordered(text.substr(0, brk), head) ||
          !head.contains("seq") || !is_unsigned_integer(head["seq"]))
        throw std::runtime_error("corrupt snapshot in " + path_);
      snapshot_seq = head["seq"].get<uint64_t>();
      // Written whole and renamed into place: every record is complete.
      for (size_t at = brk + 1; at < text.size();) {
        size_t extent = record_extent(text.substr(at));
        if (extent == 0 || at + extent >= text.size() || text[at + extent] != '\n')
          throw std::runtime_error("corrupt snapshot in " + path_);
        engine_.apply_record(text.substr(at, extent));
        at += extent + 1;
      }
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
    ok = ok && write_all(fd, {buffer});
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
