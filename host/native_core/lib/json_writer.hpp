// Appends JSON text directly, for replies too large to build as a DOM.
#pragma once

#include <cstdint>
#include <charconv>
#include <string>
#include <string_view>

namespace kcore {

// Appends `s` as a JSON string literal; invalid UTF-8 becomes U+FFFD.
void append_json_string(std::string& out, std::string_view s);

template <class Int>
inline void append_int(std::string& out, Int v) {
  char buf[24];
  auto r = std::to_chars(buf, buf + sizeof buf, v);
  out.append(buf, r.ptr);
}

}  // namespace kcore
