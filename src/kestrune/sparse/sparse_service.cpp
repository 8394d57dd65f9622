/*
 * Embeds text as sparse vectors: the text goes to the native core with a JSON profile, and the
 * JSON it returns is parsed into SparseResult records. The core and the current service are held
 * as attributes of the Python module, so setup_sparse_module has to run before a service can embed
 * anything. get_sparse_service fills the service attribute on demand and reset_sparse_service
 * empties it.
 */
#include "kestrune/sparse/sparse_service.hpp"

#include <nanobind/stl/string.h>

#include "kestrune/core/py/json_write.hpp"
#include "kestrune/core/py/log.hpp"
#include "kestrune/core/py/settings.hpp"

namespace kestrune::sparse {

namespace py = kestrune::py;

namespace {

constexpr int kMinTokenLen = 2;

py::Logger& logger() {
  static py::Logger log("kestrune.sparse");
  return log;
}

nb::handle sparse_module() {
  // The reference is released and never dropped, so no static destructor touches a Python object
  // after the interpreter has shut down.
  static PyObject* module = nb::module_::import_("kestrune.sparse").release().ptr();
  return module;
}

nb::object native_core() { return sparse_module().attr("kestrune_core_py"); }

// json.loads of a native reply.
nb::object parse_reply(nb::handle text) {
  static PyObject* loads = nb::object(nb::module_::import_("json").attr("loads")).release().ptr();
  return nb::borrow(loads)(text);
}

}  // namespace

void setup_sparse_module(nb::module_& m) {
  m.attr("kestrune_core_py") = nb::module_::import_("kestrune_core_py");
  m.attr("settings") = nb::module_::import_("kestrune.config").attr("settings");
  m.attr("logger") = nb::module_::import_("logging").attr("getLogger")("kestrune.sparse");
}

void finish_sparse_module(nb::module_& m) { m.attr("_sparse_service") = nb::none(); }

SparseEmbeddingService::SparseEmbeddingService() {
  nb::dict profile;
  profile["version"] = py::setting("sparse_profile_version");
  profile["max_text_chars"] = py::setting("sparse_max_text_chars");
  profile["code_pretokenize"] = py::setting("code_pretokenize");
  profile["min_token_len"] = kMinTokenLen;
  // Serialised once, so a later settings change reaches the embed calls only through a new
  // service, for instance after reset_sparse_service.
  profile_json_ = py::dumps(profile);
  logger().info("Sparse embedding: using Vantor backend (profile=%s)",
                py::setting("sparse_profile_version"));
}

nb::object SparseEmbeddingService::profile_version() const {
  static nb::handle name = PyUnicode_InternFromString("sparse_profile_version");  // kept for the process
  return py::settings().attr(name);
}

SparseResult SparseEmbeddingService::embed_single(nb::handle text) const {
  nb::object reply = native_core().attr("sparse_embed_single")(text, profile_json_);
  return SparseResult::from_reply(parse_reply(reply));
}

nb::list SparseEmbeddingService::embed_batch(nb::handle texts) const {
  nb::list results;
  // The truth test gives 0 for an empty batch, 1 otherwise, and -1 when it raised; the throw below
  // then carries the pending Python error on.
  int truthy = texts.is_none() ? 0 : PyObject_IsTrue(texts.ptr());
  if (truthy < 0) throw nb::python_error();
  if (!truthy) return results;
  std::string array = py::dumps(texts);
  nb::object reply = native_core().attr("sparse_embed_batch")(array, profile_json_);
  nb::object embeddings = parse_reply(reply)["embeddings"];
  for (nb::handle item : embeddings) results.append(nb::cast(SparseResult::from_reply(item)));
  return results;
}

nb::list SparseEmbeddingService::embed_batch_list(nb::handle texts, nb::handle) const {
  return embed_batch(texts);
}

nb::object get_sparse_service() {
  static nb::handle name = PyUnicode_InternFromString("_sparse_service");  // kept for the process
  nb::handle m = sparse_module();
  // The module's attribute is the entry of its dict.
  PyObject* found = PyDict_GetItemWithError(PyModule_GetDict(m.ptr()), name.ptr());
  // A null result means either a missing key or a failed lookup, and only the pending error tells
  // them apart. The found reference is borrowed, hence the nb::borrow below.
  if (!found && PyErr_Occurred()) throw nb::python_error();
  nb::object current = found ? nb::borrow(found) : nb::object(m.attr(name));  // raises as getattr does
  if (!current.is_none()) return current;
  nb::object service = m.attr("SparseEmbeddingService")();
  // Stored only once construction has succeeded: if the constructor raises, the attribute stays
  // None and the next call tries again.
  m.attr("_sparse_service") = service;
  return service;
}

void reset_sparse_service() { sparse_module().attr("_sparse_service") = nb::none(); }

}  // namespace kestrune::sparse
