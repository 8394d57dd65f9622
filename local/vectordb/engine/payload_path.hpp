// Payload paths ("a.b", "list[].name", "list[0]") and the values they select.
#pragma once

#include <string>
#include <vector>

#include "point_id.hpp"

namespace vectordb {

struct PathItem {
  enum Kind { Key, Index, Wildcard } kind = Key;
  std::string key;
  size_t index = 0;
};

using PayloadPath = std::vector<PathItem>;

// ApiError 400 for an empty path or a malformed bracket.
PayloadPath parse_payload_path(const std::string& key);

// The values `path` selects in `payload`. With `flat`, an array at the end
// of the path contributes its elements instead of itself.
void values_at(const Json& payload, const PayloadPath& path, bool flat, std::vector<const Json*>& out);

// Which parts of a payload a reply carries: everything, nothing, only the
// given paths, or all but them.
class PayloadSelector {
 public:
  // From a request's "with_payload" value; `fallback` when absent or null.
  static PayloadSelector from_json(const Json* spec, bool fallback);

  bool wanted() const { return mode_ != None; }
  Json apply(const Json& payload) const;

 private:
  enum Mode { All, None, Include, Exclude } mode_ = All;
  Json tree_;  // {"key": true | subtree, "[]": ...}
};

}  // namespace vectordb
