// Reading an upsert body straight from its text with the core's JSON
// reader into a PointBatch. Points in the plain shape clients write are
// read with no JSON value built (dense rows and sparse entries go from the
// number text into floats, payloads into compact text), a large body's
// points on several threads. Any other body, and any body with an error,
// is read the general way: ids, payloads, sparse vectors and the other
// members built as JSON and checked as parse_point checks them, which
// gives the server's errors.
#pragma once

#include <string_view>
#include <vector>

#include "point_batch.hpp"
#include "points_io.hpp"

namespace vectordb {

struct UpsertBody {
  PointBatch points;             // checked against the layout
  Json rest = Json::object();      // the body's other members
};

// ApiError 400 for malformed text, a body that is not an object, unknown
// members and bad points; nesting beyond `max_depth` is refused.
UpsertBody read_upsert(const CollectionConfig& config, std::string_view text, size_t max_depth);
// The same, always the general way (the two must agree).
UpsertBody read_upsert_general(const CollectionConfig& config, std::string_view text, size_t max_depth);

}  // namespace vectordb
