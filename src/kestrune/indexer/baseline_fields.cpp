/*
 * Turns a text's bytes into the values stored for it, and clock readings into ISO time strings.
 * encode_content passes the same view to the hash, the line count and the encoder, so the three
 * results always describe the same bytes. The time functions are separate from that path: the
 * clock reading is reduced to whole microseconds and formatted by utc_timestamp.
 */
#include "kestrune/indexer/baseline_fields.hpp"

#include <openssl/evp.h>
#include <time.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <limits>
#include <stdexcept>
#include <system_error>

namespace kestrune::indexer {

std::string sha256_hex(std::string_view bytes) {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  if (EVP_Digest(bytes.data(), bytes.size(), md, &len, EVP_sha256(), nullptr) != 1 || len != 32)
    throw std::runtime_error("SHA-256 digest failed");
  static const char digits[] = "0123456789abcdef";
  std::string out(2 * len, '0');
  for (unsigned i = 0; i < len; ++i) {
    out[2 * i] = digits[md[i] >> 4];
    out[2 * i + 1] = digits[md[i] & 15];
  }
  return out;
}

size_t count_line_feeds(std::string_view bytes) {
  return static_cast<size_t>(std::count(bytes.begin(), bytes.end(), '\n'));
}

// The encoder resets and reuses its own stream and buffer, so concurrent calls each need their own
// encoder.
EncodedContent encode_content(std::string_view utf8, PayloadEncoder& encoder) {
  EncodedContent out;
  out.content_hash = sha256_hex(utf8);
  out.line_count = count_line_feeds(utf8);
  out.payload = encoder.encode(utf8);
  return out;
}

uint64_t size_limit_bytes(int64_t kb) {
  if (kb <= 0) return 0;
  constexpr uint64_t kMax = std::numeric_limits<uint64_t>::max();
  uint64_t k = static_cast<uint64_t>(kb);
  // Compared by division first, because the product itself could wrap.
  return k > kMax / 1024 ? kMax : k * 1024;
}

std::string utc_timestamp(int64_t micros) {
  // Floor division, so that times before the epoch keep a fraction in [0, 1e6).
  int64_t seconds = micros / 1000000;
  int64_t fraction = micros % 1000000;
  // For -1 microsecond, division gives 0 and remainder -1; this turns them into second -1 and
  // fraction 999999, printed as 1969-12-31T23:59:59.999999+00:00.
  if (fraction < 0) {
    fraction += 1000000;
    seconds -= 1;
  }
  time_t t = static_cast<time_t>(seconds);
  struct tm parts {};
  // The range check also keeps the year at four digits.
  if (gmtime_r(&t, &parts) == nullptr || parts.tm_year + 1900 < 1 || parts.tm_year + 1900 > 9999)
    throw std::out_of_range("timestamp outside the years 1 to 9999");
  char buf[48];
  int n = std::snprintf(buf, sizeof buf, "%04d-%02d-%02dT%02d:%02d:%02d", parts.tm_year + 1900,
                        parts.tm_mon + 1, parts.tm_mday, parts.tm_hour, parts.tm_min, parts.tm_sec);
  std::string out(buf, static_cast<size_t>(n));
  if (fraction != 0) {
    n = std::snprintf(buf, sizeof buf, ".%06d", static_cast<int>(fraction));
    out.append(buf, static_cast<size_t>(n));
  }
  out += "+00:00";
  return out;
}

std::string utc_timestamp_now() {
  struct timespec now {};
  if (clock_gettime(CLOCK_REALTIME, &now) != 0)
    throw std::system_error(errno, std::generic_category(), "clock_gettime");
  return utc_timestamp(static_cast<int64_t>(now.tv_sec) * 1000000 + now.tv_nsec / 1000);
}

}  // namespace kestrune::indexer
