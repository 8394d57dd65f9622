// EmbeddingService: dense vectors from an OpenAI-compatible embeddings API.
//
// Texts go out in batches of `embedding_batch_size`, one request after the
// other, each call of encode/encode_async inside one "EMBEDDING" span. The five
// settings are read by the constructor and kept as the Python values they were.
#pragma once

#include "kestrune/core/aio/task.hpp"
#include "kestrune/core/api.hpp"
#include "kestrune/embeddings/api_client.hpp"

#include <nanobind/nanobind.h>

#include <memory>

namespace kestrune::embeddings {

namespace nb = nanobind;

class KESTRUNE_API EmbeddingService {
 public:
  // Reads embedding_model, embedding_batch_size, embedding_dimension,
  // embedding_timeout and embedding_max_retries, in this order, then where
  // the API is: embedding_api_base / embedding_api_key, else the
  // OPENAI_API_BASE / OPENAI_API_KEY environment variables.
  EmbeddingService();

  nb::list encode(nb::handle texts, nb::handle task);
  nb::object encode_single(nb::handle text, nb::handle task);

  // The coroutine forms. `self` is the Python object of the service, held by
  // the coroutine frame for as long as it runs.
  static aio::Task<nb::object> encode_async(nb::object self, nb::object texts, nb::object task);
  static aio::Task<nb::object> encode_single_async(nb::object self, nb::object text,
                                                   nb::object task);

  // The provider task type: the _TASK_TYPE_MAP entry of `task`, else
  // task.upper().
  nb::object resolve_task_type(nb::handle task) const;

  const nb::object& model() const { return model_; }
  const nb::object& batch_size() const { return batch_size_; }
  const nb::object& dimension() const { return dimension_; }
  const nb::object& timeout() const { return timeout_; }
  const nb::object& max_retries() const { return max_retries_; }
  const std::shared_ptr<EmbeddingApiClient>& client() const { return client_; }

 private:
  nb::object model_, batch_size_, dimension_, timeout_, max_retries_;
  std::shared_ptr<EmbeddingApiClient> client_;
};

// The module kestrune.embeddings, whose attributes (the tracing functions,
// _TASK_TYPE_MAP, _embedding_service) the services look up at call time.
KESTRUNE_API nb::handle embeddings_module();

// Module set-up at import: error types, the imported names, logger,
// _TASK_TYPE_MAP. The classes are added by the binding before
// `finish_embeddings_module` sets _embedding_service.
KESTRUNE_API void setup_embeddings_module(nb::module_& m);
KESTRUNE_API void finish_embeddings_module(nb::module_& m);

}  // namespace kestrune::embeddings
