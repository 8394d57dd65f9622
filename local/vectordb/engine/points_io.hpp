// Reading points and vectors out of request bodies and writing records back.
#pragma once

#include <string>
#include <vector>

#include "collection.hpp"

namespace vectordb {

// One point of an upsert ({"id", "vector", "payload"}), checked against the
// layout: ApiError 400 for bad ids, unknown vector names, wrong dimensions,
// non-finite numbers or malformed sparse vectors.
PointInput parse_point(const CollectionConfig& config, const Json& spec);

// The points of an upsert body in record or column ("batch") form.
std::vector<PointInput> parse_upsert_points(const CollectionConfig& config, const Json& body);

// Parts of a point, checked against the layout as parse_point does:
// a point without vectors or payload; a dense row by vector name; the
// "vector" member; the "payload" member (null: none).
PointInput empty_point(const CollectionConfig& config);
void put_dense(const CollectionConfig& config, PointInput& p, const std::string& name, const Json& value);
void put_dense(const CollectionConfig& config, PointInput& p, const std::string& name, std::vector<float> row);
void put_vectors(const CollectionConfig& config, PointInput& p, const Json& vector);
void put_payload(PointInput& p, Json payload);

// A dense vector (array of numbers); ApiError 400 otherwise.
std::vector<float> parse_dense(const Json& value, const char* what);
// {"indices": [...], "values": [...]}, sorted by index; ApiError 400 otherwise.
SparseVec parse_sparse(const Json& value);

// Which vectors a reply carries: all, none, or the named ones.
struct VectorSelector {
  bool all = false;
  std::vector<std::string> names;
  static VectorSelector from_json(const Json* spec);
  bool wanted() const { return all || !names.empty(); }
};

// The "vector" member of a record for `slot`.
Json vectors_json(const Collection& c, uint32_t slot, const VectorSelector& which);

// A record {"id", "payload"?, "vector"?}; with a score, also "version" and "score".
Json record_json(const Collection& c, uint32_t slot, const class PayloadSelector& payload,
                 const VectorSelector& vectors, const float* score);

// The ids of a request member (array); ApiError 400 for malformed ones.
std::vector<PointId> parse_ids(const Json& value, const char* what);

// An unsigned integer member with a default (capped at 2^32); 422 below `min`.
size_t size_member(const Json& body, const char* name, size_t fallback, size_t min);

}  // namespace vectordb
