// Reading an upsert body straight from its text with the core's JSON
// reader: dense rows go from the number text into float rows, with no
// JSON value built for them; ids, payloads, sparse vectors and the other
// members of the body are built as JSON and checked as parse_point checks
// them, with the same errors.
#pragma once

#include <string_view>
#include <vector>

#include "points_io.hpp"

namespace vectordb {

struct UpsertBody {
  std::vector<PointInput> points;  // checked against the layout
  Json rest = Json::object();      // the body's other members
};

// ApiError 400 for malformed text, a body that is not an object, unknown
// members and bad points; nesting beyond `max_depth` is refused.
UpsertBody read_upsert(const CollectionConfig& config, std::string_view text, size_t max_depth);

}  // namespace vectordb
