// Appends JSON text directly, for replies too large to build as a DOM.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace kcore {

// Appends `s` as a JSON string literal; invalid UTF-8 becomes U+FFFD.
void append_json_string(std::string& out, std::string_view s);

inline void append_int(std::string& out, int64_t v) { out += std::to_string(v); }

}  // namespace kcore
