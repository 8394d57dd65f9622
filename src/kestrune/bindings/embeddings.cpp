// kestrune.embeddings: dense embedding services and the provider choice.
#include <nanobind/nanobind.h>
#include <nanobind/stl/string.h>

#include "kestrune/core/aio/nb_task.hpp"

#include "kestrune/core/py/leaks.hpp"
#include "kestrune/embeddings/api_post.hpp"
#include "kestrune/embeddings/dense_service.hpp"
#include "kestrune/embeddings/local_service.hpp"

namespace nb = nanobind;
namespace emb = kestrune::embeddings;

// Two service classes are bound with the same four encoding methods and the same argument names,
// so that code holding either one can call it in the same way. The blocking methods are called on
// the C++ object, while the async ones receive an owning reference to the Python object, because
// their coroutine can outlive the call.
NB_MODULE(embeddings, m) {
  kestrune::py::configure_leak_report();
  emb::setup_embeddings_module(m);

  // The default task is not the same throughout: encode, encode_single and encode_async use
  // retrieval.passage, but encode_single_async uses retrieval.query. Moving a call from
  // encode_single to its async form without naming the task therefore changes the task. The size
  // of the vectors is offered twice, as dimension and _dimension, from one getter.
  nb::class_<emb::EmbeddingService>(m, "EmbeddingService",
      "Dense embeddings from an OpenAI-compatible embeddings API.")
      .def(nb::init<>())
      .def("encode", &emb::EmbeddingService::encode, nb::arg("texts").none(),
           nb::arg("task").none() = "retrieval.passage")
      .def("encode_single", &emb::EmbeddingService::encode_single, nb::arg("text").none(),
           nb::arg("task").none() = "retrieval.passage")
      .def("encode_async",
           [](nb::pointer_and_handle<emb::EmbeddingService> self, nb::object texts, nb::object task) {
             return emb::EmbeddingService::encode_async(nb::borrow(self.h), texts, task);
           }, nb::arg("texts").none(), nb::arg("task").none() = "retrieval.passage")
      .def("encode_single_async",
           [](nb::pointer_and_handle<emb::EmbeddingService> self, nb::object text, nb::object task) {
             // The borrowed reference goes into the coroutine, so a service that only the pending
             // call still uses can stay alive until it finishes.
             return emb::EmbeddingService::encode_single_async(nb::borrow(self.h), text, task);
           }, nb::arg("text").none(), nb::arg("task").none() = "retrieval.query")
      .def("_resolve_task_type", &emb::EmbeddingService::resolve_task_type, nb::arg("task").none())
      .def_prop_ro("dimension", &emb::EmbeddingService::dimension)
      .def_prop_ro("_model", &emb::EmbeddingService::model)
      .def_prop_ro("_batch_size", &emb::EmbeddingService::batch_size)
      .def_prop_ro("_dimension", &emb::EmbeddingService::dimension)
      .def_prop_ro("_timeout", &emb::EmbeddingService::timeout)
      .def_prop_ro("_max_retries", &emb::EmbeddingService::max_retries);

  // Follows the interface of EmbeddingService, including the differing task defaults, but has no
  // _resolve_task_type and none of the time-out and retry attributes.
  nb::class_<emb::LocalEmbeddingService>(m, "LocalEmbeddingService",
      "Dense embeddings from the local model of the native core.")
      .def(nb::init<>())
      .def("encode", [](const emb::LocalEmbeddingService& s, nb::handle texts, nb::handle) {
             // The task is accepted and dropped. It stays in the signature so that a caller can
             // pass it without knowing which service it holds.
             return s.encode(texts);
           }, nb::arg("texts").none(), nb::arg("task").none() = "retrieval.passage")
      .def("encode_single", [](const emb::LocalEmbeddingService& s, nb::handle text, nb::handle) {
             return s.encode_single(text);
           }, nb::arg("text").none(), nb::arg("task").none() = "retrieval.passage")
      .def("encode_async",
           [](nb::pointer_and_handle<emb::LocalEmbeddingService> self, nb::object texts,
              nb::object task) {
             return emb::LocalEmbeddingService::encode_async(nb::borrow(self.h), texts, task);
           }, nb::arg("texts").none(), nb::arg("task").none() = "retrieval.passage")
      .def("encode_single_async",
           [](nb::pointer_and_handle<emb::LocalEmbeddingService> self, nb::object text,
              nb::object task) {
             // Unlike the blocking form, this passes the task on to the C++ function.
             return emb::LocalEmbeddingService::encode_single_async(nb::borrow(self.h), text, task);
           }, nb::arg("text").none(), nb::arg("task").none() = "retrieval.query")
      .def_prop_ro("dimension", &emb::LocalEmbeddingService::dimension)
      .def_prop_ro("_model_name", &emb::LocalEmbeddingService::model_name)
      .def_prop_ro("_batch_size", &emb::LocalEmbeddingService::batch_size)
      .def_prop_ro("_dimension", &emb::LocalEmbeddingService::dimension);

  m.def("_post_json_async",
        [](std::string url, std::string body, std::string api_key, double timeout,
           int max_retries, std::string api) {
          // The struct is filled by position, and its order is not that of the Python arguments:
          // the key comes second and the body third. Both are strings, so swapping them would
          // still compile.
          emb::ApiPost post{std::move(url), std::move(api_key), std::move(body), timeout,
                            max_retries, std::move(api)};
          // The request is moved into the call, so post holds nothing usable afterwards.
          return emb::post_json_async(std::move(post));
        },
        nb::arg("url"), nb::arg("body"), nb::arg("api_key") = "", nb::arg("timeout") = 60.0,
        nb::arg("max_retries") = 0, nb::arg("api") = "API",
        "Coroutine: POSTs JSON text to an OpenAI-compatible endpoint with the embedding "
        "service's time-out and retry rule; returns the body of the 2xx reply.");

  // At this point both classes and _post_json_async are registered, so this step can find them in
  // the module. get_embedding_service is not yet there.
  emb::finish_embeddings_module(m);
  m.def("get_embedding_service", &emb::get_embedding_service,
        "The process-wide dense embedding service, chosen by settings.embedding_provider.");
}
