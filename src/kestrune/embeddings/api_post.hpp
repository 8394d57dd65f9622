// A JSON POST to an OpenAI-compatible API with the embedding service's
// time-out and retry rule, for the host's other users of the same API
// family (the commit summarizer's chat completions, python/kestrune/llm.py).
//
// Requests go through one process-wide HTTP client (keep-alive); each runs
// on the I/O thread pool and the pauses between attempts on the event loop.
// The key travels only in the Authorization header and is masked in every
// error text.
#pragma once

#include "kestrune/core/api.hpp"

#include <nanobind/nanobind.h>

#include <string>

namespace kestrune::embeddings {

struct ApiPost {
  std::string url;      // the full endpoint URL
  std::string api_key;  // empty: no Authorization header
  std::string body;     // JSON text, sent as is
  double timeout = 60.0;  // seconds per attempt; <= 0: none
  int max_retries = 0;
  std::string api = "API";  // names the API in errors and log lines
};

namespace nb = nanobind;

// A Python coroutine object whose result is the body (str) of the first 2xx
// reply. Failures raise EmbeddingAPIError (with `status_code`) or
// EmbeddingTimeoutError once the retries are used up.
KESTRUNE_API nb::object post_json_async(ApiPost post);

}  // namespace kestrune::embeddings
