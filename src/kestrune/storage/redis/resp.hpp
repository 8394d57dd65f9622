// RESP2, the Redis wire protocol: command encoding and an incremental reply
// parser. Pure byte handling; nothing here touches sockets or Python.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "kestrune/core/api.hpp"

namespace kestrune::redis {

struct Reply {
  enum class Type : uint8_t { kStatus, kError, kInteger, kBulk, kNil, kArray };

  Type type = Type::kNil;
  int64_t integer = 0;         // kInteger
  std::string str;             // kStatus, kError, kBulk
  std::vector<Reply> elements; // kArray

  bool is_error() const { return type == Type::kError; }
};

// Appends one command as a RESP array of bulk strings.
KESTRUNE_API void append_command(std::string& out, const std::vector<std::string>& args);

// Parses replies from a growing byte stream. Feed bytes as they arrive and
// take complete replies with next(); an incomplete reply stays buffered.
// Malformed input throws ConnectionError (the stream cannot be resynchronised,
// so the connection has to go).
class KESTRUNE_API ReplyParser {
 public:
  // Largest bulk string accepted, as the server's own default limit.
  static constexpr int64_t kMaxBulk = 512LL * 1024 * 1024;
  static constexpr int kMaxDepth = 32;

  void feed(const char* data, size_t size);
  void feed(std::string_view data) { feed(data.data(), data.size()); }

  // Moves the next complete reply into `out`; false when more bytes are needed.
  bool next(Reply& out);

  // Bytes received but not yet consumed.
  size_t buffered() const { return buf_.size() - pos_; }
  void clear();

 private:
  // Parses one reply at `p`; advances `p` past it. False when incomplete.
  bool parse(size_t& p, Reply& out, int depth);
  bool read_line(size_t& p, std::string_view& line);

  std::string buf_;
  size_t pos_ = 0;
  size_t need_ = 0;  // buffer size below which another attempt cannot succeed
};

}  // namespace kestrune::redis
