/*
 * Moves exceptions between Python's error indicator, exception instances and std::exception_ptr,
 * in both directions. fetch_error() and set_error() are the two crossings: the first empties the
 * indicator into a python_error, the second restores one or has nanobind translate a foreign C++
 * exception. The other helpers build on them or on PyErr_Restore, so an instance keeps its
 * identity and its traceback. The functions use the indicator as scratch space, so a caller with
 * an error pending must save it before calling exception_object() or error_from().
 */
#include "kestrune/core/aio/exceptions.hpp"

namespace kestrune::aio::detail {

namespace {

PyObject* g_rethrow = nullptr;  // nanobind function that rethrows t_pending
// Hands the exception to g_rethrow, which takes no arguments. It is per thread so that two threads
// translating at once don't swap exceptions.
thread_local std::exception_ptr t_pending;

}  // namespace

// Raises `exc` (an exception instance) with its own traceback.
void raise_instance(PyObject* exc) {
  // PyErr_Restore steals all three references, hence the new ones for type and instance;
  // PyException_GetTraceback already returns a new reference, or null if there is none.
  PyErr_Restore(Py_NewRef(reinterpret_cast<PyObject*>(Py_TYPE(exc))), Py_NewRef(exc),
                PyException_GetTraceback(exc));
}

void raise_stop_iteration_as_runtime_error() {
  if (!PyErr_ExceptionMatches(PyExc_StopIteration)) return;
  PyObject *t, *v, *tb;
  PyErr_Fetch(&t, &v, &tb);
  PyErr_NormalizeException(&t, &v, &tb);
  if (tb) PyException_SetTraceback(v, tb);
  PyErr_SetString(PyExc_RuntimeError, "coroutine raised StopIteration");
  PyObject *t2, *v2, *tb2;
  PyErr_Fetch(&t2, &v2, &tb2);
  PyErr_NormalizeException(&t2, &v2, &tb2);
  // Setting the context and setting the cause each steal a reference, so v needs one extra here
  // and must not be released below.
  PyException_SetContext(v2, Py_NewRef(v));
  PyException_SetCause(v2, v);  // steals v
  Py_XDECREF(t);
  Py_XDECREF(tb);
  PyErr_Restore(t2, v2, tb2);
}

std::exception_ptr error_from(PyObject* exc) {
  raise_instance(exc);
  return fetch_error();
}

PyObject* exception_from_args(PyObject* const* args, Py_ssize_t n) {
  if (n < 1 || n > 3) {
    PyErr_SetString(PyExc_TypeError, "throw expected 1 to 3 arguments");
    return nullptr;
  }
  PyObject* typ = args[0];
  PyObject* val = n > 1 ? args[1] : Py_None;
  PyObject* tb = n > 2 ? args[2] : Py_None;
  if (tb != Py_None && !PyTraceBack_Check(tb)) {
    PyErr_SetString(PyExc_TypeError, "throw() third argument must be a traceback object");
    return nullptr;
  }
  PyObject* exc = nullptr;
  if (PyExceptionClass_Check(typ)) {
    // A None value becomes null, so throw(ValueError, None) builds ValueError(), while
    // throw(ValueError, "x") builds ValueError("x").
    PyObject *t = Py_NewRef(typ), *v = val == Py_None ? nullptr : Py_NewRef(val), *b = nullptr;
    PyErr_NormalizeException(&t, &v, &b);
    Py_XDECREF(t);
    Py_XDECREF(b);
    if (!v || PyErr_Occurred()) {
      Py_XDECREF(v);
      return nullptr;
    }
    exc = v;
  } else if (PyExceptionInstance_Check(typ)) {
    if (val != Py_None) {
      PyErr_SetString(PyExc_TypeError, "instance exception may not have a separate value");
      return nullptr;
    }
    exc = Py_NewRef(typ);
  } else {
    PyErr_Format(PyExc_TypeError,
                 "exceptions must be classes or instances deriving from BaseException, not %s",
                 Py_TYPE(typ)->tp_name);
    return nullptr;
  }
  if (tb != Py_None) PyException_SetTraceback(exc, tb);
  return exc;
}

std::exception_ptr fetch_error() noexcept {
  PyObject *t, *v, *tb;
  PyErr_Fetch(&t, &v, &tb);
  PyErr_NormalizeException(&t, &v, &tb);
  if (tb && v) PyException_SetTraceback(v, tb);
  // The python_error constructor takes its exception from the indicator, so the normalised triple
  // goes back there first.
  PyErr_Restore(t, v, tb);
  try {
    return std::make_exception_ptr(nb::python_error());
  } catch (...) {
    return std::current_exception();
  }
}

void set_error(std::exception_ptr e) noexcept {
  try {
    std::rethrow_exception(e);
  } catch (nb::python_error& pe) {
    pe.restore();
    return;
  } catch (...) {
  }
  // Anything else is translated by nanobind's own machinery (registered
  // translators included): a bound function rethrows it.
  if (!g_rethrow) {
    try {
      g_rethrow = nb::cpp_function([]() { std::rethrow_exception(std::exchange(t_pending, nullptr)); })
                      .release()
                      .ptr();
    } catch (...) {
      PyErr_SetString(PyExc_SystemError, "cannot translate a C++ exception");
      return;
    }
  }
  t_pending = std::move(e);
  PyObject* r = PyObject_CallNoArgs(g_rethrow);
  Py_XDECREF(r);
  // The call normally empties this already; clearing it again keeps an exception from outliving a
  // call that failed before reaching the lambda.
  t_pending = nullptr;
}

nb::object exception_object(const std::exception_ptr& e) {
  try {
    std::rethrow_exception(e);
  } catch (nb::python_error& pe) {
    nb::python_error copy(pe);  // restoring consumes it; `e` stays intact
    copy.restore();
  } catch (...) {
    set_error(e);
  }
  PyObject *t, *v, *tb;
  PyErr_Fetch(&t, &v, &tb);
  PyErr_NormalizeException(&t, &v, &tb);
  if (tb && v) PyException_SetTraceback(v, tb);
  Py_XDECREF(t);
  Py_XDECREF(tb);
  return nb::steal(v);
}

}  // namespace kestrune::aio::detail
