/*
 * Turns JSON request bodies into PointInput values laid out by a collection's config, and stored
 * slots back into JSON records. An upsert runs from parse_upsert_points through parse_point, or
 * through the column loop for a batch, into put_vectors and put_payload, which fill a point that
 * empty_point has already sized. Bad input throws at once, so a caller of parse_upsert_points gets
 * the whole list or none of it. In the other direction record_json assembles a reply entry and
 * leaves its vectors to vectors_json.
 */
#include "points_io.hpp"

#include <algorithm>
#include <cmath>
#include <numeric>

#include "api_error.hpp"
#include "payload_path.hpp"

namespace vectordb {

std::vector<float> parse_dense(const Json& value, const char* what) {
  if (!value.is_array()) format_error(std::string(what) + ": expected an array of numbers");
  std::vector<float> out;
  out.reserve(value.size());
  for (const auto& x : value) {
    if (!x.is_number()) format_error(std::string(what) + ": expected an array of numbers");
    double d = x.get<double>();
    // The test is made on the narrowed float, because a finite double can still be too large for
    // it: 1e39 is refused, the largest float being about 3.4e38.
    if (!std::isfinite(static_cast<float>(d))) format_error(std::string(what) + ": number out of range");
    out.push_back(static_cast<float>(d));
  }
  return out;
}

SparseVec parse_sparse(const Json& value) {
  if (!value.is_object() || !value.contains("indices") || !value.contains("values"))
    format_error("sparse vector: missing field `indices` or `values`");
  const Json& idx = value["indices"];
  if (!idx.is_array()) format_error("sparse vector: indices must be an array");
  std::vector<float> values = parse_dense(value["values"], "sparse vector values");
  // The loop below reads values[i] for each position of idx, so both lists must have the same
  // length before it starts.
  if (idx.size() != values.size())
    validation_error("indices: must be the same length as values");
  // Pairing keeps each value with its index through the sort: indices [7, 2] with values [0.5, 1]
  // come out as [2, 7] with [1, 0.5].
  std::vector<std::pair<uint32_t, float>> pairs;
  pairs.reserve(values.size());
  for (size_t i = 0; i < idx.size(); ++i) {
    if (!is_unsigned_integer(idx[i]) || idx[i].get<uint64_t>() > UINT32_MAX)
      format_error("sparse vector: indices must be unsigned 32-bit integers");
    pairs.emplace_back(idx[i].get<uint32_t>(), values[i]);
  }
  std::sort(pairs.begin(), pairs.end(), [](auto& a, auto& b) { return a.first < b.first; });
  SparseVec out;
  out.indices.reserve(pairs.size());  // kept as long as the point: no slack
  out.values.reserve(pairs.size());
  for (auto& [i, v] : pairs) {
    // Equal indices are neighbours after the sort, so comparing with the last one kept finds each
    // duplicate.
    if (!out.indices.empty() && out.indices.back() == i) validation_error("indices: must be unique");
    out.indices.push_back(i);
    out.values.push_back(v);
  }
  return out;
}

void put_dense(const CollectionConfig& config, PointInput& p, const std::string& name, const Json& value) {
  // Looked up before the numbers are parsed, so an unknown name is reported ahead of a malformed
  // array. The overload below repeats the lookup because it can also be called directly.
  if (config.dense_index(name) < 0) throw ApiError(400, "Wrong input: Not existing vector name error: " + name);
  put_dense(config, p, name, parse_dense(value, "vector"));
}

void put_dense(const CollectionConfig& config, PointInput& p, const std::string& name, std::vector<float> vec) {
  int v = config.dense_index(name);
  if (v < 0) throw ApiError(400, "Wrong input: Not existing vector name error: " + name);
  size_t want = config.dense[static_cast<size_t>(v)].size;
  if (vec.size() != want)
    throw ApiError(400, "Wrong input: Vector dimension error: expected dim: " + std::to_string(want) +
                            ", got " + std::to_string(vec.size()));
  // Stored by the vector's position in the config, not by name. The point must come from
  // empty_point, since nothing is resized here; a second call for the same name replaces the row.
  p.dense[static_cast<size_t>(v)] = std::move(vec);
}

// Accepts null (no vectors), a bare array (one dense vector) or an object keyed by vector name. In
// an object the shape of each value decides the kind: {"a": [1, 2], "s": {"indices": [3],
// "values": [1]}} looks up a among the dense vectors and s among the sparse ones.
void put_vectors(const CollectionConfig& config, PointInput& p, const Json& vector) {
  if (vector.is_null()) return;
  if (vector.is_array()) return put_dense(config, p, "", vector);
  if (!vector.is_object()) format_error("vector: data did not match any variant of untagged enum VectorStruct");
  for (auto it = vector.begin(); it != vector.end(); ++it) {
    const std::string& name = it.key();
    if (it->is_object()) {
      int v = config.sparse_index(name);
      if (v < 0) throw ApiError(400, "Wrong input: Not existing vector name error: " + name);
      p.sparse[static_cast<size_t>(v)] = parse_sparse(*it);
    } else {
      put_dense(config, p, name, *it);
    }
  }
}

// Gives the point one entry per configured vector, which put_dense and put_vectors then index
// without a bounds check.
PointInput empty_point(const CollectionConfig& config) {
  PointInput p;
  p.dense.resize(config.dense.size());
  p.sparse.resize(config.sparse.size());
  return p;
}

void put_payload(PointInput& p, Json payload) {
  if (payload.is_null()) return;
  if (!payload.is_object()) format_error("payload: invalid type, expected a map");
  p.payload = std::move(payload);
}

PointInput parse_point(const CollectionConfig& config, const Json& spec) {
  if (!spec.is_object() || !spec.contains("id")) format_error("points: missing field `id`");
  PointInput p = empty_point(config);
  p.id = parse_point_id(spec["id"]);
  // Runs after the id is parsed but before vectors and payload, so a misspelt member is refused
  // instead of being silently dropped.
  for (auto it = spec.begin(); it != spec.end(); ++it)
    if (it.key() != "id" && it.key() != "vector" && it.key() != "payload")
      format_error("points: unknown field `" + it.key() + "`");
  if (spec.contains("vector")) put_vectors(config, p, spec["vector"]);
  if (spec.contains("payload")) put_payload(p, spec["payload"]);
  return p;
}

// Record form is tried first: when a body has both "points" and "batch", the batch is not looked
// at. In batch form entry i of each column belongs to ids[i].
std::vector<PointInput> parse_upsert_points(const CollectionConfig& config, const Json& body) {
  std::vector<PointInput> out;
  if (body.contains("points")) {
    const Json& points = body["points"];
    if (!points.is_array()) format_error("points: expected an array");
    out.reserve(points.size());
    for (const auto& p : points) out.push_back(parse_point(config, p));
    return out;
  }
  if (!body.contains("batch")) format_error("data did not match any variant of untagged enum PointInsertOperations");
  const Json& batch = body["batch"];
  if (!batch.is_object() || !batch.contains("ids") || !batch["ids"].is_array())
    format_error("batch: missing field `ids`");
  const Json& ids = batch["ids"];
  const Json* vectors = batch.contains("vectors") ? &batch["vectors"] : nullptr;
  // A null column counts as absent, so the length check and the indexing below see only real ones.
  const Json* payloads = batch.contains("payloads") && !batch["payloads"].is_null() ? &batch["payloads"] : nullptr;
  if (payloads && (!payloads->is_array() || payloads->size() != ids.size()))
    format_error("batch: payloads must have one entry per id");
  for (size_t i = 0; i < ids.size(); ++i) {
    PointInput p = empty_point(config);
    p.id = parse_point_id(ids[i]);
    if (vectors && vectors->is_array()) {
      if (vectors->size() != ids.size()) format_error("batch: vectors must have one entry per id");
      put_dense(config, p, "", (*vectors)[i]);
    } else if (vectors && vectors->is_object()) {
      for (auto it = vectors->begin(); it != vectors->end(); ++it) {
        if (!it->is_array() || it->size() != ids.size()) format_error("batch: vectors must have one entry per id");
        // Wrapping one cell as a single-name object lets put_vectors choose between dense and
        // sparse. For {"a": [[1, 2], [3, 4]]} and i = 1 it receives {"a": [3, 4]}.
        Json one = Json::object();
        one[it.key()] = (*it)[i];
        put_vectors(config, p, one);
      }
    }
    if (payloads) put_payload(p, (*payloads)[i]);
    out.push_back(std::move(p));
  }
  return out;
}

// Missing, null, false and an empty array all select nothing, so wanted() is false for them; true
// selects every vector. Names are not compared with the config here.
VectorSelector VectorSelector::from_json(const Json* spec) {
  VectorSelector s;
  if (!spec || spec->is_null()) return s;
  if (spec->is_boolean()) {
    s.all = spec->get<bool>();
    return s;
  }
  if (!spec->is_array()) format_error("with_vector: data did not match any variant of untagged enum WithVector");
  for (const auto& n : *spec) {
    if (!n.is_string()) format_error("with_vector: names must be strings");
    s.names.push_back(n.get<std::string>());
  }
  return s;
}

namespace {

Json float_array(const float* data, size_t n) {
  Json out = Json::array();
  // The JSON type has no reserve of its own, so the underlying array is reached directly.
  out.get_ref<Json::array_t&>().reserve(n);
  for (size_t i = 0; i < n; ++i) out.push_back(static_cast<double>(data[i]));
  return out;
}

// Asked once per configured vector, so a requested name that the collection lacks is simply left
// out of the reply instead of raising an error.
bool named(const VectorSelector& which, const std::string& name) {
  return which.all || std::find(which.names.begin(), which.names.end(), name) != which.names.end();
}

}  // namespace

Json vectors_json(const Collection& c, uint32_t slot, const VectorSelector& which) {
  const CollectionConfig& config = c.config();
  if (config.unnamed) {
    const float* row = c.dense(0, slot);
    // With a single unnamed vector and no sparse ones the reply is the bare array, or an empty
    // object if the point has no row; the names in `which` play no part. Once sparse vectors
    // exist, the object form below is used for all of them.
    if (config.sparse.empty()) return row ? float_array(row, config.dense[0].size) : Json::object();
  }
  Json out = Json::object();
  for (size_t v = 0; v < config.dense.size(); ++v) {
    const float* row = c.dense(v, slot);
    if (row && named(which, config.dense[v].name)) out[config.dense[v].name] = float_array(row, config.dense[v].size);
  }
  for (size_t v = 0; v < config.sparse.size(); ++v) {
    SparseVec row;
    // sparse_row fills `row` and returns false when the point has no such vector, so absent
    // vectors get no key.
    if (!named(which, config.sparse[v].name) || !c.sparse_row(v, slot, row.indices, row.values)) continue;
    Json sv = Json::object();
    sv["indices"] = row.indices;
    sv["values"] = float_array(row.values.data(), row.values.size());
    out[config.sparse[v].name] = std::move(sv);
  }
  return out;
}

// A null `score` marks a plain record without "version" and "score". Payload and vectors are
// fetched only if their selector wants them.
Json record_json(const Collection& c, uint32_t slot, const PayloadSelector& payload, const VectorSelector& vectors,
                 const float* score) {
  Json out = Json::object();
  out["id"] = c.id(slot).to_json();
  if (score) {
    out["version"] = 0;
    out["score"] = static_cast<double>(*score);
  }
  if (payload.wanted()) out["payload"] = payload.apply(c.payload(slot));
  if (vectors.wanted()) out["vector"] = vectors_json(c, slot, vectors);
  return out;
}

std::vector<PointId> parse_ids(const Json& value, const char* what) {
  if (!value.is_array()) format_error(std::string(what) + ": expected an array of point ids");
  std::vector<PointId> out;
  out.reserve(value.size());
  for (const auto& v : value) out.push_back(parse_point_id(v));
  return out;
}

size_t size_member(const Json& body, const char* name, size_t fallback, size_t min) {
  auto it = body.find(name);
  if (it == body.end() || it->is_null()) return fallback;
  if (!it->is_number_integer()) format_error(std::string(name) + ": invalid type, expected an unsigned integer");
  // Negative numbers must be caught before the conversion below, which would turn -1 into 2^64 - 1
  // and let it pass the minimum check.
  if (it->is_number_integer() && !is_unsigned_integer(*it) && it->get<int64_t>() < 0)
    format_error(std::string(name) + ": invalid value, expected an unsigned integer");
  uint64_t v = it->get<uint64_t>();
  if (v < min) validation_error(std::string(name) + ": value " + std::to_string(v) + " invalid, must be " +
                                std::to_string(min) + " or larger");
  // Beyond any collection's size; keeps limit + offset and the candidate
  // counts derived from them far from overflowing.
  return static_cast<size_t>(std::min<uint64_t>(v, uint64_t(1) << 32));
}

}  // namespace vectordb
