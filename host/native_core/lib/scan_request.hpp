// Parse of a change-detection request.
//
// The previous stat cache can hold one entry per file of a large tree, so it
// is read straight into a hash map instead of a JSON document, and the
// previous trie (not needed to diff) is skipped.
#pragma once

#include "lib/tree_scan.hpp"
#include "lib/util.hpp"

#include <string_view>

namespace kcore {

struct ScanRequest {
  Json fields = Json::object();  // top-level members other than the previous state
  StatMap previous;              // entries of a stat cache in a known format
  bool have_previous = false;    // a stat cache in a known format was given
};

// ValueError for text that is not a JSON object.
ScanRequest parse_scan_request(std::string_view text);

}  // namespace kcore
