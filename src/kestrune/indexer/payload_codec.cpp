#include "kestrune/indexer/payload_codec.hpp"

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstdio>
#include <limits>
#include <stdexcept>

#include "kestrune/storage/arango/driver/transport.hpp"

namespace kestrune::indexer {

namespace {

constexpr int kLevel = 3;
constexpr int kWindowBits = 15;  // a zlib header and trailer, 32 KB window
constexpr int kMemLevel = 8;     // zlib's default, as compress2() uses

// zlib counts in uInt: larger inputs go through in pieces of this size.
constexpr size_t kChunk = std::numeric_limits<uInt>::max() / 2;

std::string zlib_error(const char* what, int code, const z_stream& s) {
  std::string out = what;
  out += " (";
  out += s.msg ? s.msg : zError(code);
  out += ")";
  return out;
}

// One call of `step` (deflate or inflate) over the next window of `in` and
// the free room of `out` after `produced`, each at most kChunk; `out` doubles
// first when it is full. `in` and `produced` advance by what the call read
// and wrote. The last window of the input is sent with `last_flush`.
int zlib_step(z_stream& s, int (*step)(z_streamp, int), int last_flush, std::string_view& in,
              std::string& out, size_t& produced) {
  if (produced == out.size()) out.resize(out.size() * 2);
  size_t in_now = std::min(in.size(), kChunk);
  size_t out_now = std::min(out.size() - produced, kChunk);
  s.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data()));
  s.avail_in = static_cast<uInt>(in_now);
  s.next_out = reinterpret_cast<Bytef*>(out.data() + produced);
  s.avail_out = static_cast<uInt>(out_now);
  int rc = step(&s, in_now == in.size() ? last_flush : Z_NO_FLUSH);
  in.remove_prefix(in_now - s.avail_in);
  produced += out_now - s.avail_out;
  return rc;
}

// The Base64 alphabet's values; 64 for every other byte.
const std::array<uint8_t, 256>& base64_values() {
  static const std::array<uint8_t, 256> table = [] {
    std::array<uint8_t, 256> t{};
    t.fill(64);
    const char* alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    for (uint8_t i = 0; i < 64; ++i) t[static_cast<unsigned char>(alphabet[i])] = i;
    return t;
  }();
  return table;
}

// Length of the UTF-8 sequence that starts at `p` (at most `n` bytes
// available), or 0 when it is not valid strict UTF-8.
size_t utf8_sequence(const unsigned char* p, size_t n) {
  unsigned char c = p[0];
  if (c < 0x80) return 1;
  auto cont = [&](size_t i, unsigned char lo = 0x80, unsigned char hi = 0xBF) {
    return i < n && p[i] >= lo && p[i] <= hi;
  };
  if (c >= 0xC2 && c <= 0xDF) return cont(1) ? 2 : 0;
  if (c == 0xE0) return cont(1, 0xA0) && cont(2) ? 3 : 0;
  if (c == 0xED) return cont(1, 0x80, 0x9F) && cont(2) ? 3 : 0;  // no surrogates
  if (c >= 0xE1 && c <= 0xEF) return cont(1) && cont(2) ? 3 : 0;
  if (c == 0xF0) return cont(1, 0x90) && cont(2) && cont(3) ? 4 : 0;
  if (c >= 0xF1 && c <= 0xF3) return cont(1) && cont(2) && cont(3) ? 4 : 0;
  if (c == 0xF4) return cont(1, 0x80, 0x8F) && cont(2) && cont(3) ? 4 : 0;
  return 0;
}

}  // namespace

PayloadEncoder::PayloadEncoder() {
  int rc = deflateInit2(&stream_, kLevel, Z_DEFLATED, kWindowBits, kMemLevel, Z_DEFAULT_STRATEGY);
  if (rc != Z_OK) throw std::runtime_error(zlib_error("zlib deflate set-up failed", rc, stream_));
}

PayloadEncoder::~PayloadEncoder() { deflateEnd(&stream_); }

std::string PayloadEncoder::encode(std::string_view utf8) {
  int rc = deflateReset(&stream_);
  if (rc != Z_OK) throw std::runtime_error(zlib_error("zlib deflate reset failed", rc, stream_));
  // deflateBound covers the whole output of one Z_FINISH when the input
  // fits in a uLong; larger inputs grow the buffer as they go.
  size_t bound = utf8.size() <= kChunk ? deflateBound(&stream_, static_cast<uLong>(utf8.size()))
                                       : utf8.size() + utf8.size() / 1000 + 64;
  if (compressed_.size() < bound) compressed_.resize(bound);
  size_t produced = 0;
  do {
    rc = zlib_step(stream_, deflate, Z_FINISH, utf8, compressed_, produced);
    if (rc != Z_OK && rc != Z_STREAM_END && rc != Z_BUF_ERROR)
      throw std::runtime_error(zlib_error("zlib compression failed", rc, stream_));
  } while (rc != Z_STREAM_END);
  return arango::driver::base64(std::string_view(compressed_.data(), produced));
}

bool base64_decode_lenient(std::string_view in, std::string& out, std::string& error) {
  const auto& values = base64_values();
  out.clear();
  out.reserve(in.size() / 4 * 3 + 3);
  int quad = 0;     // position in the current group of four
  int pads = 0;     // "=" seen since the last data character
  uint32_t acc = 0;
  for (char ch : in) {
    if (ch == '=') {
      // A pad before two data characters of a group means nothing; enough
      // pads to complete a group end the data.
      if (quad >= 2 && quad + ++pads >= 4) {
        out.push_back(static_cast<char>(acc >> (quad == 2 ? 4 : 10)));
        if (quad == 3) out.push_back(static_cast<char>(acc >> 2));
        return true;
      }
      continue;
    }
    uint8_t v = values[static_cast<unsigned char>(ch)];
    if (v >= 64) continue;
    pads = 0;
    acc = (acc << 6) | v;
    if (++quad == 4) {
      out.push_back(static_cast<char>(acc >> 16));
      out.push_back(static_cast<char>(acc >> 8));
      out.push_back(static_cast<char>(acc));
      quad = 0;
      acc = 0;
    }
  }
  if (quad == 0) return true;
  error = quad == 1 ? "invalid Base64: one data character more than a multiple of four"
                    : "invalid Base64: incorrect padding";
  return false;
}

bool inflate_zlib(std::string_view in, std::string& out, std::string& error) {
  z_stream s{};
  int rc = inflateInit2(&s, kWindowBits);
  if (rc != Z_OK) {
    error = zlib_error("zlib inflate set-up failed", rc, s);
    return false;
  }
  struct End {
    z_stream* s;
    ~End() { inflateEnd(s); }
  } end{&s};
  // Source text mostly shrinks to a quarter or less; the buffer doubles
  // when it does not.
  out.assign(std::clamp<size_t>(in.size() * 4, 64, size_t{1} << 24), '\0');
  size_t produced = 0;
  for (;;) {
    rc = zlib_step(s, inflate, Z_NO_FLUSH, in, out, produced);
    if (rc == Z_STREAM_END) break;
    if (rc == Z_OK) continue;
    // Z_BUF_ERROR: no progress possible. With room left to write, the input
    // ran out before the stream's end.
    if (rc == Z_BUF_ERROR && s.avail_out == 0) continue;
    if (rc == Z_BUF_ERROR)
      error = "invalid zlib stream (incomplete or truncated stream)";
    else if (rc == Z_NEED_DICT)
      error = "invalid zlib stream (needs a preset dictionary)";
    else
      error = zlib_error("invalid zlib stream", rc, s);
    return false;
  }
  out.resize(produced);
  return true;
}

bool check_utf8(std::string_view bytes, std::string& error) {
  const auto* p = reinterpret_cast<const unsigned char*>(bytes.data());
  size_t n = bytes.size();
  size_t i = 0;
  while (i < n) {
    if (p[i] < 0x80) {
      ++i;
      continue;
    }
    size_t len = utf8_sequence(p + i, n - i);
    if (len == 0) {
      char buf[96];
      std::snprintf(buf, sizeof buf, "invalid UTF-8 at byte %zu", i);
      error = buf;
      return false;
    }
    i += len;
  }
  return true;
}

DecodedPayload decode_payload(std::string_view ascii) {
  DecodedPayload result;
  std::string compressed;
  if (!base64_decode_lenient(ascii, compressed, result.error)) return result;
  if (!inflate_zlib(compressed, result.text, result.error)) return result;
  if (!check_utf8(result.text, result.error)) return result;
  result.ok = true;
  return result;
}

}  // namespace kestrune::indexer
