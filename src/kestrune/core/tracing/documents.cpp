#include "kestrune/core/tracing/documents.hpp"

#include "kestrune/core/py/json_write.hpp"

#include <array>
#include <string>
#include <utility>
#include <vector>

namespace kestrune::tracing {
namespace {

// serialize_for_span's text, json.dumps(value, default=str,
// ensure_ascii=False), for plain values: anything else (other types and
// subclasses, ints beyond 64 bits, lone surrogates, nesting past the
// writer's limit) is refused.
struct NotPlain {};
[[noreturn]] void not_plain(py::JsonWriter&, PyObject*) { throw NotPlain{}; }

constexpr py::JsonWriteOptions kSpanText{
    .form = py::JsonWriteOptions::Form::kPythonUtf8,
    .big_ints = py::JsonWriteOptions::BigInts::kOverflow,
    .subclasses = py::JsonWriteOptions::Subclasses::kToOther,
    .str_keys_only = true,
    .other = not_plain,
};

nb::object text_object(const std::string& text) {
  PyObject* made = PyUnicode_DecodeUTF8(text.data(), static_cast<Py_ssize_t>(text.size()), "strict");
  if (!made) throw nb::python_error();
  return nb::steal(made);
}

// The document's own fields, in the order their attributes are added.
enum Field { kId, kScore, kText, kFieldCount };

nb::handle field_name(Field f) {
  static const std::array<nb::handle, kFieldCount> names = [] {  // kept for the process
    std::array<nb::handle, kFieldCount> made;
    const char* texts[kFieldCount] = {"id", "score", "text"};
    for (int i = 0; i < kFieldCount; ++i)
      if (!(made[i] = PyUnicode_InternFromString(texts[i])).ptr()) throw nb::python_error();
    return made;
  }();
  return names[f];
}

// The four attribute keys of document i: id, score, content, metadata. Those
// of the first kMaxKeptKeys documents are made once and kept for the process.
using DocumentKeys = std::array<nb::object, 4>;
constexpr std::size_t kMaxKeptKeys = 1000;

DocumentKeys make_keys(std::size_t i) {
  static constexpr const char* kAttributes[] = {"id", "score", "content", "metadata"};
  DocumentKeys keys;
  for (std::size_t f = 0; f < keys.size(); ++f)
    keys[f] = text_object("retrieval.documents." + std::to_string(i) + ".document." + kAttributes[f]);
  return keys;
}

DocumentKeys document_keys(std::size_t i) {
  static auto& kept = *new std::vector<DocumentKeys>();  // never freed: nothing left to run at exit
  if (i >= kMaxKeptKeys) return make_keys(i);
  while (kept.size() <= i) kept.push_back(make_keys(kept.size()));
  return kept[i];
}

// str(id) for the id types whose str() runs no Python code and cannot fail
// (an int beyond 64 bits may exceed the digit limit of str()); an invalid
// object otherwise.
nb::object id_text(PyObject* id) {
  if (PyUnicode_CheckExact(id)) return nb::borrow(id);
  if (PyLong_CheckExact(id)) {
    int overflow = 0;
    PyLong_AsLongLongAndOverflow(id, &overflow);
    if (overflow) return {};
  } else if (!PyFloat_CheckExact(id) && !PyBool_Check(id) && id != Py_None) {
    return {};
  }
  PyObject* text = PyObject_Str(id);
  if (!text) throw nb::python_error();
  return nb::steal(text);
}

// The metadata text of `doc` (its entries but the own fields) into `out`;
// false when an entry has no plain form. `out` stays empty when there are
// no such entries.
bool write_metadata(std::string& out, PyObject* doc) {
  out.clear();
  try {
    py::JsonWriter writer(out, kSpanText);
    Py_ssize_t pos = 0;
    PyObject *key, *value;
    while (PyDict_Next(doc, &pos, &key, &value)) {
      if (!PyUnicode_CheckExact(key)) return false;
      bool own = false;
      for (int f = 0; f < kFieldCount && !own; ++f) {
        int same = PyUnicode_Compare(key, field_name(Field(f)).ptr());
        own = same == 0;
      }
      if (own) continue;
      if (out.empty()) writer.open_object(doc);
      writer.member(key, value);
    }
    if (!out.empty()) writer.close_object();
    return true;
  } catch (const NotPlain&) {
  } catch (const nb::python_error&) {
  } catch (const nb::builtin_exception&) {
  }
  return false;
}

}  // namespace

bool add_retrieval_documents(nb::handle attributes, nb::handle documents) {
  if (!PyList_CheckExact(documents.ptr())) return false;
  // Everything is made first and added only when every document passed, so
  // a refusal leaves the attributes as they were. Nothing below runs Python
  // code, so the list and its dicts cannot change under the loop.
  const Py_ssize_t count = PyList_GET_SIZE(documents.ptr());
  std::vector<std::pair<nb::object, nb::object>> pending;
  pending.reserve(static_cast<std::size_t>(count) * 4);
  std::string text;
  for (Py_ssize_t i = 0; i < count; ++i) {
    PyObject* doc = PyList_GET_ITEM(documents.ptr(), i);
    if (!PyDict_CheckExact(doc) || !write_metadata(text, doc)) return false;
    DocumentKeys keys = document_keys(static_cast<std::size_t>(i));
    for (int f = 0; f < kFieldCount; ++f) {
      PyObject* value = PyDict_GetItemWithError(doc, field_name(Field(f)).ptr());
      if (!value) {
        if (PyErr_Occurred()) throw nb::python_error();
        continue;
      }
      nb::object shown = f == kId ? id_text(value) : nb::borrow(value);
      if (!shown.is_valid()) return false;
      pending.emplace_back(keys[f], std::move(shown));
    }
    if (!text.empty()) pending.emplace_back(keys[3], text_object(text));
  }
  for (auto& [key, value] : pending)
    if (PyDict_SetItem(attributes.ptr(), key.ptr(), value.ptr()) < 0) throw nb::python_error();
  return true;
}

}  // namespace kestrune::tracing
