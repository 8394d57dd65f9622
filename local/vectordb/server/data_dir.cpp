#include "data_dir.hpp"

#include <fcntl.h>
#include <limits.h>
#include <sys/file.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <initializer_list>
#include <optional>
#include <utility>
#include <vector>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <stdexcept>

#include "api_error.hpp"
#include "entry_format.hpp"
#include "kestrune/core/json/ordered_parse.hpp"
#include "records.hpp"
#include "unique_fd.hpp"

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

// A file's bytes, mapped read-only for as long as it lives (empty when the
// file is missing or empty).
class MappedFile {
 public:
  explicit MappedFile(const std::string& file) {
    UniqueFd fd(::open(file.c_str(), O_RDONLY | O_CLOEXEC));
    if (!fd) {
      if (errno == ENOENT) return;
      fail("cannot open " + file);
    }
    struct stat st {};
    if (::fstat(fd.get(), &st) != 0) fail("cannot read " + file);
    size_ = static_cast<size_t>(st.st_size);
    if (size_ > 0) {
      data_ = ::mmap(nullptr, size_, PROT_READ, MAP_PRIVATE, fd.get(), 0);
      if (data_ == MAP_FAILED) {
        data_ = nullptr;
        fail("cannot read " + file);
      }
      ::madvise(data_, size_, MADV_SEQUENTIAL);
    }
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
  UniqueFd fd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!fd) fail("cannot open " + dir);
  if (::fsync(fd.get()) != 0) fail("cannot sync " + dir);
}

UniqueFd open_journal(const std::string& file) {
  UniqueFd fd(::open(file.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644));
  if (!fd) fail("cannot open " + file);
  return fd;
}

// Damage found at start-up: the server refuses to start and leaves the file
// as it is, for whoever repairs it.
[[noreturn]] void damaged(const std::string& file, size_t offset, const std::string& why) {
  throw std::runtime_error("damaged data file " + file + " at byte " + std::to_string(offset) + ": " + why +
                           " (the file is left as it is; nothing was started)");
}

// The first and the closing entry of a snapshot in entries, around its
// records: {"seq": S} and {"end": N}, N the number of records.
constexpr std::string_view kSnapshotEnd = R"({"end":)";

std::string entry(uint64_t number, std::string_view record) {
  std::string out = entry_head(number, record);
  out += record;
  out += '\n';
  return out;
}

}  // namespace

DataDir::DataDir(std::string path, Engine& engine, uint64_t compact_after_bytes)
    : path_(std::move(path)), engine_(engine), compact_after_(compact_after_bytes) {
  if (::mkdir(path_.c_str(), 0755) != 0 && errno != EEXIST) fail("cannot create " + path_);
  std::string lock = path_ + "/LOCK";
  lock_fd_.reset(::open(lock.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644));
  if (!lock_fd_) fail("cannot open " + lock);
  if (::flock(lock_fd_.get(), LOCK_EX | LOCK_NB) != 0) throw std::runtime_error(path_ + " is in use by another server");
  bool replayed = load();
  journal_fd_ = open_journal(path_ + "/journal.jsonl");
  // A graceful stop left the snapshot current; otherwise fold the journal
  // in now if the disk lets us (the journal keeps everything if not).
  if (replayed) try_compact();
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
}

void DataDir::append(std::string_view record) {
  std::lock_guard lk(mu_);
  if (broken_) throw std::runtime_error("the journal in " + path_ + " could not be repaired after a failed write");
  std::string head = entry_head(seq_ + 1, record);
  int fd = journal_fd_.get();
  off_t end = ::lseek(fd, 0, SEEK_END);
  if (end < 0) fail("cannot write the journal in " + path_);
  if (!write_all(fd, {head, record, "\n"}) || ::fdatasync(fd) != 0) {
    // A line cut short (full disk, file size limit) must not stay in front
    // of the lines that follow; if it cannot be cut off, no later write may
    // be acknowledged.
    int err = errno;
    if (::ftruncate(fd, end) != 0 || ::fdatasync(fd) != 0) broken_ = true;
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

// The journal's entries are numbered without gaps. Those of journal.prev
// and then journal.jsonl continue the snapshot's operations (a file may
// begin with operations the snapshot or the file before already holds,
// left by an interrupted compaction), so each file's first entry is at
// most one past the last operation known, and each later one exactly one
// past the entry before it: anything else means entries went missing.
uint64_t DataDir::replay(const std::string& file, uint64_t after, std::optional<size_t>& torn_at) {
  MappedFile mapped(file);
  std::string_view text = mapped.text();
  uint64_t last = after;
  std::optional<uint64_t> previous;
  size_t at = 0;
  while (at < text.size()) {
    Entry e;
    std::string why;
    switch (read_entry(text.substr(at), e, why)) {
      case EntryRead::whole:
        break;
      case EntryRead::damaged:
        damaged(file, at, "the journal entry there is damaged: " + why);
      case EntryRead::cut_short:
        // Only the last append may be cut short: it was never
        // acknowledged, and is dropped.
        if (whole_entry_follows(text.substr(at)))
          damaged(file, at, "the journal entry there is damaged: it runs into the entries after it");
        torn_at = at;
        return last;
    }
    if (previous ? e.number != *previous + 1 : e.number > last + 1 || e.number == 0)
      damaged(file, at, "journal entry " + std::to_string(e.number) + " follows " +
                            std::to_string(previous.value_or(last)) + ": entries are missing");
    previous = e.number;
    at += e.length;
    if (e.number <= last) continue;
    engine_.apply_record(e.record);
    last = e.number;
  }
  return last;
}

// Called with mu_ held and no commits running. A journal.prev left by an
// interrupted compaction is not yet in any snapshot: the journal is
// appended to it rather than replacing it.
void DataDir::rotate_journal() {
  std::string journal = path_ + "/journal.jsonl", prev = path_ + "/journal.prev.jsonl";
  if (::access(prev.c_str(), F_OK) == 0) {
    std::string rest;
    {
      MappedFile current(journal);
      rest.assign(current.text());
    }
    UniqueFd fd = open_journal(prev);
    off_t end = ::lseek(fd.get(), 0, SEEK_END);
    bool ok = end >= 0 && write_all(fd.get(), {rest}) && ::fdatasync(fd.get()) == 0;
    // Cut off what was appended: the journal still holds it.
    if (!ok) {
      int err = errno;
      if (end >= 0 && ::ftruncate(fd.get(), end) == 0) ::fdatasync(fd.get());
      errno = err;
      fail("cannot write " + prev);
    }
    if (::unlink(journal.c_str()) != 0 && errno != ENOENT) fail("cannot remove " + journal);
  } else if (::rename(journal.c_str(), prev.c_str()) != 0 && errno != ENOENT) {
    fail("cannot rotate the journal in " + path_);
  }
  journal_fd_ = open_journal(journal);
  journal_bytes_ = 0;
  wanted_ = false;
}

// A snapshot of this version is a file of entries: {"seq": S}, the records,
// and {"end": N}; every one is there, as it was written whole and renamed
// into place. One of earlier versions is the line {"seq": S} and a record
// per line, without checksums.
uint64_t DataDir::load_snapshot(const std::string& file) {
  MappedFile snapshot(file);
  std::string_view text = snapshot.text();
  if (text.empty()) return 0;
  if (text[0] == '{') return load_unchecked_snapshot(file, text);
  uint64_t seq = 0;
  size_t at = 0;
  for (uint64_t number = 0;; ++number) {
    if (at == text.size()) damaged(file, at, "the snapshot ends before its last entry");
    Entry e;
    std::string why;
    EntryRead read = read_entry(text.substr(at), e, why);
    if (read == EntryRead::cut_short) damaged(file, at, "the snapshot ends within an entry");
    if (read == EntryRead::damaged) damaged(file, at, "the snapshot entry there is damaged: " + why);
    if (e.number != number)
      damaged(file, at, "snapshot entry " + std::to_string(e.number) + " where " + std::to_string(number) +
                            " belongs: entries are missing or out of place");
    if (number == 0) {
      Json head;
      if (!kestrune::json::parse_ordered(e.record, head) || !head.is_object() || !head.contains("seq") ||
          !is_unsigned_integer(head["seq"]))
        damaged(file, at, "the snapshot does not begin with its sequence number");
      seq = head["seq"].get<uint64_t>();
    } else if (e.record.substr(0, kSnapshotEnd.size()) == kSnapshotEnd) {
      Json end;
      if (!kestrune::json::parse_ordered(e.record, end) || !end.contains("end") ||
          end["end"] != Json(number - 1) || at + e.length != text.size())
        damaged(file, at, "the snapshot's last entry does not close it");
      return seq;
    } else {
      engine_.apply_record(e.record);
    }
    at += e.length;
  }
}

uint64_t DataDir::load_unchecked_snapshot(const std::string& file, std::string_view text) {
  size_t brk = text.find('\n');
  Json head;
  if (brk == std::string_view::npos || !kestrune::json::parse_ordered(text.substr(0, brk), head) ||
      !head.contains("seq") || !is_unsigned_integer(head["seq"]))
    damaged(file, 0, "the snapshot does not begin with its sequence number");
  // Written whole and renamed into place: every record is complete.
  for (size_t at = brk + 1; at < text.size();) {
    size_t extent = record_extent(text.substr(at));
    if (extent == 0 || at + extent >= text.size() || text[at + extent] != '\n')
      damaged(file, at, "the snapshot record there does not read");
    engine_.apply_record(text.substr(at, extent));
    at += extent + 1;
  }
  return head["seq"].get<uint64_t>();
}

bool DataDir::load() {
  uint64_t snapshot_seq = load_snapshot(path_ + "/snapshot.jsonl");
  std::string prev = path_ + "/journal.prev.jsonl", journal = path_ + "/journal.jsonl";
  std::optional<size_t> prev_torn, journal_torn;
  uint64_t last = replay(prev, snapshot_seq, prev_torn);
  seq_ = replay(journal, last, journal_torn);
  // Only now that everything loaded: no file is cut before it is known
  // that no other file is damaged.
  for (auto [file, torn] : {std::pair(&prev, prev_torn), std::pair(&journal, journal_torn)}) {
    if (!torn) continue;
    std::fprintf(stderr, "kestrune-vectordb: %s: dropped the incomplete entry at byte %zu (an append a crash cut short, never acknowledged)\n",
                 file->c_str(), *torn);
    if (::truncate(file->c_str(), static_cast<off_t>(*torn)) != 0) fail("cannot truncate " + *file);
  }
  return seq_ != snapshot_seq;
}

void DataDir::compact() {
  std::lock_guard one(compact_mu_);
  std::string tmp = path_ + "/snapshot.jsonl.tmp";
  UniqueFd fd(::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644));
  if (!fd) fail("cannot create " + tmp);
  // Whatever fails from here on, the unfinished file goes, giving its
  // space back.
  struct RemoveUnlessInstalled {
    const std::string& file;
    bool installed = false;
    ~RemoveUnlessInstalled() {
      if (!installed) ::unlink(file.c_str());
    }
  } cleanup{tmp};
  std::string buffer;
  uint64_t records = 0;
  bool ok = true;
  auto flush = [&] {
    ok = ok && write_all(fd.get(), {buffer});
    buffer.clear();
  };
  engine_.snapshot(
      [&] {
        // No write commits while the engine's reader lock is held: the
        // journal so far is exactly what the snapshot holds.
        std::lock_guard lk(mu_);
        buffer = entry(0, Json{{"seq", seq_}}.dump());
        rotate_journal();
      },
      [&](std::string_view record) {
        buffer += entry_head(++records, record);
        buffer += record;
        buffer += '\n';
        if (buffer.size() > (size_t(4) << 20)) flush();
      });
  buffer += entry(records + 1, std::string(kSnapshotEnd) + std::to_string(records) + "}");
  flush();
  ok = ok && ::fsync(fd.get()) == 0;
  if (!ok) fail("cannot write " + tmp);
  fd.reset();
  if (::rename(tmp.c_str(), (path_ + "/snapshot.jsonl").c_str()) != 0) fail("cannot install the snapshot in " + path_);
  cleanup.installed = true;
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
