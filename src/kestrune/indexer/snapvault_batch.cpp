// Snapvault's batch write: many baselines, one store call, one timestamp.
//
// Three steps, so that nothing is stored unless every item is good:
// 1. With the GIL, walk the items in order: unpack each into exactly
//    (path, content, language), take the content's UTF-8 bytes, test the
//    size limit (an item over it logs one debug line and is dropped), and
//    take the language's text. Any error here raises before the store is
//    asked for. Items of one path (compared by its text, as the store keys
//    it) coalesce: the last one wins, in the place of the first; a last item
//    over the limit leaves nothing of that path in the batch.
// 2. Without the GIL, hash, count and compress every kept content.
// 3. With the GIL, build the documents and hand them to the store in one
//    call; no document means no call, not even of get_arango.
#include <nanobind/stl/string.h>

#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "kestrune/indexer/snapvault.hpp"
#include "kestrune/indexer/snapvault_common.hpp"
#include "kestrune/storage/arango/pyvalue.hpp"

namespace kestrune::indexer {

namespace {

using namespace detail;

struct BatchItem {
  nb::object path;
  std::optional<Utf8Text> content;  // empty when the item is over the limit
  nb::object language;
  EncodedContent encoded;
};

// `rel_path, content, language = item`, with Python's errors.
void unpack3(nb::handle item, nb::object out[3]) {
  if (!PyTuple_Check(item.ptr()) && !PyList_Check(item.ptr())) {
    PyObject* it = PyObject_GetIter(item.ptr());
    if (!it) {
      if (!PyErr_ExceptionMatches(PyExc_TypeError)) throw nb::python_error();
      PyErr_Clear();
      throw nb::type_error((std::string("cannot unpack non-iterable ") +
                            Py_TYPE(item.ptr())->tp_name + " object")
                               .c_str());
    }
    Py_DECREF(it);
  }
  PyObject* seq = PySequence_Fast(item.ptr(), "cannot unpack a non-iterable item");
  if (!seq) throw nb::python_error();
  nb::object owned = nb::steal(seq);
  Py_ssize_t n = PySequence_Fast_GET_SIZE(seq);
  if (n < 3)
    throw nb::value_error(
        ("not enough values to unpack (expected 3, got " + std::to_string(n) + ")").c_str());
  if (n > 3) throw nb::value_error("too many values to unpack (expected 3)");
  for (Py_ssize_t i = 0; i < 3; ++i) out[i] = nb::borrow(PySequence_Fast_GET_ITEM(seq, i));
}

// Step 1: the items to write, each path once.
std::vector<BatchItem> collect(nb::handle items, uint64_t limit) {
  std::vector<BatchItem> kept;
  std::unordered_map<std::string, size_t> slot_of_path;
  nb::object iterator = nb::steal(PyObject_GetIter(items.ptr()));
  if (!iterator.is_valid()) throw nb::python_error();
  while (PyObject* raw = PyIter_Next(iterator.ptr())) {
    nb::object item = nb::steal(raw);
    nb::object parts[3];
    unpack3(item, parts);
    BatchItem next{parts[0], utf8_of(parts[1]), nb::object(), {}};
    size_t size = next.content->bytes.size();
    if (exceeds_limit(size, limit)) {
      log_skipped(next.path, size, limit);
      next.content.reset();
    } else {
      next.language = language_text(parts[2]);
    }
    auto [it, fresh] = slot_of_path.try_emplace(arango::text(next.path), kept.size());
    if (fresh) {
      kept.push_back(std::move(next));
    } else {
      kept[it->second] = std::move(next);
    }
  }
  if (PyErr_Occurred()) throw nb::python_error();
  return kept;
}

}  // namespace

nb::object upsert_baselines(nb::handle repo, nb::handle items) {
  uint64_t limit = size_limit();
  nb::str indexed_at = ascii_str(utc_timestamp_now());
  std::vector<BatchItem> batch = collect(items, limit);
  {
    nb::gil_scoped_release unlocked;
    PayloadEncoder encoder;
    for (BatchItem& item : batch)
      if (item.content) item.encoded = encode_content(item.content->bytes, encoder);
  }
  nb::list documents;
  for (const BatchItem& item : batch)
    if (item.content)
      documents.append(baseline_document(repo, item.path, item.encoded, item.language, indexed_at));
  if (nb::len(documents) == 0) return nb::int_(0);
  return graph_store().attr("upsert_file_baselines_batch")(documents);
}

}  // namespace kestrune::indexer
