// HybridSearch: the `reranker` gate and _rerank.
//
// The native core scores all candidates in one call on the loop's default
// executor; its reply only orders and scores, and the hits are copies of the
// candidates, so the store's lists are never modified.
#include <nanobind/stl/string.h>

#include "kestrune/core/py/json.hpp"
#include "kestrune/search/hybrid_search.hpp"
#include "kestrune/search/rerank_reply.hpp"
#include "kestrune/search/rules.hpp"
#include "kestrune/search/support.hpp"

#include <string>

#include "kestrune/core/aio/helpers.hpp"
#include "kestrune/core/json/text.hpp"

namespace kestrune::search {

namespace {

using Problem = RerankReply::Problem;

// The candidate's "text" entry, or "" when it has none.
nb::object document_of(nb::handle candidate) {
  if (PyDict_Check(candidate.ptr())) {
    PyObject* text = PyDict_GetItemWithError(candidate.ptr(), nb::str("text").ptr());
    if (text) return nb::borrow(text);
    if (PyErr_Occurred()) throw nb::python_error();
    return nb::str("");
  }
  return candidate.attr("get")("text", "");
}

// The native reply as UTF-8 text, as json.loads would accept it.
std::string reply_text(nb::handle reply) {
  if (PyUnicode_Check(reply.ptr())) return nb::cast<std::string>(reply);
  char* data = nullptr;
  Py_ssize_t size = 0;
  if (PyBytes_Check(reply.ptr())) {
    if (PyBytes_AsStringAndSize(reply.ptr(), &data, &size) != 0) throw nb::python_error();
    return std::string(data, static_cast<std::size_t>(size));
  }
  if (PyByteArray_Check(reply.ptr()))
    return std::string(PyByteArray_AS_STRING(reply.ptr()), static_cast<std::size_t>(PyByteArray_GET_SIZE(reply.ptr())));
  throw nb::type_error(("the JSON object must be str, bytes or bytearray, not " +
                        std::string(Py_TYPE(reply.ptr())->tp_name)).c_str());
}

[[noreturn]] void raise_problem(const RerankReply& reply, std::size_t candidates) {
  const std::string at = " in rerank reply item " + std::to_string(reply.item);
  switch (reply.problem) {
    case Problem::kNotJson:
      throw nb::value_error(("invalid JSON in rerank reply: " + reply.detail).c_str());
    case Problem::kNotObject:
      throw nb::type_error("rerank reply must be a JSON object");
    case Problem::kNoScores:
      throw nb::key_error("scores");
    case Problem::kScoresNotList:
      throw nb::type_error("rerank reply 'scores' must be a list");
    case Problem::kItemNotObject:
      throw nb::type_error(("expected an object" + at).c_str());
    case Problem::kNoIndex:
      throw nb::key_error("index");
    case Problem::kNoScore:
      throw nb::key_error("score");
    case Problem::kBadIndex:
    case Problem::kNone:
      break;
  }
  throw nb::index_error(("rerank index " + json::dump(reply.bad_index) + at + " is not a position among " +
                         std::to_string(candidates) + " candidates").c_str());
}

// A copy of the candidate with "rerank_score" set.
nb::dict reranked_copy(nb::handle candidate, const Json& score) {
  PyObject* copy = PyDict_CheckExact(candidate.ptr())
                       ? PyDict_Copy(candidate.ptr())
                       : PyObject_CallOneArg(reinterpret_cast<PyObject*>(&PyDict_Type), candidate.ptr());
  if (!copy) throw nb::python_error();
  nb::dict hit = nb::steal<nb::dict>(copy);
  hit["rerank_score"] = py::from_json(score);
  return hit;
}

}  // namespace

// What the worker hands back (hidden, like every type the bridge's frames hold).
struct KESTRUNE_LOCAL RerankOutcome {
  RerankReply reply;
};

// Runs on a worker thread of the default executor: reads the model setting
// (from the settings the module binds now), sends the request and reads the
// reply. Holds the GIL except inside the
// native call (which releases it) and while the reply is read.
struct KESTRUNE_LOCAL RerankCall {
  nb::object core;
  Json query;
  Json documents;
  std::size_t candidates;

  RerankOutcome operator()() {
    std::string reply;
    {
      nb::gil_scoped_acquire gil;
      Json model = py::to_json(bound(names().settings).attr(names().rerank_model));
      std::string request = rerank_request_text(query, std::move(documents), model);
      reply = reply_text(core.attr("rerank_scores")(request));
    }
    return {read_rerank_reply(reply, candidates)};
  }
};

nb::object HybridSearch::reranker() {
  if (!reranker_.is_none()) return reranker_;
  nb::module_::import_("kestrune.featuregate").attr("require_capability")("local_rerank", "reranking");
  logger().info("Reranker loaded via Vantor fastembed: %s", bound(names().settings).attr(names().rerank_model));
  reranker_ = nb::str("vantor");
  return reranker_;
}

aio::Task<nb::object> HybridSearch::rerank(nb::object self, nb::object query, nb::object candidates,
                                           nb::object top_k) {
  if (!truthy(candidates)) co_return nb::list();
  nb::object gate = self.attr("reranker");  // the capability gate; raises when missing
  RerankCall call{nb::module_::import_("kestrune_core_py"), py::to_json(query), Json::array(), 0};
  nb::list pool;  // the candidates as a list, indexed by the reply
  for (nb::handle candidate : candidates) {
    call.documents.push_back(py::to_json(document_of(candidate)));
    pool.append(candidate);
  }
  call.candidates = pool.size();
  RerankReply reply = (co_await aio::run_in_executor(call)).reply;
  if (reply.problem != Problem::kNone) raise_problem(reply, call.candidates);

  nb::list ranked;
  std::size_t keep = slice_keep(reply.picks.size(), slice_stop(top_k));
  for (std::size_t i = 0; i < keep; ++i) {
    const RerankPick& pick = reply.picks[i];
    ranked.append(reranked_copy(pool[pick.index], pick.score));
  }
  co_return ranked;
}

}  // namespace kestrune::search
