/*
 * Turns texts into vectors by calling a native Python module and decoding its JSON text replies.
 * The constructor reads the settings and embeds a probe text; the synchronous methods then make at
 * most one native call each and share one reply parser. The async batch method hands the batch
 * encode to an executor thread, and the async single-text method goes through it. The lookup
 * function at the end builds the configured service on first use.
 */
#include "kestrune/embeddings/local_service.hpp"

#include <nanobind/stl/string.h>

#include "kestrune/core/py/gil.hpp"
#include "kestrune/core/py/json.hpp"
#include "kestrune/core/py/json_write.hpp"
#include "kestrune/core/py/log.hpp"
#include "kestrune/core/py/settings.hpp"
#include "kestrune/embeddings/dense_service.hpp"

namespace kestrune::embeddings {

namespace py = kestrune::py;

namespace {

py::Logger& logger() {
  static py::Logger log("kestrune.embeddings");
  return log;
}

nb::object native_core() { return nb::module_::import_("kestrune_core_py"); }

// Parses a native reply (JSON text) into Python values. The parse itself runs
// without the GIL: batch replies are large and encode runs on worker threads.
nb::object parse_reply(nb::handle reply) {
  Py_ssize_t size;
  const char* data = PyUnicode_AsUTF8AndSize(reply.ptr(), &size);
  if (!data) throw nb::python_error();
  py::Json doc;
  {
    // The bytes belong to the reply str, which the caller keeps alive, so they stay readable
    // without the GIL. The scope ends before from_json, which creates Python objects and needs the
    // GIL back.
    py::ReleaseGil nogil;
    doc = py::parse(std::string_view(data, static_cast<size_t>(size)));  // raises ValueError
  }
  return py::from_json(doc);
}

}  // namespace

LocalEmbeddingService::LocalEmbeddingService() {
  nb::module_::import_("kestrune.featuregate").attr("require_capability")("local_dense", "local embedding");
  nb::object core = native_core();
  model_name_ = py::setting("local_embedding_model");
  batch_size_ = py::setting("embedding_batch_size");
  logger().info("Loading local embedding model '%s' (first run downloads ~640MB)...", model_name_);
  nb::object probe = parse_reply(core.attr("local_embed_single")("test", model_name_));
  dimension_ = static_cast<Py_ssize_t>(nb::len(probe));
  logger().info("Local embedding model loaded: model=%s, dimension=%d", model_name_, dimension_);
}

nb::object LocalEmbeddingService::encode(nb::handle texts) const {
  // None, an empty list or any other falsy value gives an empty list without a native call; an
  // error from the truth test itself is raised.
  int truthy = texts.is_none() ? 0 : PyObject_IsTrue(texts.ptr());
  if (truthy < 0) throw nb::python_error();
  if (!truthy) return nb::list();
  nb::object core = native_core();
  nb::dict request;
  request["texts"] = texts;
  request["model"] = model_name_;
  request["batch_size"] = batch_size_;
  std::string text = py::dumps(request);
  return parse_reply(core.attr("local_embed_batch")(text))["vectors"];
}

nb::object LocalEmbeddingService::encode_single(nb::handle text) const {
  nb::object core = native_core();
  return parse_reply(core.attr("local_embed_single")(text, model_name_));
}

aio::Task<nb::object> LocalEmbeddingService::encode_async(nb::object self, nb::object texts,
                                                          nb::object task) {
  nb::object loop = nb::module_::import_("asyncio").attr("get_running_loop")();
  // Looked up on the Python object, so a subclass's encode is the one that runs; it must accept
  // task as a second positional argument.
  nb::object pending = loop.attr("run_in_executor")(nb::none(), self.attr("encode"), texts, task);
  co_return co_await aio::awaitable(pending);
}

aio::Task<nb::object> LocalEmbeddingService::encode_single_async(nb::object self, nb::object text,
                                                                 nb::object task) {
  // An empty text still reaches the native core: the list [""] has one item and so is truthy in
  // encode.
  nb::list one;
  one.append(text);
  nb::object vectors = co_await encode_async(self, one, task);
  co_return vectors[0];
}

nb::object get_embedding_service() {
  static nb::handle name = PyUnicode_InternFromString("_embedding_service");  // kept for the process
  nb::handle m = embeddings_module();
  // The module's attribute is the entry of its dict.
  PyObject* found = PyDict_GetItemWithError(PyModule_GetDict(m.ptr()), name.ptr());
  if (!found && PyErr_Occurred()) throw nb::python_error();
  nb::object current = found ? nb::borrow(found) : nb::object(m.attr(name));  // raises as getattr does
  if (!current.is_none()) return current;
  nb::object provider = py::setting("embedding_provider");
  const char* cls = provider.equal(nb::str("local")) ? "LocalEmbeddingService" : "EmbeddingService";
  // If construction raises, the attribute stays None and the next call tries again.
  nb::object service = m.attr(cls)();
  m.attr("_embedding_service") = service;
  return service;
}

}  // namespace kestrune::embeddings
