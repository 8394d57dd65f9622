// Parsing of large request bodies on a few threads. A batch statement's body
// is mostly one array of thousands of documents (its bind parameter): that
// array's elements are read in slices at once, the rest of the body alone,
// and the array put back in its place. The result is the one parse_ordered
// gives; any text this way cannot read exactly as it would (malformed,
// nested too deeply, the array's place not found) is left to it.
#pragma once

#include <cstddef>
#include <optional>
#include <string_view>

#include "database.hpp"

namespace graphdb::server {

// Bodies from this many bytes are worth slicing.
inline constexpr size_t kSlicedBody = 1 << 20;

// The body parsed with arrays and objects nested at most `max_depth` levels,
// or nullopt when it is to be parsed as a whole instead.
std::optional<Json> parse_sliced(std::string_view text, size_t max_depth);

}  // namespace graphdb::server
