// Write operations as the text lines of the journal and the snapshot:
// {"op": "...", "collection": "...", "body": <the request body>}, always in
// this member order, on one line.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "collection.hpp"

namespace vectordb {

// `body` is JSON text (a request body as received); its line breaks (JSON
// whitespace, never inside strings) become spaces.
std::string record_text(std::string_view op, const std::string& collection, std::string_view body);

struct RecordView {
  std::string op;
  std::string collection;
  std::string_view body;  // JSON text, a view into the record
};

// The parts of a record's text; false when it is not a record.
bool split_record(std::string_view text, RecordView& out);

// The body of an upsert that restores the points in `slots` of `c`:
// {"points": [{"id", "vector", "payload"}, ...]}. Floats are written with
// nine significant digits, which read back to the same float.
std::string points_body(const Collection& c, const std::vector<uint32_t>& slots);

}  // namespace vectordb
