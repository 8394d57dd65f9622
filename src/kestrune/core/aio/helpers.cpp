/*
 * Carries out the Python protocol steps behind async_with and async_for, and starts background
 * tasks. Special methods are looked up on the type, as the interpreter does, and awaitables are
 * returned unawaited for the calling coroutine to await. Failures leave as nb::python_error, and
 * the GIL must be held throughout.
 */
#include "kestrune/core/aio/helpers.hpp"

#include "kestrune/core/aio/driver.hpp"

namespace kestrune::aio {

namespace detail {

// Both methods are looked up before either is called, so an object lacking __aexit__ fails before
// it is entered. They come from the type, hence unbound: with_body passes the manager as first
// argument.
ContextMethods context_methods(nb::handle cm) {
  nb::handle type = cm.type();
  if (!nb::hasattr(type, "__aenter__") || !nb::hasattr(type, "__aexit__")) {
    PyErr_Format(PyExc_TypeError,
                 "'%.200s' object does not support the asynchronous context manager protocol",
                 Py_TYPE(cm.ptr())->tp_name);
    throw nb::python_error();
  }
  return {type.attr("__aenter__"), type.attr("__aexit__")};
}

nb::object aiter(nb::handle obj) {
  nb::handle type = obj.type();
  if (!nb::hasattr(type, "__aiter__")) {
    PyErr_Format(PyExc_TypeError, "'async for' requires an object with __aiter__ method, got %.100s",
                 Py_TYPE(obj.ptr())->tp_name);
    throw nb::python_error();
  }
  nb::object it = type.attr("__aiter__")(obj);
  if (!nb::hasattr(it.type(), "__anext__")) {
    PyErr_Format(PyExc_TypeError,
                 "'async for' received an object from __aiter__ that does not implement __anext__: %.100s",
                 Py_TYPE(it.ptr())->tp_name);
    throw nb::python_error();
  }
  return it;
}

nb::object anext(nb::handle it) { return it.type().attr("__anext__")(it); }

// Looked up on the object itself because aclose is optional; for_body skips the await when this
// gives None.
nb::object aclose_of(nb::handle it) {
  if (!nb::hasattr(it, "aclose")) return nb::none();
  return it.attr("aclose")();
}

nb::object running_loop() {
  static PyObject* get = nullptr;  // kept for the process; the GIL guards it
  if (!get) get = nb::object(nb::module_::import_("asyncio").attr("get_running_loop")).release().ptr();
  PyObject* loop = PyObject_CallNoArgs(get);
  if (!loop) throw nb::python_error();
  return nb::steal(loop);
}

}  // namespace detail

namespace {

// Tasks started by spawn(), referenced until they finish: the loop itself
// keeps only weak references to its tasks.
PyObject* g_background = nullptr;

}  // namespace

nb::object spawn(nb::object coro) {
  if (!g_background) {
    g_background = PySet_New(nullptr);
    if (!g_background) throw nb::python_error();
  }
  static PyObject* ensure_future = nullptr;  // kept for the process
  if (!ensure_future)
    ensure_future = nb::object(nb::module_::import_("asyncio").attr("ensure_future")).release().ptr();
  nb::object task = nb::handle(ensure_future)(coro, nb::arg("loop") = detail::running_loop());
  if (PySet_Add(g_background, task.ptr()) < 0) throw nb::python_error();
  // The callback receives the finished task, so the set's own discard removes it. Spawning one
  // pending future twice leaves one entry, and the second discard does nothing.
  task.attr("add_done_callback")(nb::handle(g_background).attr("discard"));
  return task;
}

}  // namespace kestrune::aio
