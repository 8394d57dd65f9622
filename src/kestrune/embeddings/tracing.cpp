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

// The names a span's calls use, made once and kept for the process.
struct CallNames {
  nb::handle start_span = nb::str("start_span").release();
  nb::handle enter = nb::str("__enter__").release();
  nb::handle exit = nb::str("__exit__").release();
  // start_span's named arguments, in the order they are passed.
  nb::handle start_kwnames = nb::make_tuple("kind", "attributes", "tracer_name").release();
};

const CallNames& call_names() {
  static const CallNames* names = new CallNames();  // made with the GIL held; never freed
  return *names;
}

nb::object checked(PyObject* result) {
  if (!result) throw nb::python_error();
  return nb::steal(result);
}

// context.__exit__(type, value, traceback)
void call_exit(nb::handle context, nb::handle type, nb::handle value, nb::handle traceback) {
  PyObject* args[] = {context.ptr(), type.ptr(), value.ptr(), traceback.ptr()};
  checked(PyObject_VectorcallMethod(call_names().exit.ptr(), args, 4, nullptr));
}

}  // namespace

TracedSpan::TracedSpan(nb::handle module, nb::handle name, nb::handle kind, nb::dict attributes,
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
  PyObject* r = PyObject_VectorcallMethod(call_names().exit.ptr(), args, 4, nullptr);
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
  call_exit(context_, Py_None, Py_None, Py_None);
}

void TracedSpan::close(const nb::python_error& error) {
  open_ = false;
  nb::object value = exception_instance(error);
  nb::object tb = nb::steal(PyException_GetTraceback(value.ptr()));
  call_exit(context_, value.type(), value, tb.is_valid() ? tb : nb::none());
}

}  // namespace kestrune::embeddings
