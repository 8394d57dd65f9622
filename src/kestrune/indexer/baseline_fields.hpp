// The derived fields of a file baseline, computed from the UTF-8 bytes of
// the file's text: content hash, line count, stored form, size limit, and
// the write time.
//
// Plain C++ on byte strings; nothing here touches Python. All functions are
// pure except `utc_timestamp_now`, which reads the system clock.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "kestrune/core/api.hpp"
#include "kestrune/indexer/payload_codec.hpp"

namespace kestrune::indexer {

// SHA-256 of exactly `bytes`, as 64 lowercase hexadecimal digits.
// Throws std::runtime_error when the digest cannot be computed.
KESTRUNE_API std::string sha256_hex(std::string_view bytes);

// The number of line feeds ("\n") in `bytes`. A last line without a line
// feed adds nothing, and carriage returns are not counted. On UTF-8 this
// equals the count of "\n" characters of the text, since the byte 0x0A
// never occurs inside a multi-byte sequence.
KESTRUNE_API size_t count_line_feeds(std::string_view bytes);

// The size limit in bytes for a setting of `kb` kilobytes of 1,024 bytes:
// 0 (no limit) when `kb` is 0 or less, else kb * 1024, saturating at the
// largest uint64_t instead of wrapping.
KESTRUNE_API uint64_t size_limit_bytes(int64_t kb);

// True when content of `size` bytes is over `limit`. A limit of 0 means no
// limit; content of exactly the limit is within it.
inline bool exceeds_limit(size_t size, uint64_t limit) {
  return limit > 0 && static_cast<uint64_t>(size) > limit;
}

// The three fields computed from one text, from the same bytes.
struct EncodedContent {
  std::string content_hash;  // sha256_hex
  size_t line_count = 0;     // count_line_feeds
  std::string payload;       // PayloadEncoder::encode
};

// Hash, line count and stored form of `utf8`. Needs no Python and may run
// without the interpreter lock.
KESTRUNE_API EncodedContent encode_content(std::string_view utf8, PayloadEncoder& encoder);

// ISO 8601 extended UTC time of `micros` microseconds since the epoch:
// "YYYY-MM-DDTHH:MM:SS.ffffff+00:00", or without the point and the fraction
// when the microsecond part is zero. Years outside 1..9999 are refused with
// std::out_of_range.
KESTRUNE_API std::string utc_timestamp(int64_t micros);

// utc_timestamp() of the current wall-clock time. Throws std::system_error
// when the clock cannot be read.
KESTRUNE_API std::string utc_timestamp_now();

}  // namespace kestrune::indexer
