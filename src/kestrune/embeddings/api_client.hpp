// The OpenAI-compatible embeddings API: one request, and the retry rule.
//
// `EmbeddingApiClient::attempt` sends one POST {base}/embeddings and sorts the
// outcome; the callers (blocking and coroutine forms of the dense service) run
// the attempts, sleeping `retry_delay` between them, so that a coroutine waits
// on the event loop rather than on an I/O thread. Nothing here touches Python.
//
// The API key travels only in the Authorization header. Every text this file
// produces (failure messages) has the key and URL credentials masked.
#pragma once

#include "kestrune/core/api.hpp"
#include "kestrune/core/net/http.hpp"
#include "kestrune/embeddings/reply.hpp"

#include <atomic>
#include <optional>
#include <string>
#include <vector>

namespace kestrune::embeddings {

struct Endpoint {
  std::string base_url;  // e.g. https://api.openai.com/v1 (a trailing "/" is dropped)
  std::string api_key;   // empty: no Authorization header
};

struct EmbeddingCall {
  std::string model;                    // a leading "openai/" is not sent
  std::vector<std::string> input;
  std::optional<long long> dimensions;  // not sent when absent
  std::string task_type;                // not sent when empty or not accepted
  double timeout = 600.0;               // seconds, per attempt; <= 0: none
  int max_retries = 0;
};

struct Attempt {
  enum class Outcome {
    kOk,
    kRetryable,         // connection failure, time-out, 408, 409, 429, 5xx
    kFatal,             // any other status, or a 2xx reply that cannot be read
    kTaskTypeRejected,  // 400/422 naming "task_type": send again without it
  };
  Outcome outcome = Outcome::kFatal;
  EmbeddingReply reply;      // kOk (and kFatal when the reply was malformed)
  long status = 0;           // 0: no HTTP response
  bool timed_out = false;
  double retry_after = -1;   // seconds asked for by the server; < 0: not given
  std::string message;       // failure text, credentials masked
  std::string body;          // kOk from post_json: the reply body as received
};

// One POST of a JSON body to an OpenAI-compatible endpoint, sorted by the
// retry rule (2xx: kOk with `body`; connection failures, time-outs, 408,
// 409, 429 and 5xx: kRetryable; anything else: kFatal). Never throws for
// network or HTTP trouble.
KESTRUNE_API Attempt post_json(net::HttpClient& http, const std::string& url,
                               const std::string& api_key, std::string body, double timeout);

class KESTRUNE_API EmbeddingApiClient {
 public:
  explicit EmbeddingApiClient(Endpoint endpoint);

  // One request. Never throws for network or HTTP trouble (that is the
  // outcome); only std::bad_alloc and the like escape.
  Attempt attempt(const EmbeddingCall& call);

  // Seconds to wait before retry number `retry` (0-based) after `failed`,
  // or nothing when `failed` is not worth retrying. Retry-After (up to 60 s)
  // is honoured; otherwise 0.5 s doubling up to 8 s, with up to 25% jitter.
  static std::optional<double> retry_delay(const Attempt& failed, int retry);

  // The request body as sent (model prefix stripped, task type only when
  // this endpoint accepts it).
  std::string request_body(const EmbeddingCall& call) const;

  const std::string& url() const { return url_; }
  const std::string& api_key() const { return endpoint_.api_key; }
  bool sends_task_type() const { return send_task_type_.load(); }

 private:
  Endpoint endpoint_;
  std::string url_;
  // Cleared for good once the endpoint refuses "task_type" (the OpenAI API
  // refuses arguments it does not know).
  std::atomic<bool> send_task_type_{true};
  net::HttpClient http_;
};

// The model name as the endpoint knows it: without a "openai/" provider prefix.
KESTRUNE_API std::string endpoint_model(const std::string& model);

}  // namespace kestrune::embeddings
