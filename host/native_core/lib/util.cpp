/*
 * Turns request text into ordered JSON, reads typed fields out of it, and supplies the hex,
 * hashing and UTF-8 helpers. The field readers look a key up with find and throw ValueError naming
 * it when they reject a value. Both digest paths end in write_hex, which fills a buffer its caller
 * has already sized.
 */
#include "lib/util.hpp"

#include <openssl/evp.h>

#include <cstring>

#include "kestrune/core/json/ordered_parse.hpp"
#include "kestrune/core/json/text.hpp"

namespace kcore {

Json parse_request(std::string_view text, const char* what) {
  Json out;
  std::string error;
  if (!kestrune::json::parse_ordered(text, out, &error))
    throw ValueError(std::string("Invalid ") + what + " JSON: " + error);
  return out;
}

std::string dump(const Json& value) {
  return kestrune::json::dump(value);
}

std::string get_string(const Json& obj, const char* key, const std::string& fallback) {
  auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) return fallback;
  if (!it->is_string()) throw ValueError(std::string("'") + key + "' must be a string");
  return it->get<std::string>();
}

int64_t get_int(const Json& obj, const char* key, int64_t fallback) {
  auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) return fallback;
  // Booleans are not numbers here, so true falls through to the error instead of becoming 1.
  if (it->is_number_integer() || it->is_number_unsigned()) return it->get<int64_t>();
  if (it->is_number_float()) {
    double d = it->get<double>();
    // The round trip accepts only whole floats: 3.0 returns 3, while 3.5 truncates to 3, compares
    // unequal and is rejected.
    if (d == static_cast<double>(static_cast<int64_t>(d))) return static_cast<int64_t>(d);
  }
  throw ValueError(std::string("'") + key + "' must be an integer");
}

bool truthy(const Json& v) {
  switch (v.type()) {
    case Json::value_t::null: return false;
    case Json::value_t::boolean: return v.get<bool>();
    case Json::value_t::number_integer: return v.get<int64_t>() != 0;
    case Json::value_t::number_unsigned: return v.get<uint64_t>() != 0;
    case Json::value_t::number_float: return v.get<double>() != 0.0;
    case Json::value_t::string: return !v.get_ref<const std::string&>().empty();
    case Json::value_t::array:
    case Json::value_t::object: return !v.empty();
    default: return true;
  }
}

bool get_truthy(const Json& obj, const char* key, bool fallback) {
  auto it = obj.find(key);
  // Only a missing key gives the fallback; an explicit null goes through truthy and yields false,
  // even when the fallback is true.
  if (it == obj.end()) return fallback;
  return truthy(*it);
}

void write_hex(const unsigned char* data, size_t n, char* out) {
  static const char* digits = "0123456789abcdef";
  for (size_t i = 0; i < n; ++i) {
    // High nibble first, so 0x3c becomes "3c"; no terminating null is written.
    out[2 * i] = digits[data[i] >> 4];
    out[2 * i + 1] = digits[data[i] & 15];
  }
}

std::string to_hex(const unsigned char* data, size_t n) {
  std::string out(n * 2, '0');
  write_hex(data, n, out.data());
  return out;
}

std::string sha256_hex(std::string_view data) {
  unsigned char md[32];
  unsigned int len = 0;
  EVP_Digest(data.data(), data.size(), md, &len, EVP_sha256(), nullptr);
  return to_hex(md, len);
}

uint32_t hash32(std::string_view data, uint32_t seed) {
  const auto* bytes = reinterpret_cast<const unsigned char*>(data.data());
  const size_t n = data.size();
  const uint32_t c1 = 0xcc9e2d51, c2 = 0x1b873593;
  uint32_t h = seed;
  size_t i = 0;
  for (; i + 4 <= n; i += 4) {
    uint32_t k;
    std::memcpy(&k, bytes + i, 4);  // little-endian hosts; the value is part of the stored profile
    k *= c1;
    k = (k << 15) | (k >> 17);
    k *= c2;
    h ^= k;
    h = (h << 13) | (h >> 19);
    h = h * 5 + 0xe6546b64;
  }
  uint32_t k = 0;
  // i now stands just past the last full block. For n = 7 the loop took bytes 0 to 3, and the
  // cases fold in bytes 6, 5 and 4.
  switch (n & 3) {
    case 3: k ^= uint32_t(bytes[i + 2]) << 16; [[fallthrough]];
    case 2: k ^= uint32_t(bytes[i + 1]) << 8; [[fallthrough]];
    case 1:
      k ^= bytes[i];
      k *= c1;
      k = (k << 15) | (k >> 17);
      k *= c2;
      h ^= k;
  }
  // A lone zero byte leaves h at the seed, just as empty input does; mixing in the length tells
  // them apart.
  h ^= static_cast<uint32_t>(n);
  h ^= h >> 16;
  h *= 0x85ebca6b;
  h ^= h >> 13;
  h *= 0xc2b2ae35;
  h ^= h >> 16;
  return h;
}

size_t utf8_length(std::string_view text) {
  size_t n = 0;
  for (unsigned char c : text)
    if ((c & 0xC0) != 0x80) ++n;
  return n;
}

size_t utf8_prefix_bytes(std::string_view text, size_t n) {
  size_t seen = 0;
  for (size_t i = 0; i < text.size(); ++i) {
    if ((static_cast<unsigned char>(text[i]) & 0xC0) != 0x80) {
      // Returning only at the next lead byte keeps a character's continuation bytes: for "héllo"
      // and n = 2 the result is 3.
      if (seen == n) return i;
      ++seen;
    }
  }
  return text.size();
}

}  // namespace kcore
