// The one scanner of JSON text, sixteen bytes (SSE2) or a word at a time:
// how far a run of bytes goes that a string literal holds (or is written
// with) unchanged. The reader and every writer use it.
//
// Header-only and free of Python, so the local servers' readers share it.
#pragma once

#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace kestrune::json {

// Which bytes end a plain run.
enum class Run : std::uint8_t {
  // '"', '\\', control characters (< 0x20) and every byte >= 0x7F: the
  // bytes an ASCII-only literal (json.dumps' ensure_ascii) escapes, and the
  // ones a reader must look at (UTF-8 sequences are checked).
  kAscii,
  // '"', '\\' and control characters only: bytes >= 0x80 (UTF-8) continue
  // the run of a UTF-8 literal.
  kUtf8,
};

namespace scan_detail {

inline constexpr std::uint64_t kOnes = ~std::uint64_t{0} / 255;  // 0x0101...01
inline constexpr std::uint64_t kHigh = kOnes * 0x80;             // 0x8080...80

// High bit set in each byte equal to `c` (and possibly in bytes above a
// match, which is enough to tell whether there is one).
inline std::uint64_t equal_to(std::uint64_t w, unsigned char c) {
  std::uint64_t x = w ^ (kOnes * c);
  return (x - kOnes) & ~x & kHigh;
}

}  // namespace scan_detail

// Whether one of the eight bytes of `w` ends a run of `kind`.
template <Run kind>
inline bool word_ends_run(std::uint64_t w) {
  using namespace scan_detail;
  const std::uint64_t low7 = w & ~kHigh;
  // Bytes below 0x20 (among those without the high bit: a byte >= 0x80
  // never counts as a control character).
  const std::uint64_t control = (low7 - kOnes * 0x20) & ~low7 & ~w & kHigh;
  std::uint64_t ends = control | equal_to(w, '"') | equal_to(w, '\\');
  if constexpr (kind == Run::kAscii) ends |= (w | (low7 + kOnes)) & kHigh;  // >= 0x80, or 0x7F
  return ends != 0;
}

template <Run kind>
inline bool byte_in_run(unsigned char c) {
  if (c < 0x20 || c == '"' || c == '\\') return false;
  return kind == Run::kUtf8 || c < 0x7F;
}

#if defined(__SSE2__)
// Bit i set when byte i of the sixteen at `p` ends a run of `kind`.
template <Run kind>
inline unsigned block_stops(const char* p) {
  const __m128i x = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
  const __m128i special = _mm_or_si128(_mm_cmpeq_epi8(x, _mm_set1_epi8('"')),
                                       _mm_cmpeq_epi8(x, _mm_set1_epi8('\\')));
  // Unsigned byte comparisons: x >= 0x20 is max(x, 0x20) == x.
  __m128i plain = _mm_cmpeq_epi8(_mm_max_epu8(x, _mm_set1_epi8(0x20)), x);
  if constexpr (kind == Run::kAscii)
    plain = _mm_and_si128(plain, _mm_cmpeq_epi8(_mm_min_epu8(x, _mm_set1_epi8(0x7E)), x));
  plain = _mm_andnot_si128(special, plain);
  return ~static_cast<unsigned>(_mm_movemask_epi8(plain)) & 0xFFFFu;
}
#endif

// Length of the leading run of `kind` in p[0, n).
template <Run kind>
inline std::size_t plain_run(const char* p, std::size_t n) {
  std::size_t i = 0;
#if defined(__SSE2__)
  // Most of a reply's bytes are long plain runs (document texts): sixteen
  // bytes a step, and the block that ends the run says where.
  for (; i + 16 <= n; i += 16)
    if (unsigned stops = block_stops<kind>(p + i)) return i + static_cast<std::size_t>(std::countr_zero(stops));
#endif
  for (; i + 8 <= n; i += 8) {
    std::uint64_t w;
    std::memcpy(&w, p + i, 8);
    if (word_ends_run<kind>(w)) break;
  }
  while (i < n && byte_in_run<kind>(static_cast<unsigned char>(p[i]))) ++i;
  return i;
}

// Length of the leading run of ASCII digits in p[0, n): the digits of a
// number, most of the bytes of a body of vectors.
inline std::size_t digit_run(const char* p, std::size_t n) {
  using namespace scan_detail;
  std::size_t i = 0;
  for (; i + 8 <= n; i += 8) {
    std::uint64_t w;
    std::memcpy(&w, p + i, 8);
    // High bit set in a byte below '0' (it borrows) or above '9' (+0x46
    // reaches 0x80, or the byte had it). Borrows and carries only move
    // toward later bytes, past the first non-digit, so that one is exact.
    std::uint64_t other = ((w - kOnes * '0') | (w + kOnes * 0x46) | w) & kHigh;
    if (other == 0) continue;
    if constexpr (std::endian::native == std::endian::little)
      return i + static_cast<std::size_t>(std::countr_zero(other)) / 8;
    break;
  }
  while (i < n && p[i] >= '0' && p[i] <= '9') ++i;
  return i;
}

}  // namespace kestrune::json
