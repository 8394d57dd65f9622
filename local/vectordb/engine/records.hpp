// Write operations as records of the journal and the snapshot, one per
// line. Most are JSON text: {"op": "...", "collection": "...", "body":
// <the request body>}, always in this member order, on one line. An upsert
// is a points record, binary: '#', the length of what follows in decimal,
// ':', then the collection name, the request's members other than its
// points (JSON text) and its points (point_batch.hpp), each but the last
// with its length ahead. Its length lets a reader step over the line
// breaks its bytes may hold.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "collection.hpp"
#include "point_batch.hpp"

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

std::string points_record(const std::string& collection, std::string_view rest, const PointBatch& points);

struct PointsRecordView {
  std::string collection;
  std::string_view rest;    // JSON text ("{}" when nothing else was asked)
  std::string_view points;  // decode_batch's input
};

// The parts of a points record; false when `record` is not one.
bool split_points_record(std::string_view record, PointsRecordView& out);

// The bytes of the record at the start of `text`: a points record's
// declared extent, or up to the first line break; 0 when a points
// record's head is malformed or its bytes are cut short.
size_t record_extent(std::string_view text);

// The points in `slots` of `c`, as stored.
PointBatch stored_points(const Collection& c, const std::vector<uint32_t>& slots);

}  // namespace vectordb
