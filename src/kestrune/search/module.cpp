// Module set-up of kestrune.search.hybrid and the helpers its parts share.
#include "kestrune/core/aio/exceptions.hpp"
#include "kestrune/core/tracing/span.hpp"
#include "kestrune/search/hybrid_search.hpp"
#include "kestrune/search/rules.hpp"
#include "kestrune/search/support.hpp"
#include "kestrune/sparse/sparse_service.hpp"

namespace kestrune::search {
namespace {

// Null until setup_hybrid_module has run, so module() and both forms of bound() depend on that
// call coming first.
PyObject* g_module = nullptr;  // kept for the life of the process
Names g_names;
OwnGetters g_own_getters;  // likewise

void intern_names() {
#define KESTRUNE_SEARCH_NAME_INIT(member, text)                 \
  g_names.member = PyUnicode_InternFromString(text);            \
  if (!g_names.member.ptr()) throw nb::python_error();
  KESTRUNE_SEARCH_NAMES(KESTRUNE_SEARCH_NAME_INIT)
#undef KESTRUNE_SEARCH_NAME_INIT
}

// Names bound from each neighbour, as `from module import name` would.
struct Imports {
  const char* module;
  // A shorter list leaves its remaining slots null, and the import loop skips those.
  const char* names[5];
};
constexpr Imports kImports[] = {
    {"kestrune.embeddings", {"get_embedding_service"}},
    {"kestrune.sparse", {"get_sparse_service"}},
    {"kestrune.storage.qdrant", {"get_qdrant"}},
    {"kestrune.storage.qdrant.models", {"SparseVector"}},
    {"kestrune.storage.redis", {"get_redis"}},
};

}  // namespace

// The order matters: the names are interned before g_names.get_redis and its siblings serve as
// keys, and the neighbours' getters are set on the module before they are read back for
// g_own_getters.
void setup_hybrid_module(nb::module_& m) {
  g_module = m.ptr();
  Py_INCREF(g_module);
  intern_names();
  m.attr("settings") = nb::module_::import_("kestrune.config").attr("settings");
  for (const Imports& from : kImports) {
    nb::module_ source = nb::module_::import_(from.module);
    for (const char* name : from.names)
      if (name) m.attr(name) = source.attr(name);
  }
  tracing::import_tracing(m, {"start_span", "set_span_attributes", "serialize_for_span", "record_span_error",
                              "attach_retrieval_documents"});
  // Kept for the process: released from their nb::object owners.
  auto kept = [](nb::object value) { return value.release(); };
  // The getters as first imported. The pipeline compares the getter bound at call time with these
  // by identity: while they match it calls the C++ function directly, and once an attribute is
  // replaced it calls the replacement.
  g_own_getters = {kept(m.attr(g_names.get_redis)), kept(m.attr(g_names.get_embedding_service)),
                   kept(m.attr(g_names.get_sparse_service))};
  m.attr("logger") = nb::module_::import_("logging").attr("getLogger")("kestrune.search.hybrid");
}

nb::handle module() { return g_module; }

const Names& names() { return g_names; }

const OwnGetters& own_getters() { return g_own_getters; }

// Looked up anew on each call, so an attribute rebound on the module takes effect at the next use.
nb::object bound(const char* name) { return module().attr(name); }

nb::object bound(nb::handle name) {
  // A module's attribute is the entry of its dict (no type attribute has
  // these names); a missing one raises as getattr does.
  PyObject* value = PyDict_GetItemWithError(PyModule_GetDict(module().ptr()), name.ptr());
  // The dict only lends its reference; taking one here keeps the value alive if the attribute is
  // rebound while the caller still uses it.
  if (value) return nb::borrow(value);
  if (PyErr_Occurred()) throw nb::python_error();
  return module().attr(name);
}

py::Logger& logger() {
  static py::Logger log("kestrune.search.hybrid");
  return log;
}

// The result is a new dict, so the caller's filters stay as they were. The profile entry is
// written last and therefore replaces a caller's entry of the same name; with None or empty
// filters it is the only entry.
nb::dict profiled_filters(nb::handle filters, nb::handle sparse_service) {
  nb::dict copy;
  if (!filters.is_none() && truthy(filters)) {
    // dict(filters); an exact dict is copied directly, as dict() would.
    PyObject* made = PyDict_CheckExact(filters.ptr())
                         ? PyDict_Copy(filters.ptr())
                         : PyObject_CallOneArg(reinterpret_cast<PyObject*>(&PyDict_Type), filters.ptr());
    if (!made) throw nb::python_error();
    copy = nb::steal<nb::dict>(made);
  }
  // The sparse module's own service reads the setting itself, here directly.
  static PyObject* own_type = nb::type<sparse::SparseEmbeddingService>().ptr();
  // The type must match exactly: an instance of a subclass takes the attribute path, so an
  // override of the property there still counts.
  copy[names().sparse_profile] = own_type && Py_TYPE(sparse_service.ptr()) == reinterpret_cast<PyTypeObject*>(own_type)
                                     ? nb::inst_ptr<sparse::SparseEmbeddingService>(sparse_service)->profile_version()
                                     : nb::object(sparse_service.attr(names().profile_version));
  return copy;
}

nb::object sparse_vector(nb::handle sparse_result) {
  nb::object indices = sparse_result.attr("indices");
  nb::object values = sparse_result.attr("values");
  return bound("SparseVector")(nb::arg("indices") = indices, nb::arg("values") = values);
}

// Gives nullopt for None, meaning no upper limit; a value without __index__, such as 2.5, raises
// TypeError.
std::optional<std::int64_t> slice_stop(nb::handle stop) {
  if (stop.is_none()) return std::nullopt;
  nb::object index = nb::steal(PyNumber_Index(stop.ptr()));
  if (!index.is_valid()) throw nb::python_error();
  // With no exception type passed, an oversized integer is clamped instead of raising: 10**30
  // becomes PY_SSIZE_T_MAX.
  Py_ssize_t v = PyNumber_AsSsize_t(index.ptr(), nullptr);  // clamps as slicing does
  // -1 is also a legitimate stop, so only a pending Python error tells a failure from it.
  if (v == -1 && PyErr_Occurred()) throw nb::python_error();
  return v;
}

// Works as items[:stop]. An exact list gives a new list even when nothing is cut off; any other
// type goes through its own item access, which decides what comes back.
nb::object leading(nb::handle items, nb::handle stop) {
  if (PyList_CheckExact(items.ptr())) {
    auto keep = slice_keep(static_cast<std::size_t>(PyList_GET_SIZE(items.ptr())), slice_stop(stop));
    PyObject* kept = PyList_GetSlice(items.ptr(), 0, static_cast<Py_ssize_t>(keep));
    if (!kept) throw nb::python_error();
    return nb::steal(kept);
  }
  nb::object cut = nb::steal(PySlice_New(nullptr, stop.ptr(), nullptr));
  if (!cut.is_valid()) throw nb::python_error();
  PyObject* r = PyObject_GetItem(items.ptr(), cut.ptr());
  if (!r) throw nb::python_error();
  return nb::steal(r);
}

// Rethrowing is the way to learn what the pointer holds. A python_error is handed back as it is;
// anything else is first set as the current Python error, which the default-constructed
// python_error then takes over.
nb::python_error as_python_error(std::exception_ptr error) {
  try {
    std::rethrow_exception(error);
  } catch (nb::python_error& e) {
    return e;
  } catch (...) {
    aio::detail::set_error(std::current_exception());
    return nb::python_error();
  }
}

}  // namespace kestrune::search
