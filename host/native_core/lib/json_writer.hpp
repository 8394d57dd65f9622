// Appends JSON text directly, for replies too large to build as a DOM.
//
// String literals are written by the core's JSON text primitives
// (kestrune/core/json/text.hpp), as every module writes them; file names
// are bytes, so text that is not UTF-8 is repaired first.
#pragma once

#include <charconv>
#include <cstdint>
#include <string>
#include <string_view>

namespace kcore {

// Appends `s` as a JSON string literal; invalid UTF-8 becomes U+FFFD.
void append_json_string(std::string& out, std::string_view s);

// Appends `s` with each byte that is not part of valid UTF-8 as U+FFFD.
void append_valid_utf8(std::string& out, std::string_view s);

// Whether append_json_string writes `s` unchanged between its quotes: valid
// UTF-8 without '"', '\\' or control characters.
bool json_plain(std::string_view s);

template <class Int>
inline void append_int(std::string& out, Int v) {
  char buf[24];
  auto r = std::to_chars(buf, buf + sizeof buf, v);
  out.append(buf, r.ptr);
}

}  // namespace kcore
