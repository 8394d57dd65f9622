/*
 * Turns the JSON body of a creation request into a CollectionConfig and looks up vector names in
 * the result. CollectionConfig::parse refuses unknown top-level members first, then hands each
 * vector entry to a helper that checks it and fills one spec, and reads the hnsw_config numbers
 * last. Bad input leaves through the error calls, so a config that is returned has passed all
 * these checks. A spec's position in `dense` or `sparse` is the number the lookups at the end give
 * back.
 */
#include "collection_config.hpp"

#include "api_error.hpp"

namespace vectordb {

namespace {

// Members a creation body may have. Most are only let through and kept in `create_body`; a new
// setting must be listed here or parse refuses the whole request.
const char* const kCreateFields[] = {
    "vectors", "sparse_vectors", "shard_number", "sharding_method", "replication_factor",
    "write_consistency_factor", "on_disk_payload", "hnsw_config", "wal_config", "optimizers_config",
    "init_from", "quantization_config", "strict_mode_config", "metadata"};

DenseSpec parse_dense(const std::string& name, const Json& params) {
  if (!params.is_object()) format_error("vectors: expected vector params");
  auto size = params.find("size");
  auto distance = params.find("distance");
  if (size == params.end()) format_error("vectors: missing field `size`");
  if (distance == params.end()) format_error("vectors: missing field `distance`");
  if (!is_unsigned_integer(*size)) format_error("vectors.size: invalid type, expected u64");
  if (!distance->is_string()) format_error("vectors.distance: invalid type, expected a string");
  DenseSpec spec;
  spec.name = name;
  spec.size = size->get<uint64_t>();
  // A missing or mistyped size is a format error, one out of range a validation error: 65536
  // passes, 0 and 65537 do not.
  if (spec.size == 0 || spec.size > 65536)
    validation_error("vectors.size: value " + std::to_string(spec.size) + " invalid, must be from 1 to 65536");
  spec.distance = parse_distance(distance->get<std::string>());
  return spec;
}

SparseSpec parse_sparse(const std::string& name, const Json& params) {
  if (!params.is_object()) format_error("sparse_vectors: expected sparse vector params");
  SparseSpec spec;
  spec.name = name;
  auto modifier = params.find("modifier");
  // An absent modifier, null and "none" all leave `idf` false.
  if (modifier != params.end() && !modifier->is_null()) {
    if (*modifier == "idf") spec.idf = true;
    else if (*modifier != "none") format_error("sparse_vectors.modifier: unknown variant, expected `none` or `idf`");
  }
  return spec;
}

size_t unsigned_member(const Json& obj, const char* name, size_t fallback) {
  auto it = obj.find(name);
  // Null counts as not given. Callers pass the field's current value as `fallback`, so the
  // defaults of HnswSettings stay in one place.
  if (it == obj.end() || it->is_null()) return fallback;
  if (!is_unsigned_integer(*it)) format_error(std::string("hnsw_config.") + name + ": invalid type, expected u64");
  return it->get<size_t>();
}

}  // namespace

Distance parse_distance(const std::string& text) {
  if (text == "Cosine") return Distance::Cosine;
  if (text == "Dot") return Distance::Dot;
  if (text == "Euclid") return Distance::Euclid;
  if (text == "Manhattan") return Distance::Manhattan;
  // Names match by exact case, so "cosine" ends here too. There is no return after this call: the
  // function relies on it to throw.
  format_error("unknown variant `" + text + "`, expected one of `Cosine`, `Euclid`, `Dot`, `Manhattan`");
}

CollectionConfig CollectionConfig::parse(const Json& body) {
  if (!body.is_object()) format_error("expected a collection description object");
  for (auto it = body.begin(); it != body.end(); ++it) {
    bool known = false;
    for (const char* f : kCreateFields) known = known || it.key() == f;
    if (!known) format_error("unknown field `" + it.key() + "`");
  }
  CollectionConfig c;
  c.create_body = body;
  auto vectors = body.find("vectors");
  if (vectors != body.end() && !vectors->is_null()) {
    if (!vectors->is_object()) format_error("vectors: expected vector params");
    // Either member alone selects the one-object form, so {"size": 4} fails on the missing
    // distance instead of being read as a map with a vector called `size`.
    if (vectors->contains("size") || vectors->contains("distance")) {
      c.unnamed = true;
      c.dense.push_back(parse_dense("", *vectors));
    } else {
      for (auto it = vectors->begin(); it != vectors->end(); ++it) c.dense.push_back(parse_dense(it.key(), *it));
    }
  }
  auto sparse = body.find("sparse_vectors");
  if (sparse != body.end() && !sparse->is_null()) {
    if (!sparse->is_object()) format_error("sparse_vectors: expected a map of sparse vector params");
    for (auto it = sparse->begin(); it != sparse->end(); ++it) c.sparse.push_back(parse_sparse(it.key(), *it));
  }
  auto hnsw = body.find("hnsw_config");
  if (hnsw != body.end() && !hnsw->is_null()) {
    if (!hnsw->is_object()) format_error("hnsw_config: expected an object");
    c.hnsw.m = unsigned_member(*hnsw, "m", c.hnsw.m);
    c.hnsw.ef_construct = unsigned_member(*hnsw, "ef_construct", c.hnsw.ef_construct);
    c.hnsw.full_scan_threshold = unsigned_member(*hnsw, "full_scan_threshold", c.hnsw.full_scan_threshold);
    // Tested after the fallback is applied, so the default of 100 passes as well as a given 4,
    // while 3 is refused.
    if (c.hnsw.ef_construct < 4) validation_error("hnsw_config.ef_construct: value must be 4 or larger");
  }
  return c;
}

int CollectionConfig::dense_index(const std::string& name) const {
  for (size_t i = 0; i < dense.size(); ++i)
    if (dense[i].name == name) return static_cast<int>(i);
  return -1;
}

int CollectionConfig::sparse_index(const std::string& name) const {
  for (size_t i = 0; i < sparse.size(); ++i)
    if (sparse[i].name == name) return static_cast<int>(i);
  return -1;
}

}  // namespace vectordb
