#include "kestrune/embeddings/tracing.hpp"


namespace kestrune::embeddings {


namespace {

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

}  // namespace

TracedSpan::TracedSpan(nb::handle module, const char* name, const char* kind, nb::dict attributes,
                       const char* tracer)
    : module_(nb::borrow(module)) {
  nb::dict kwargs;
  kwargs["kind"] = kind;
  kwargs["attributes"] = attributes;
  kwargs["tracer_name"] = tracer;
  context_ = module_.attr("start_span")(name, **kwargs);
  span_ = context_.attr("__enter__")();
  open_ = true;
}

TracedSpan::~TracedSpan() {
  if (!open_) return;
  // Only reached when a caller forgot to close; never let it raise here.
  PyObject *type, *value, *tb;
  PyErr_Fetch(&type, &value, &tb);
  PyObject* r = PyObject_CallMethod(context_.ptr(), "__exit__", "OOO", Py_None, Py_None, Py_None);
  Py_XDECREF(r);
  PyErr_Clear();
  PyErr_Restore(type, value, tb);
}

void TracedSpan::set_attributes(nb::dict attributes) {
  module_.attr("set_span_attributes")(span_, attributes);
}

void TracedSpan::record_error(const nb::python_error& error) {
  module_.attr("record_span_error")(span_, exception_instance(error));
}

void TracedSpan::close() {
  open_ = false;
  context_.attr("__exit__")(nb::none(), nb::none(), nb::none());
}

void TracedSpan::close(const nb::python_error& error) {
  open_ = false;
  nb::object value = exception_instance(error);
  nb::object tb = nb::steal(PyException_GetTraceback(value.ptr()));
  context_.attr("__exit__")(value.type(), value, tb.is_valid() ? tb : nb::none());
}

}  // namespace kestrune::embeddings
