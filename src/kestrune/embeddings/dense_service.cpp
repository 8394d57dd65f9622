/*
 * Turns texts into vectors through an embeddings API, in a blocking and a coroutine form that take
 * the same steps. Each opens an EncodeRun, which is null for empty input, then prepares it,
 * requests and adds its batches in order, sets the span output and closes it. Whatever is thrown
 * between prepare() and set_output() goes to the run's fail(), which raises it again. The
 * constructor builds the one client that all runs of a service share. The task map is read from
 * the module at call time, so setup_embeddings_module has to run before any encode.
 */
#include "kestrune/embeddings/dense_service.hpp"

#include <nanobind/stl/string.h>

#include "kestrune/core/py/errors.hpp"
#include "kestrune/core/py/settings.hpp"
#include "kestrune/embeddings/encode_run.hpp"
#include "kestrune/embeddings/errors.hpp"

namespace kestrune::embeddings {

namespace py = kestrune::py;

namespace {

constexpr const char* kDefaultApiBase = "https://api.openai.com/v1";

// The setting when it holds a non-empty value, else the environment
// variable, else `fallback`.
std::string configured(const char* setting, const char* env, const char* fallback) {
  nb::object value = py::setting_or(setting, nb::none());
  // A falsy value counts as unset: with the setting at "" and the variable at "abc", the result is
  // "abc". The same test below makes an empty variable yield the fallback.
  if (value.is_none() || !nb::bool_(value)) {
    value = nb::module_::import_("os").attr("environ").attr("get")(env);
  }
  if (value.is_none() || !nb::bool_(value)) return fallback;
  return nb::cast<std::string>(nb::str(value));
}

}  // namespace

nb::handle embeddings_module() {
  // The reference is released and never dropped, so no decref runs at process exit, when the
  // interpreter may already be gone.
  static PyObject* module = [] {
    return nb::module_::import_("kestrune.embeddings").release().ptr();  // lives in sys.modules
  }();
  return module;
}

void setup_embeddings_module(nb::module_& m) {
  register_error_types(m);
  m.attr("settings") = nb::module_::import_("kestrune.config").attr("settings");
  tracing::import_tracing(m, {"record_span_error", "serialize_for_span", "set_span_attributes", "start_span"});
  m.attr("logger") = nb::module_::import_("logging").attr("getLogger")("kestrune.embeddings");
  nb::dict task_types;
  task_types["retrieval.passage"] = "RETRIEVAL_DOCUMENT";
  task_types["retrieval.query"] = "RETRIEVAL_QUERY";
  task_types["retrieval.document"] = "RETRIEVAL_DOCUMENT";
  task_types["code_retrieval.query"] = "CODE_RETRIEVAL_QUERY";
  m.attr("_TASK_TYPE_MAP") = task_types;
}

void finish_embeddings_module(nb::module_& m) { m.attr("_embedding_service") = nb::none(); }

EmbeddingService::EmbeddingService() {
  // The values stay unconverted here; EncodeRun::prepare converts them inside the span, so a bad
  // batch size raises on encode and not on construction.
  model_ = py::setting("embedding_model");
  batch_size_ = py::setting("embedding_batch_size");
  dimension_ = py::setting("embedding_dimension");
  timeout_ = py::setting("embedding_timeout");
  max_retries_ = py::setting("embedding_max_retries");
  Endpoint endpoint;
  endpoint.base_url = configured("embedding_api_base", "OPENAI_API_BASE", kDefaultApiBase);
  endpoint.api_key = configured("embedding_api_key", "OPENAI_API_KEY", "");
  client_ = std::make_shared<EmbeddingApiClient>(std::move(endpoint));
}

nb::object EmbeddingService::resolve_task_type(nb::handle task) const {
  nb::object upper = task.attr("upper")();
  nb::object map = embeddings_module().attr("_TASK_TYPE_MAP");
  // With the map as set up, "retrieval.query" gives "RETRIEVAL_QUERY"; an unmapped
  // "classification" gives "CLASSIFICATION".
  return map.attr("get")(task, upper);
}

nb::list EmbeddingService::encode(nb::handle texts, nb::handle task) {
  std::unique_ptr<EncodeRun> run = EncodeRun::open(*this, texts, task, "embeddings.encode");
  if (!run) return nb::list();
  try {
    run->prepare();
    for (long long k = 0; k < run->batches(); ++k) {
      EmbeddingReply reply = call_blocking(*run->client(), run->batch(k));
      run->add(reply, k);
    }
    run->set_output();
  } catch (...) {
    // fail() never returns, so close() below is reached only after every batch was added.
    run->fail();
  }
  return run->close();
}

nb::object EmbeddingService::encode_single(nb::handle text, nb::handle task) {
  nb::list one;
  one.append(text);
  // Held as nb::object so that [0] is a checked Python lookup: a reply without vectors raises
  // IndexError.
  nb::object vectors = encode(one, task);
  return vectors[0];
}

aio::Task<nb::object> EmbeddingService::encode_async(nb::object self, nb::object texts,
                                                     nb::object task) {
  const EmbeddingService& service = nb::cast<const EmbeddingService&>(self);
  std::unique_ptr<EncodeRun> run = EncodeRun::open(service, texts, task, "embeddings.encode_async");
  if (!run) co_return nb::list();
  try {
    run->prepare();
    for (long long k = 0; k < run->batches(); ++k) {
      // One request in flight per call: the next batch goes out after this reply.
      EmbeddingReply reply = co_await call_async(run->client(), run->batch(k));
      run->add(reply, k);
    }
    run->set_output();
  } catch (...) {
    run->fail();
  }
  co_return run->close();
}

aio::Task<nb::object> EmbeddingService::encode_single_async(nb::object self, nb::object text,
                                                            nb::object task) {
  nb::list one;
  one.append(text);
  nb::object vectors = co_await encode_async(self, one, task);
  co_return vectors[0];
}

}  // namespace kestrune::embeddings
