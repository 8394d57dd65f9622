#include "data_dir.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <iostream>
#include <stdexcept>
#include <string_view>
#include <system_error>
#include <thread>

#include "kestrune/core/json/ordered_parse.hpp"
#include "parallel.hpp"
#include "stack_thread.hpp"
#include "stored_doc.hpp"
#include "value.hpp"

namespace graphdb::server {

namespace {

namespace fs = std::filesystem;

// Journal records are arrays of mutations, snapshot records one mutation:
// {"op",...,"data": document} around the stored document.
constexpr size_t kRecordEnvelope = 2;

// A framed record whose checksum matched but whose text does not parse.
// Documents were stored within max_nesting(), which never exceeds
// kMaxStoredNesting, so whatever was acknowledged reads back.
Json parse_record(std::string_view text, const std::string& file) {
  Json out;
  if (!kestrune::json::parse_ordered(text, out, nullptr, kMaxStoredNesting + kRecordEnvelope))
    throw std::runtime_error(file + " holds a record that is not JSON");
  return out;
}

std::runtime_error sys_error(const std::string& what) {
  return std::runtime_error(what + ": " + std::strerror(errno));
}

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

// Room at the start of a line for its checksum and the space after it.
constexpr size_t kFrameHead = 9;

// Turns `line`, kFrameHead bytes of room and then the JSON text, into the
// framed line: the checksum of the text in the room, a newline after it.
std::string framed(std::string line) {
  std::string_view json = std::string_view(line).substr(kFrameHead);
  char crc[16];
  std::snprintf(crc, sizeof crc, "%08lx",
                crc32(0L, reinterpret_cast<const Bytef*>(json.data()), static_cast<uInt>(json.size())));
  line.replace(0, kFrameHead - 1, crc, kFrameHead - 1);
  line[kFrameHead - 1] = ' ';
  line += '\n';
  return line;
}

std::string frame(const std::string& json) {
  std::string line(kFrameHead, ' ');
  line.reserve(kFrameHead + json.size() + 1);
  line += json;
  return framed(std::move(line));
}

// The JSON of one framed line, or nullopt when the line is damaged.
std::optional<std::string_view> unframe(std::string_view line) {
  if (line.size() < 9 || line[8] != ' ') return std::nullopt;
  std::string_view json = line.substr(9);
  char crc[16];
  std::snprintf(crc, sizeof crc, "%08lx",
                crc32(0L, reinterpret_cast<const Bytef*>(json.data()), static_cast<uInt>(json.size())));
  if (line.substr(0, 8) != crc) return std::nullopt;
  return json;
}

std::string read_file(const std::string& path) {
  std::string out;
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    if (errno == ENOENT) return out;
    throw sys_error("cannot open " + path);
  }
  char buf[1 << 16];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      ::close(fd);
      throw sys_error("cannot read " + path);
    }
    if (n == 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  return out;
}

// A file mapped for reading; empty when it does not exist.
class MappedFile {
 public:
  explicit MappedFile(const std::string& path) {
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
      if (errno == ENOENT) return;
      throw sys_error("cannot open " + path);
    }
    struct stat st {};
    if (::fstat(fd, &st) != 0) {
      int saved = errno;
      ::close(fd);
      errno = saved;
      throw sys_error("cannot stat " + path);
    }
    size_ = static_cast<size_t>(st.st_size);
    if (size_ > 0) {
      void* at = ::mmap(nullptr, size_, PROT_READ, MAP_PRIVATE, fd, 0);
      if (at == MAP_FAILED) {
        int saved = errno;
        ::close(fd);
        errno = saved;
        throw sys_error("cannot read " + path);
      }
      data_ = static_cast<const char*>(at);
    }
    ::close(fd);
  }
  ~MappedFile() {
    if (data_) ::munmap(const_cast<char*>(data_), size_);
  }
  MappedFile(const MappedFile&) = delete;
  MappedFile& operator=(const MappedFile&) = delete;
  std::string_view view() const { return data_ ? std::string_view(data_, size_) : std::string_view(); }

 private:
  const char* data_ = nullptr;
  size_t size_ = 0;
};

// Runs task(0) .. task(count - 1) on up to `threads` threads, the caller's
// among them, each with the servers' stack: records nest as deeply as the
// documents they hold. Tasks must not throw. When no further thread can be
// started, those running take the rest.
void run_on_stacks(size_t count, size_t threads, const std::function<void(size_t)>& task) {
  std::atomic<size_t> next{0};
  auto work = [&] {
    for (size_t t; (t = next.fetch_add(1)) < count;) task(t);
  };
  std::vector<std::unique_ptr<local_http::StackThread>> pool;
  for (size_t i = 1; i < std::min(threads, count); ++i) {
    try {
      pool.push_back(std::make_unique<local_http::StackThread>(work));
    } catch (const std::system_error&) {
      break;
    }
  }
  work();
  pool.clear();  // joins
}

// The snapshot records in [begin, end) of the text, which starts a line and
// ends one (or the text), read in file order up to the first one that fails.
struct Piece {
  size_t begin = 0, end = 0;
  std::vector<Mutation> records;
  std::exception_ptr error;
};

// A record's document encoded into its stored form, as applying the record
// would encode it, so that this work is done by the reading threads. Records
// that applying rejects keep their tree, to fail there as before.
void encode_document(Mutation& m) {
  if (m.kind != Mutation::Kind::kPut || !m.payload.is_object()) return;
  auto key = m.payload.find("_key");
  if (key == m.payload.end() || !key->is_string()) return;
  try {
    m.stored = StoredDoc::make(m.payload);
  } catch (const std::exception&) {
    return;
  }
  m.payload = Json();
}

void read_piece(std::string_view text, const std::string& file, Piece& piece) {
  try {
    size_t pos = piece.begin;
    while (pos < piece.end) {
      size_t nl = text.find('\n', pos);
      std::optional<std::string_view> json;
      if (nl != std::string_view::npos) json = unframe(text.substr(pos, nl - pos));
      if (!json) throw std::runtime_error(file + " is damaged at offset " + std::to_string(pos));
      piece.records.push_back(Mutation::from_json(parse_record(*json, file)));
      encode_document(piece.records.back());
      pos = nl + 1;
    }
  } catch (...) {
    piece.error = std::current_exception();
  }
}

// Applies one mutation; outcomes that show it was applied already (the
// snapshot was taken after the journal record) are not errors.
void apply_tolerant(Engine& engine, const Mutation& m) {
  try {
    engine.apply({m});
  } catch (const ArangoError& e) {
    switch (e.code()) {
      case err::kDuplicateName:
      case err::kCollectionNotFound:
      case err::kDatabaseNotFound:
      case err::kDocumentNotFound:
      case err::kIndexNotFound:
      case err::kUniqueConstraint:
        return;
      default:
        throw;
    }
  }
}

// Replays a journal file; a damaged last line is cut off (`truncate`), a
// damaged line before the last is corruption.
void replay_journal(Engine& engine, const std::string& path, bool truncate) {
  std::string data = read_file(path);
  size_t pos = 0;
  while (pos < data.size()) {
    size_t nl = data.find('\n', pos);
    std::optional<std::string_view> json;
    if (nl != std::string::npos) json = unframe(std::string_view(data).substr(pos, nl - pos));
    if (!json) {
      if (nl != std::string::npos && nl + 1 < data.size())
        throw std::runtime_error(path + " is damaged at offset " + std::to_string(pos));
      std::cerr << "kestrune-graphdb: dropping an incomplete record at the end of " << path << "\n";
      if (truncate && ::truncate(path.c_str(), static_cast<off_t>(pos)) != 0)
        throw sys_error("cannot truncate " + path);
      return;
    }
    Json record = parse_record(*json, path);
    for (auto& m : record) apply_tolerant(engine, Mutation::from_json(std::move(m)));
    pos = nl + 1;
  }
}

}  // namespace

void load_snapshot(Engine& engine, std::string_view text, const std::string& file, size_t threads,
                   size_t piece_bytes) {
  // Pieces end after a newline at or past each multiple of piece_bytes.
  std::vector<Piece> pieces;
  for (size_t begin = 0; begin < text.size();) {
    size_t end = text.size();
    if (text.size() - begin > piece_bytes) {
      size_t nl = text.find('\n', begin + std::max<size_t>(piece_bytes, 1) - 1);
      if (nl != std::string_view::npos) end = nl + 1;
    }
    pieces.push_back({begin, end, {}, nullptr});
    begin = end;
  }
  // Pieces after a failed one need no reading: the load fails there.
  std::atomic<size_t> failed{pieces.size()};
  run_on_stacks(pieces.size(), threads, [&](size_t i) {
    if (i > failed.load()) return;
    read_piece(text, file, pieces[i]);
    if (!pieces[i].error) return;
    for (size_t seen = failed.load(); i < seen && !failed.compare_exchange_weak(seen, i);) {
    }
  });
  // In file order: the first record that fails to read or to apply fails
  // the load, after those before it were applied.
  for (Piece& piece : pieces) {
    engine.apply_deferring_indexes(piece.records);
    if (piece.error) std::rethrow_exception(piece.error);
    piece.records = {};
  }
  std::vector<std::function<void()>> builds = engine.take_index_builds();
  std::vector<std::exception_ptr> errors(builds.size());
  run_on_stacks(builds.size(), threads, [&](size_t i) {
    try {
      builds[i]();
    } catch (...) {
      errors[i] = std::current_exception();
    }
  });
  for (auto& e : errors)
    if (e) std::rethrow_exception(e);
}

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
  load();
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

void DataDir::load() {
  std::string snap = path_ + "/snapshot.jsonl";
  {
    MappedFile text(snap);
    unsigned cores = std::thread::hardware_concurrency();
    load_snapshot(engine_, text.view(), snap, std::clamp(cores, 1u, kLoadThreads), kLoadPieceBytes);
  }
  replay_journal(engine_, path_ + "/journal.prev.jsonl", false);
  replay_journal(engine_, path_ + "/journal.jsonl", true);
}

namespace {

// The JSON text of mutations [from, to), each followed by a comma.
void append_texts(const std::vector<Mutation>& mutations, size_t from, size_t to, std::string& out) {
  for (size_t i = from; i < to; ++i) {
    mutations[i].append_json(out);
    out += ',';
  }
}

// The journal line of `mutations`, framed: a JSON array of their texts. A
// large statement's texts are written by a few threads, a slice each, and
// joined in place after the frame's head.
std::string journal_line(const std::vector<Mutation>& mutations) {
  constexpr size_t kSlice = 4096;  // mutations below which one thread writes them all
  size_t slices = std::min<size_t>(8, (mutations.size() + kSlice - 1) / kSlice);
  std::vector<std::string> parts(std::max<size_t>(slices, 1));
  size_t per = slices <= 1 ? mutations.size() : (mutations.size() + slices - 1) / slices;
  run_tasks(parts.size(), parts.size(), [&](size_t k) {
    append_texts(mutations, k * per, std::min(mutations.size(), (k + 1) * per), parts[k]);
  });
  size_t size = kFrameHead + 3;
  for (const auto& part : parts) size += part.size();
  std::string record(kFrameHead, ' ');  // room for the frame's head
  record.reserve(size);
  record += '[';
  for (const auto& part : parts) record += part;
  if (record.size() > kFrameHead + 1) record.pop_back();  // the last comma
  record += ']';
  return framed(std::move(record));
}

}  // namespace

void DataDir::append(const std::vector<Mutation>& mutations) {
  std::string line = journal_line(mutations);
  std::lock_guard lk(mu_);
  if (!write_all(journal_fd_, line) || ::fdatasync(journal_fd_) != 0) {
    std::string why = std::strerror(errno);
    // Cut a partial record so that later records stay readable.
    if (::ftruncate(journal_fd_, static_cast<off_t>(journal_bytes_)) != 0) {
      // Nothing more can be done here; start-up drops a damaged tail.
    }
    throw ArangoError(err::kInternal, 500, "cannot write the journal: " + why);
  }
  journal_bytes_ += line.size();
  if (journal_bytes_ >= compact_at_ && !wanted_) {
    wanted_ = true;
    cv_.notify_all();
  }
}

void DataDir::write_snapshot() {
  std::vector<Mutation> state = engine_.snapshot();
  std::string tmp = path_ + "/snapshot.jsonl.tmp";
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) throw sys_error("cannot create " + tmp);
  std::string buf;
  bool ok = true;
  for (const auto& m : state) {
    buf += frame(dump_compact(m.to_json()));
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
