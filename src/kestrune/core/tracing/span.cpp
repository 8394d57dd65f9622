#include "kestrune/core/tracing/span.hpp"

#include "kestrune/core/tracing/documents.hpp"

namespace kestrune::tracing {
namespace {

nb::handle interned(const char* text) {
  PyObject* made = PyUnicode_InternFromString(text);
  if (!made) throw nb::python_error();
  return made;
}

// The names a span's calls use, made once and kept for the process.
struct CallNames {
  nb::handle start_span = interned("start_span");
  nb::handle set_span_attributes = interned("set_span_attributes");
  nb::handle record_span_error = interned("record_span_error");
  nb::handle attach_retrieval_documents = interned("attach_retrieval_documents");
  nb::handle serialize_for_span = interned("serialize_for_span");
  nb::handle attributes = interned("attributes");
  nb::handle enter = interned("__enter__");
  nb::handle exit = interned("__exit__");
  // start_span's named arguments, in the order they are passed.
  nb::handle start_kwnames = nb::make_tuple("kind", "attributes", "tracer_name").release();
};

const CallNames& call_names() {
  static const CallNames* names = new CallNames();  // made with the GIL held; never freed
  return *names;
}

// The tracing module and the two of its functions whose work
// attach_retrieval_documents() may do natively, as they were bound when the
// first module imported them. Strong references, kept for the process.
struct OwnFunctions {
  nb::handle module, attach_retrieval_documents, serialize_for_span;
};
OwnFunctions g_own;

nb::object checked(PyObject* result) {
  if (!result) throw nb::python_error();
  return nb::steal(result);
}

// The exception instance of `error`, with its traceback attached. C code may
// have raised a bare message (PyErr_SetObject(type, "text")), which Python
// turns into an instance only when it is caught; do that here.
nb::object exception_instance(const nb::python_error& error) {
  PyObject* type = error.type().inc_ref().ptr();
  PyObject* value = error.value().inc_ref().ptr();
  nb::object tb_obj = error.traceback();
  PyObject* tb = tb_obj.is_valid() ? tb_obj.inc_ref().ptr() : nullptr;
  PyErr_NormalizeException(&type, &value, &tb);
  if (tb && value) PyException_SetTraceback(value, tb);
  Py_XDECREF(type);
  Py_XDECREF(tb);
  if (!value) throw nb::python_error();
  return nb::steal(value);
}

// context.__exit__(type, value, traceback)
void call_exit(nb::handle context, nb::handle type, nb::handle value, nb::handle traceback) {
  PyObject* args[] = {context.ptr(), type.ptr(), value.ptr(), traceback.ptr()};
  checked(PyObject_VectorcallMethod(call_names().exit.ptr(), args, 4, nullptr));
}

}  // namespace

void import_tracing(nb::module_& m, std::initializer_list<const char*> names) {
  nb::module_ tracing = nb::module_::import_("kestrune.observability");
  if (!g_own.module.is_valid()) {
    const CallNames& n = call_names();
    g_own = {tracing.inc_ref(), nb::object(tracing.attr(n.attach_retrieval_documents)).release(),
             nb::object(tracing.attr(n.serialize_for_span)).release()};
  }
  for (const char* name : names) m.attr(name) = tracing.attr(name);
}

TracedSpan::TracedSpan(nb::handle module, const char* name, const char* kind, nb::handle attributes,
                       const char* tracer)
    : TracedSpan(module, nb::str(name), nb::str(kind), attributes, nb::str(tracer)) {}

TracedSpan::TracedSpan(nb::handle module, nb::handle name, nb::handle kind, nb::handle attributes,
                       nb::handle tracer)
    : module_(nb::borrow(module)) {
  const CallNames& n = call_names();
  nb::object start_span = module_.attr(n.start_span);
  PyObject* args[] = {nullptr, name.ptr(), kind.ptr(), attributes.ptr(), tracer.ptr()};
  context_ = checked(PyObject_Vectorcall(start_span.ptr(), args + 1, 1 | PY_VECTORCALL_ARGUMENTS_OFFSET,
                                         n.start_kwnames.ptr()));
  PyObject* self[] = {context_.ptr()};
  span_ = checked(PyObject_VectorcallMethod(n.enter.ptr(), self, 1, nullptr));
  open_ = true;
}

TracedSpan::~TracedSpan() {
  if (!open_) return;
  // Only reached when a caller forgot to close; never let it raise here.
  PyObject *type, *value, *tb;
  PyErr_Fetch(&type, &value, &tb);
  PyObject* args[] = {context_.ptr(), Py_None, Py_None, Py_None};
  Py_XDECREF(PyObject_VectorcallMethod(call_names().exit.ptr(), args, 4, nullptr));
  PyErr_Clear();
  PyErr_Restore(type, value, tb);
}

void TracedSpan::set_attributes(nb::handle attributes) {
  module_.attr(call_names().set_span_attributes)(span_, attributes);
}

void TracedSpan::record_error(const nb::python_error& error) {
  module_.attr(call_names().record_span_error)(span_, exception_instance(error));
}

void TracedSpan::close() {
  open_ = false;
  call_exit(context_, Py_None, Py_None, Py_None);
}

void TracedSpan::close(const nb::python_error& error) {
  open_ = false;
  nb::object value = exception_instance(error);
  nb::object tb = nb::steal(PyException_GetTraceback(value.ptr()));
  call_exit(context_, value.type(), value, tb.is_valid() ? tb : nb::none());
}

void attach_retrieval_documents(const TracedSpan& span, nb::handle documents) {
  const CallNames& n = call_names();
  nb::object attach = span.module().attr(n.attach_retrieval_documents);
  // The tracing module's attach serializes each document's metadata with its
  // own serialize_for_span, as bound there at the time of the call.
  if (g_own.module.is_valid() && attach.is(g_own.attach_retrieval_documents) &&
      nb::object(g_own.module.attr(n.serialize_for_span)).is(g_own.serialize_for_span)) {
    nb::object attributes = checked(PyObject_GetAttr(span.handle().ptr(), n.attributes.ptr()));
    if (PyDict_CheckExact(attributes.ptr()) && add_retrieval_documents(attributes, documents)) return;
  }
  attach(span.handle(), documents);
}

}  // namespace kestrune::tracing
