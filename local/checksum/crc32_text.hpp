// CRC-32 of the records of the local servers' data files, and the text
// form records carry it in.
//
// The checksum is zlib's crc32 (the IEEE 802.3 polynomial), the one the
// vector server's journal has carried from its first version, written as
// eight lower-case hex digits. It catches every burst error of up to 32
// bits and every odd number of flipped bits in a record: damage on disk,
// not tampering. Header-only; users link zlib (ZLIB::ZLIB) and put local/
// on their include path.
#pragma once

#include <zlib.h>

#include <cstdint>
#include <string>
#include <string_view>

namespace local_checksum {

// The CRC-32 of `text`, continuing `crc` (the CRC-32 of the bytes before
// it; 0 for none), so that a record's parts need not be joined first.
inline uint32_t crc32_of(std::string_view text, uint32_t crc = 0) {
  return static_cast<uint32_t>(crc32_z(crc, reinterpret_cast<const Bytef*>(text.data()), text.size()));
}

// Eight lower-case hex digits.
inline std::string crc32_text(uint32_t crc) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out(8, '0');
  for (int i = 7; i >= 0; --i, crc >>= 4) out[static_cast<size_t>(i)] = kDigits[crc & 0xf];
  return out;
}

// Whether `text` is exactly the form crc32_text writes of `crc`.
inline bool crc32_text_is(std::string_view text, uint32_t crc) { return text == crc32_text(crc); }

}  // namespace local_checksum
