#include "kestrune/core/py/errors.hpp"

#include <nanobind/stl/string.h>

namespace kestrune::py {

nb::object new_exception_type(nb::module_& m, const char* name, nb::handle base,
                              const char* doc) {
  std::string qualified = nb::cast<std::string>(m.attr("__name__")) + "." + name;
  PyObject* type = PyErr_NewExceptionWithDoc(qualified.c_str(), doc, base.ptr(), nullptr);
  if (!type) throw nb::python_error();
  nb::object obj = nb::steal(type);
  m.attr(name) = obj;
  return obj;
}

void raise(nb::handle type, const std::string& message) {
  PyErr_SetObject(type.ptr(), nb::str(message.c_str(), message.size()).ptr());
  throw nb::python_error();
}

nb::object exc_info(const nb::python_error& e) {
  // Before Python 3.12 an error raised from C (PyErr_SetString) is held
  // unnormalised: its "value" is the message, not an exception instance.
  // what() normalises it in place; only then is value() an exception.
  (void)e.what();
  nb::handle value = e.value();
  nb::handle tb = e.traceback();
  if (tb.is_valid() && !tb.is_none()) {
    PyObject* current = PyException_GetTraceback(value.ptr());
    if (!current) PyException_SetTraceback(value.ptr(), tb.ptr());
    Py_XDECREF(current);
  }
  return nb::borrow(value);
}

static bool matches(const nb::python_error& e, PyObject* type) {
  return PyErr_GivenExceptionMatches(e.type().ptr(), type);
}

bool is_cancellation(const nb::python_error& e) {
  static PyObject* cancelled = [] {
    nb::object type = nb::module_::import_("asyncio").attr("CancelledError");
    return type.release().ptr();  // kept for the life of the process
  }();
  return matches(e, cancelled);
}

bool is_exit_request(const nb::python_error& e) {
  return matches(e, PyExc_SystemExit) || matches(e, PyExc_KeyboardInterrupt) ||
         matches(e, PyExc_GeneratorExit);
}

bool is_ordinary_error(const nb::python_error& e) { return matches(e, PyExc_Exception); }

}  // namespace kestrune::py
