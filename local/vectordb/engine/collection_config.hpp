// The layout of a collection as its creation request declares it: named (or
// one unnamed) dense vectors with size and distance, named sparse vectors
// with an optional IDF modifier, and the settings collection info reports
// back unchanged (hnsw, optimizers, quantization, ...).
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "point_id.hpp"

namespace vectordb {

enum class Distance { Cosine, Dot, Euclid, Manhattan };

// Similarity metrics rank high scores first; distances low ones.
inline bool bigger_is_better(Distance d) { return d == Distance::Cosine || d == Distance::Dot; }

struct DenseSpec {
  std::string name;  // "" for the unnamed vector
  size_t size = 0;
  Distance distance = Distance::Cosine;
};

struct SparseSpec {
  std::string name;
  bool idf = false;
};

struct HnswSettings {
  size_t m = 16;
  size_t ef_construct = 100;
  size_t full_scan_threshold = 10000;  // in kilobytes of vectors, as the server counts
};

struct CollectionConfig {
  bool unnamed = false;  // "vectors" was one params object, not a map
  std::vector<DenseSpec> dense;
  std::vector<SparseSpec> sparse;
  HnswSettings hnsw;
  Json create_body;  // the request as given, for collection info and persistence

  // ApiError 400/422 for a body that does not declare a valid layout.
  static CollectionConfig parse(const Json& body);

  int dense_index(const std::string& name) const;   // -1 when absent
  int sparse_index(const std::string& name) const;  // -1 when absent
};

Distance parse_distance(const std::string& text);

}  // namespace vectordb
