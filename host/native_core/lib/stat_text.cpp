#include "lib/stat_text.hpp"

#include <algorithm>
#include <charconv>

namespace kcore {

namespace {

// a - b and its inverse, wrapping instead of overflowing.
int64_t difference(uint64_t a, uint64_t b) { return static_cast<int64_t>(a - b); }
uint64_t sum(uint64_t a, int64_t d) { return a + static_cast<uint64_t>(d); }

// Appends `v` and a space.
template <class Int>
void append_field(std::string& out, Int v) {
  char buf[24];
  char* end = std::to_chars(buf, buf + sizeof buf - 1, v).ptr;
  *end++ = ' ';
  out.append(buf, end);
}

// The fields of a stat text, in order.
class Reader {
 public:
  explicit Reader(std::string_view text) : p_(text.data()), end_(text.data() + text.size()) {}

  bool done() const { return p_ == end_; }

  // A number and its space.
  template <class Int>
  bool number(Int& v) {
    auto [ptr, ec] = std::from_chars(p_, end_, v);
    if (ec != std::errc() || ptr == end_ || *ptr != ' ') return false;
    p_ = ptr + 1;
    return true;
  }

  // `n` bytes and a space.
  bool counted(size_t n, std::string_view& s) {
    if (n >= size_t(end_ - p_) || p_[n] != ' ') return false;
    s = {p_, n};
    p_ += n + 1;
    return true;
  }

 private:
  const char* p_;
  const char* end_;
};

}  // namespace

void StatTextWriter::add(std::string_view path, int64_t size, int64_t mtime_ns, int64_t ctime_ns, uint64_t ino,
                         std::string_view hash) {
  const size_t most = std::min(path.size(), previous_.size());
  size_t shared = std::mismatch(path.begin(), path.begin() + most, previous_.begin()).first - path.begin();
  while (shared > 0 && shared < path.size() && (static_cast<unsigned char>(path[shared]) & 0xC0) == 0x80)
    --shared;  // a character's middle
  if (shared == 0) {
    previous_mtime_ = 0;
    previous_ino_ = 0;
  }
  append_field(out_, shared);
  append_field(out_, path.size() - shared);
  out_.append(path.substr(shared));
  out_ += ' ';
  append_field(out_, size);
  append_field(out_, difference(mtime_ns, previous_mtime_));
  append_field(out_, difference(ctime_ns, mtime_ns));
  append_field(out_, difference(ino, previous_ino_));
  append_field(out_, hash.size());
  out_.append(hash);
  out_ += ' ';
  previous_.assign(path);
  previous_mtime_ = mtime_ns;
  previous_ino_ = ino;
}

bool read_stat_text(std::string_view text, StatMap& out) {
  // An entry takes the 64 digits of a SHA-256 in hex and its other fields.
  out.reserve(out.size() + text.size() / 80);
  Reader in(text);
  std::string path;
  FileEntry entry;  // the previous one's times and inode until the next's are read
  while (!in.done()) {
    size_t shared, length, hash_length;
    int64_t mtime_delta, ctime_delta, ino_delta;
    std::string_view rest, hash;
    if (!in.number(shared) || shared > path.size() || !in.number(length) || !in.counted(length, rest) ||
        !in.number(entry.size) || !in.number(mtime_delta) || !in.number(ctime_delta) || !in.number(ino_delta) ||
        !in.number(hash_length) || !in.counted(hash_length, hash))
      return false;
    path.resize(shared);
    path.append(rest);
    if (shared == 0) {
      entry.mtime_ns = 0;
      entry.ino = 0;
    }
    entry.mtime_ns = static_cast<int64_t>(sum(entry.mtime_ns, mtime_delta));
    entry.ctime_ns = static_cast<int64_t>(sum(entry.mtime_ns, ctime_delta));
    entry.ino = sum(entry.ino, ino_delta);
    entry.hash.assign(hash);
    out.insert_or_assign(path, entry);
  }
  return true;
}

}  // namespace kcore
