#include "data_load.hpp"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <exception>
#include <filesystem>
#include <functional>
#include <iostream>
#include <memory>
#include <optional>
#include <stdexcept>
#include <system_error>
#include <thread>
#include <vector>

#include "record_file.hpp"
#include "stack_thread.hpp"
#include "stored_doc.hpp"

namespace graphdb::server {

namespace {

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
  uint64_t first_number = 0;  // of the first record, in a numbered snapshot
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

// The unsigned number `name` of a record, or nullopt.
std::optional<uint64_t> number_of(const Json& record, const char* name) {
  if (!record.is_object()) return std::nullopt;
  auto it = record.find(name);
  if (it == record.end() || !it->is_number_integer() || (!it->is_number_unsigned() && it->get<int64_t>() < 0))
    return std::nullopt;
  return it->get<uint64_t>();
}

// The line of `text` at `pos` (without its newline) and the offset after it;
// nullopt for a last line without newline.
std::optional<std::string_view> line_at(std::string_view text, size_t pos, size_t& next) {
  size_t nl = text.find('\n', pos);
  if (nl == std::string_view::npos) return std::nullopt;
  next = nl + 1;
  return text.substr(pos, nl - pos);
}

void read_piece(std::string_view text, const std::string& file, bool numbered, Piece& piece) {
  try {
    size_t pos = piece.begin;
    uint64_t expected = 0;
    while (pos < piece.end) {
      size_t next = 0;
      std::optional<std::string_view> line = line_at(text, pos, next);
      std::optional<std::string_view> json;
      if (line) json = unframe(*line);
      if (!json) throw damaged(file, pos, line ? "its checksum does not match" : "its last line is incomplete");
      Json record = parse_record(*json, file, pos);
      std::optional<uint64_t> number = number_of(record, "n");
      if (numbered) {
        if (!number) throw damaged(file, pos, "a record without its number");
        if (piece.records.empty()) piece.first_number = *number;
        else if (*number != expected)
          throw damaged(file, pos, "record " + std::to_string(*number) + " where record " +
                                       std::to_string(expected) + " belongs: records are missing");
        expected = *number + 1;
      } else if (number) {
        throw damaged(file, 0, "numbered records without the snapshot's head");
      }
      try {
        piece.records.push_back(Mutation::from_json(std::move(record)));
      } catch (const std::exception& e) {
        throw damaged(file, pos, e.what());
      }
      encode_document(piece.records.back());
      pos = next;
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

// Replays a journal whose records up to `covered` are loaded already (by
// `covered_by`); returns the number of its last record, at least `covered`.
// Only a last line without its newline is a torn tail (cut off when
// `cut_torn_tail`): a complete line that fails its checksum is damage.
uint64_t replay_journal(Engine& engine, const std::string& path, bool cut_torn_tail, uint64_t covered,
                        const std::string& covered_by) {
  std::string data = read_file(path);
  std::optional<uint64_t> expected;  // the number of the next record, once known
  bool unnumbered = false;           // records from before numbering came first
  uint64_t last = covered;
  for (size_t pos = 0, next = 0; pos < data.size(); pos = next) {
    std::optional<std::string_view> line = line_at(data, pos, next);
    if (!line) {
      std::cerr << "kestrune-graphdb: dropping an incomplete record at the end of " << path << " (offset "
                << pos << ")\n";
      if (cut_torn_tail && ::truncate(path.c_str(), static_cast<off_t>(pos)) != 0)
        throw sys_error("cannot truncate " + path);
      break;
    }
    std::optional<std::string_view> json = unframe(*line);
    if (!json) throw damaged(path, pos, "its checksum does not match");
    Json record = parse_record(*json, path, pos);
    std::optional<uint64_t> follows = number_of(record, "follows");
    std::optional<uint64_t> seq = number_of(record, "seq");
    if (pos == 0 && follows) {
      if (*follows > covered)
        throw std::runtime_error(path + " continues after record " + std::to_string(*follows) + ", but " +
                                 covered_by + " end with record " + std::to_string(covered) + ": records " +
                                 std::to_string(covered + 1) + " to " + std::to_string(*follows) +
                                 " are missing (was snapshot.jsonl lost, emptied or replaced?)");
      expected = *follows + 1;
      continue;
    }
    Json* ops = nullptr;
    if (record.is_array()) {
      if (expected) throw damaged(path, pos, "an unnumbered record after numbered ones");
      unnumbered = true;
      ops = &record;
    } else if (seq && record.contains("ops") && record["ops"].is_array()) {
      if (!expected && !unnumbered) throw damaged(path, 0, "the journal's head is missing");
      if (!expected) expected = covered + 1;
      if (*seq != *expected)
        throw damaged(path, pos, "record " + std::to_string(*seq) + " where record " + std::to_string(*expected) +
                                     " belongs: records are missing");
      expected = *seq + 1;
      last = std::max(last, *seq);
      if (*seq <= covered) continue;  // in the snapshot
      ops = &record["ops"];
    } else {
      throw damaged(path, pos, "not a journal record");
    }
    for (Json& m : *ops) {
      Mutation mutation;
      try {
        mutation = Mutation::from_json(std::move(m));
      } catch (const std::exception& e) {
        throw damaged(path, pos, e.what());
      }
      apply_tolerant(engine, mutation);
    }
  }
  return last;
}

}  // namespace

uint64_t load_snapshot(Engine& engine, std::string_view text, const std::string& file, size_t threads,
                       size_t piece_bytes) {
  // A numbered snapshot starts with its head.
  size_t body = 0;
  std::optional<uint64_t> seq, count;
  if (size_t next = 0; auto line = line_at(text, 0, next)) {
    if (auto json = unframe(*line)) {
      Json head = parse_record(*json, file, 0);
      seq = number_of(head, "seq");
      count = number_of(head, "records");
      if (seq && count && !head.contains("op")) body = next;
      else seq = count = std::nullopt;
    }
  }
  const bool numbered = body > 0;
  // Pieces end after a newline at or past each multiple of piece_bytes.
  std::vector<Piece> pieces;
  for (size_t begin = body; begin < text.size();) {
    size_t end = text.size();
    if (text.size() - begin > piece_bytes) {
      size_t nl = text.find('\n', begin + std::max<size_t>(piece_bytes, 1) - 1);
      if (nl != std::string_view::npos) end = nl + 1;
    }
    pieces.push_back({begin, end, {}, 0, nullptr});
    begin = end;
  }
  // Pieces after a failed one need no reading: the load fails there.
  std::atomic<size_t> failed{pieces.size()};
  run_on_stacks(pieces.size(), threads, [&](size_t i) {
    if (i > failed.load()) return;
    read_piece(text, file, numbered, pieces[i]);
    if (!pieces[i].error) return;
    for (size_t seen = failed.load(); i < seen && !failed.compare_exchange_weak(seen, i);) {
    }
  });
  // In file order: the first record that fails to read or to apply fails
  // the load, after those before it were applied.
  uint64_t expected = 1;
  for (Piece& piece : pieces) {
    if (numbered && !piece.records.empty() && piece.first_number != expected)
      throw damaged(file, piece.begin, "record " + std::to_string(piece.first_number) + " where record " +
                                           std::to_string(expected) + " belongs: records are missing");
    engine.apply_deferring_indexes(piece.records);
    if (piece.error) std::rethrow_exception(piece.error);
    expected += piece.records.size();
    piece.records = {};
  }
  if (numbered && expected - 1 != *count)
    throw damaged(file, text.size(), "it ends after record " + std::to_string(expected - 1) + " of the " +
                                         std::to_string(*count) + " its head announces");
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
  return seq.value_or(0);
}

uint64_t load_data_dir(Engine& engine, const std::string& dir) {
  std::string snap = dir + "/snapshot.jsonl";
  uint64_t covered = 0;
  {
    MappedFile text(snap);
    unsigned cores = std::thread::hardware_concurrency();
    covered = load_snapshot(engine, text.view(), snap, std::clamp(cores, 1u, kLoadThreads), kLoadPieceBytes);
  }
  covered = replay_journal(engine, dir + "/journal.prev.jsonl", false, covered, "snapshot.jsonl");
  return replay_journal(engine, dir + "/journal.jsonl", true, covered,
                        "snapshot.jsonl and journal.prev.jsonl");
}

}  // namespace graphdb::server
