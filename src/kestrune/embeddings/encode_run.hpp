// One call of EmbeddingService.encode / encode_async, from opening its span
// to returning its vectors. The blocking and coroutine forms differ only in
// how they wait for each batch; everything else lives here.
//
// Life of a run:  open() -> prepare() -> { batch(k) ... add(k) } -> set_output() -> close()
// and, when anything from prepare() on raises: fail() inside the catch block.
#pragma once

#include "kestrune/core/aio/task.hpp"
#include "kestrune/core/api.hpp"
#include "kestrune/embeddings/api_client.hpp"
#include "kestrune/core/tracing/span.hpp"

#include <nanobind/nanobind.h>

#include <memory>
#include <optional>

namespace kestrune::embeddings {

namespace nb = nanobind;

class EmbeddingService;

class KESTRUNE_API EncodeRun {
 public:
  // Empty `texts` (or None): returns null, having done nothing. Otherwise
  // resolves the task type, takes the preview and opens the span; errors of
  // these steps propagate before any span exists.
  static std::unique_ptr<EncodeRun> open(const EmbeddingService& service, nb::handle texts,
                                         nb::handle task, const char* span_name);

  // Inside the span: reads the service's values as the request needs them.
  // A batch size below 1 raises ValueError.
  void prepare();

  long long batches() const { return batches_; }
  // The request for batch k (0-based): its texts converted to UTF-8.
  const EmbeddingCall& batch(long long k);
  // Appends batch k's vectors and writes its debug line.
  void add(const EmbeddingReply& reply, long long k);
  void set_output();
  // Leaves the span and hands over the vectors.
  nb::list close();
  // In a catch block: records an ordinary error on the span, leaves the span
  // with it, and raises it again (as a Python exception).
  [[noreturn]] void fail();

  const std::shared_ptr<EmbeddingApiClient>& client() const { return client_; }

 private:
  EncodeRun() = default;

  nb::object texts_;  // a tuple
  Py_ssize_t count_ = 0;
  nb::object model_, batch_size_, dimension_, timeout_, max_retries_;
  std::string task_type_;
  std::shared_ptr<EmbeddingApiClient> client_;
  std::optional<tracing::TracedSpan> span_;
  long long batch_ = 0, batches_ = 0;
  EmbeddingCall call_;
  nb::list result_;
};

// Waits for one batch with retries, blocking the calling thread (without the
// GIL) for the requests and the pauses between them. Raises the Python error
// of the last failure.
KESTRUNE_API EmbeddingReply call_blocking(EmbeddingApiClient& client, const EmbeddingCall& call);

// The coroutine form: the requests run on the I/O thread pool, the pauses on
// the event loop. The client and the call are held by value: a cancelled
// frame lets a request in flight finish on its own.
KESTRUNE_API aio::Task<EmbeddingReply> call_async(std::shared_ptr<EmbeddingApiClient> client,
                                                  EmbeddingCall call);

// The retry bookkeeping shared by both forms. After a failed attempt,
// `next` returns the pause before the next attempt, or raises the error
// when there is none (not retryable, or retries used up).
class KESTRUNE_API RetryWalk {
 public:
  // Only the call's `timeout` and `max_retries` are read; `api` names the
  // API in log lines and errors.
  explicit RetryWalk(const EmbeddingCall& call, const char* api = "Embedding API")
      : call_(call), api_(api) {}
  // `a` is the attempt that did not succeed; needs the GIL (it may log or raise).
  double next(const Attempt& a);

 private:
  const EmbeddingCall& call_;
  const char* api_;
  int retries_ = 0;
};

}  // namespace kestrune::embeddings
