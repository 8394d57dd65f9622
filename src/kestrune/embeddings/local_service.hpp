// LocalEmbeddingService: dense vectors from the local model the native core
// runs in-process. Same operations as EmbeddingService; no API, no spans, and
// the task is accepted but has no effect.
#pragma once

#include "kestrune/core/aio/task.hpp"
#include "kestrune/core/api.hpp"

#include <nanobind/nanobind.h>

namespace kestrune::embeddings {

namespace nb = nanobind;

class KESTRUNE_API LocalEmbeddingService {
 public:
  // Requires the native capability "local_dense", reads local_embedding_model
  // and embedding_batch_size, and loads the model by embedding a probe text,
  // whose length becomes `dimension`.
  LocalEmbeddingService();

  // One native call for all texts (the native core batches them).
  nb::object encode(nb::handle texts) const;
  nb::object encode_single(nb::handle text) const;

  // encode(texts, task) of `self`, run in the running loop's default
  // thread-pool executor; and the single-text form over it.
  static aio::Task<nb::object> encode_async(nb::object self, nb::object texts, nb::object task);
  static aio::Task<nb::object> encode_single_async(nb::object self, nb::object text,
                                                   nb::object task);

  const nb::object& model_name() const { return model_name_; }
  const nb::object& batch_size() const { return batch_size_; }
  Py_ssize_t dimension() const { return dimension_; }

 private:
  nb::object model_name_, batch_size_;
  Py_ssize_t dimension_ = 0;
};

// get_embedding_service: the process-wide dense service, kept in the module
// attribute _embedding_service; LocalEmbeddingService when
// settings.embedding_provider == "local", EmbeddingService otherwise.
KESTRUNE_API nb::object get_embedding_service();

}  // namespace kestrune::embeddings
