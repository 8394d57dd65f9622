// Reading the reply of POST {base}/embeddings.
//
// The reply can be large (a batch of 32 vectors of 1536 floats is ~1 MB of
// JSON), so the core's JSON reader hands it to a handler that keeps only
// "data[*].embedding" and "data[*].index", without building a document.
// Nothing here touches Python; it runs on I/O threads.
#pragma once

#include "kestrune/core/api.hpp"

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace kestrune::embeddings {

struct EmbeddingReply {
  enum class Problem {
    kNone,
    kNotJson,           // the body is not JSON text of an object
    kNoData,            // no "data" list
    kMissingEmbedding,  // an item has no "embedding" (item number in `problem_item`)
    kBadEmbedding,      // "embedding" is neither a list of numbers nor base64 float32
  };

  // Vector i is values[offsets[i] .. offsets[i+1]). Items are in "index" order
  // when every item carries a distinct index 0..n-1, else in array order.
  std::vector<double> values;
  std::vector<size_t> offsets{0};
  Problem problem = Problem::kNone;
  size_t problem_item = 0;

  size_t size() const { return offsets.size() - 1; }
};

KESTRUNE_API EmbeddingReply parse_embedding_reply(std::string_view body);

// The error text of a non-2xx reply, read defensively: error.message when
// "error" is an object, "error" when it is text, else "message", else
// "detail", else the raw body (cut to 500 bytes).
KESTRUNE_API std::string error_message_of(std::string_view body);

}  // namespace kestrune::embeddings
