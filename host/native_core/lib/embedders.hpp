// Sparse text embeddings and the feature-hashing dense model, computed
// in-process: deterministic, nothing downloaded.
#pragma once

#include "lib/util.hpp"

#include <optional>
#include <string>
#include <vector>

namespace kcore {

struct SparseProfile {
  int64_t max_text_chars = 0;  // <= 0: no limit
  bool code_pretokenize = true;
  size_t min_token_len = 2;
  // "v1" vectors were written as raw log term frequencies; every later version
  // scales them to unit length. An index written under v1 stays comparable
  // with v1 queries for as long as the setting names v1.
  bool unit_length = true;
};

SparseProfile parse_sparse_profile(const Json& obj);

// {"indices", "values", "truncated", "original_chars", "used_chars"}:
// indices are 32-bit token hashes in ascending order; values are 1 + ln(tf)
// scaled so that the vector has unit length: the document half of the lnc.ltc
// weighting, whose query half, the IDF, the index applies.
Json sparse_embed(const std::string& text, const SparseProfile& profile);

// The dimension of a feature-hashing model name "hash-<dimension>" (8 to
// 8192); nullopt for any other name (a real model).
std::optional<size_t> hash_model_dimension(const std::string& model);

// L2-normalised signed feature hashing of word tokens and their character
// 3- and 4-grams.
std::vector<float> local_embed(const std::string& text, size_t dimension);

// JSON array text of a vector, each float in its shortest exact form.
std::string vector_json(const std::vector<float>& v);

}  // namespace kcore
