/*
 * Encodes commands and decodes replies of the Redis protocol. append_command only appends, so
 * several commands can share one buffer. On the reading side feed() collects bytes in buf_, and
 * next() runs the recursive parse() on a local position that is committed only when a whole reply
 * was there. A partial reply is therefore parsed again from its first byte on a later call, with
 * need_ sparing attempts that must fail.
 */
#include "kestrune/storage/redis/resp.hpp"

#include <charconv>

#include "kestrune/storage/redis/errors.hpp"

namespace kestrune::redis {
namespace {

void append_number(std::string& out, size_t n) {
  // A 64-bit size_t has at most 20 digits, so to_chars cannot run out of room.
  char digits[24];
  auto [end, ec] = std::to_chars(digits, digits + sizeof digits, n);
  (void)ec;
  out.append(digits, end);
}

[[noreturn]] void protocol_error(const std::string& what) {
  throw ConnectionError("Protocol error: " + what);
}

int64_t parse_integer(std::string_view text) {
  int64_t value = 0;
  const char* first = text.data();
  const char* last = text.data() + text.size();
  auto [ptr, ec] = std::from_chars(first, last, value);
  // The whole text must be one number: 12x stops early at x, an out-of-range value sets ec, and
  // both throw.
  if (ec != std::errc() || ptr != last || text.empty()) {
    protocol_error("bad integer '" + std::string(text.substr(0, 32)) + "'");
  }
  return value;
}

}  // namespace

void append_command(std::string& out, const std::vector<std::string>& args) {
  out.push_back('*');
  append_number(out, args.size());
  out.append("\r\n");
  for (const auto& arg : args) {
    out.push_back('$');
    // The length counts bytes, so an argument may itself hold CRLF or NUL. GET with key k becomes
    // *2, $3, GET, $1, k, each followed by CRLF.
    append_number(out, arg.size());
    out.append("\r\n");
    out.append(arg);
    out.append("\r\n");
  }
}

void ReplyParser::feed(const char* data, size_t size) {
  // Drop consumed bytes before growing, so the buffer holds at most one
  // partial reply plus what arrived since.
  if (pos_ > 0 && (pos_ == buf_.size() || pos_ > 65536)) {
    buf_.erase(0, pos_);
    // need_ is an offset into buf_, so it shifts with the erased prefix: 70100 with pos_ at 70000
    // becomes 100.
    if (need_ > 0) need_ = need_ > pos_ ? need_ - pos_ : 0;
    pos_ = 0;
  }
  buf_.append(data, size);
}

void ReplyParser::clear() {
  buf_.clear();
  pos_ = 0;
  need_ = 0;
}

bool ReplyParser::next(Reply& out) {
  if (pos_ >= buf_.size() || buf_.size() < need_) return false;
  size_t p = pos_;
  need_ = 0;
  Reply reply;
  if (!parse(p, reply, 0)) return false;
  // Reached only after a full parse. On false or a throw, pos_ and out keep their values, so
  // malformed bytes throw again until clear().
  pos_ = p;
  out = std::move(reply);
  return true;
}

bool ReplyParser::read_line(size_t& p, std::string_view& line) {
  size_t cr = buf_.find("\r\n", p);
  if (cr == std::string::npos) {
    // A header line is short; a long run without CRLF is garbage.
    if (buf_.size() - p > 65536) protocol_error("line too long");
    return false;
  }
  // The view points into buf_ and holds only until the buffer changes.
  line = std::string_view(buf_).substr(p, cr - p);
  p = cr + 2;
  return true;
}

bool ReplyParser::parse(size_t& p, Reply& out, int depth) {
  if (p >= buf_.size()) return false;
  char kind = buf_[p];
  size_t q = p + 1;
  std::string_view line;
  if (!read_line(q, line)) return false;
  switch (kind) {
    case '+':
      out.type = Reply::Type::kStatus;
      out.str.assign(line);
      break;
    case '-':
      out.type = Reply::Type::kError;
      out.str.assign(line);
      break;
    case ':':
      out.type = Reply::Type::kInteger;
      out.integer = parse_integer(line);
      break;
    case '$': {
      int64_t len = parse_integer(line);
      if (len == -1) {
        out.type = Reply::Type::kNil;
        break;
      }
      if (len < 0 || len > kMaxBulk) protocol_error("bad bulk length");
      // For $5 at offset 0 the data starts at q = 4, so end = 4 + 5 + 2 = 11. With 7 bytes
      // buffered, need_ becomes 11 and next() returns false until they are there.
      size_t end = q + static_cast<size_t>(len) + 2;
      if (buf_.size() < end) {
        need_ = end;
        return false;
      }
      if (buf_[end - 2] != '\r' || buf_[end - 1] != '\n') protocol_error("bulk not terminated");
      out.type = Reply::Type::kBulk;
      out.str.assign(buf_, q, static_cast<size_t>(len));
      q = end;
      break;
    }
    case '*': {
      int64_t count = parse_integer(line);
      if (count == -1) {
        out.type = Reply::Type::kNil;
        break;
      }
      if (count < 0 || count > (1LL << 32)) protocol_error("bad array length");
      // The outermost reply has depth 0, so 32 nested arrays pass and a 33rd throws, which bounds
      // the recursion.
      if (depth >= kMaxDepth) protocol_error("replies nested too deeply");
      out.type = Reply::Type::kArray;
      out.elements.clear();
      // Every element takes at least 4 bytes (":0\r\n"); do not trust a
      // count that the buffer could not possibly hold yet.
      if (static_cast<uint64_t>(count) <= (buf_.size() - q) / 4 + 1) {
        out.elements.reserve(static_cast<size_t>(count));
      }
      for (int64_t i = 0; i < count; ++i) {
        Reply element;
        if (!parse(q, element, depth + 1)) return false;
        out.elements.push_back(std::move(element));
      }
      break;
    }
    default:
      protocol_error(std::string("unexpected reply type byte 0x") +
                     "0123456789abcdef"[(static_cast<unsigned char>(kind) >> 4) & 15] +
                     "0123456789abcdef"[static_cast<unsigned char>(kind) & 15]);
  }
  p = q;
  return true;
}

}  // namespace kestrune::redis
