// Sparse text embeddings and the feature-hashing dense model, computed
// in-process: deterministic, nothing downloaded.
#pragma once

#include "lib/util.hpp"

#include <optional>
#include <string>
#include <vector>

namespace kcore {

// How term weights are made. Each named profile keeps the weighting its
// vectors were written with, so that an index stays comparable with the
// queries of the profile it names.
enum class SparseWeighting {
  kLogTf,        // "v1": 1 + ln(tf), unscaled
  kUnitLogTf,    // "v2": 1 + ln(tf) scaled to unit length
  kSaturatedTf,  // "v3": saturated tf with a length pivot, name field
  kExactNames,   // every other name: v3's weighting, and a term per word of a name as written
};

struct SparseProfile {
  int64_t max_text_chars = 0;  // <= 0: no limit
  bool code_pretokenize = true;
  size_t min_token_len = 2;
  SparseWeighting weighting = SparseWeighting::kSaturatedTf;
};

SparseProfile parse_sparse_profile(const Json& obj);

// Separates a text's name field from its body: "name\x1fbody". Only the
// first one counts; a text without it is all body (a query). The log-tf
// profiles leave the name out.
inline constexpr char kSparseNameSeparator = '\x1f';

// {"indices", "values", "truncated", "original_chars", "used_chars"}:
// indices are 32-bit token hashes in ascending order; values are the document
// half of the weighting, whose query half, the IDF, the index applies.
//
// kSaturatedTf weighs a term of the body as BM25 does, tf (k1 + 1) /
// (tf + k1 (1 - b + b len / pivot)), with a fixed pivot instead of the
// corpus's mean length (the embedder sees one text), and adds a name weight,
// 6 (k1 + 1) / name_len, when the term is in the name field (name_len counts
// tokens): a name outweighs any number of mentions in a body, so a definition
// ranks above its callers and tests.
//
// kExactNames adds one term per word of the name field as written (case
// kept, never split: "Session", "find_table") with the name weight of one
// name token, and one such term per word of a query (a text without a name
// field) that is a name, blanks around it aside ("Session",
// "TableCache::FindTable"; not a sentence), with a body term's weight. The
// words of a body never make them, so only a definition named exactly as
// the query is written meets them: the class `Session` before the fixture
// `session`, `format_line` before the test `test_format_line` that shares
// all its words.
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
