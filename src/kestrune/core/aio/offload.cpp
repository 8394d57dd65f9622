/*
 * Brings the end of a worker's job back to the event loop awaiting it. begin_offload makes a
 * future on the running loop, queues the job and starts awaiting; complete() later runs on the
 * worker and has the loop call complete_future. The future carries only None as a signal, while
 * the job holds the result or error.
 */
#include "kestrune/core/aio/offload.hpp"

#include "kestrune/core/aio/driver.hpp"

namespace kestrune::aio::detail {

namespace {

PyObject* s_done = nullptr;
PyObject* s_set_result = nullptr;
PyObject* s_create_future = nullptr;
PyObject* s_call_soon_threadsafe = nullptr;
PyObject* g_get_running_loop = nullptr;
PyObject* g_complete = nullptr;

// Loop callback: completes the future unless it was cancelled meanwhile.
PyObject* complete_future(PyObject*, PyObject* fut) {
  PyObject* done = PyObject_CallMethodNoArgs(fut, s_done);
  if (!done) return nullptr;
  int is_done = PyObject_IsTrue(done);
  Py_DECREF(done);
  if (is_done < 0) return nullptr;
  // The check and set_result both run in one loop callback, so no cancellation by the loop comes
  // between them; set_result on a done future would raise InvalidStateError.
  if (!is_done) {
    PyObject* r = PyObject_CallMethodOneArg(fut, s_set_result, Py_None);
    if (!r) return nullptr;
    Py_DECREF(r);
  }
  Py_RETURN_NONE;
}

PyMethodDef complete_def = {"_complete_offload", complete_future, METH_O, nullptr};

bool init() {
  // g_complete is assigned last, so it doubles as the mark that setup went through.
  if (g_complete) return true;
  PyObject* asyncio = PyImport_ImportModule("asyncio");
  if (!asyncio) return false;
  PyObject* get = PyObject_GetAttrString(asyncio, "get_running_loop");
  Py_DECREF(asyncio);
  if (!get) return false;
  s_done = PyUnicode_InternFromString("done");
  s_set_result = PyUnicode_InternFromString("set_result");
  s_create_future = PyUnicode_InternFromString("create_future");
  s_call_soon_threadsafe = PyUnicode_InternFromString("call_soon_threadsafe");
  g_get_running_loop = get;
  g_complete = PyCFunction_New(&complete_def, nullptr);
  return g_complete != nullptr;
}

}  // namespace

OffloadJob::~OffloadJob() {
  Py_XDECREF(future);
  Py_XDECREF(loop);
}

void OffloadJob::complete() noexcept {
  PyObject* r = PyObject_CallMethodObjArgs(loop, s_call_soon_threadsafe, g_complete, future, nullptr);
  if (r) {
    Py_DECREF(r);
  } else if (PyErr_ExceptionMatches(PyExc_RuntimeError)) {
    PyErr_Clear();  // the loop closed while the work ran: nobody waits any more
  } else {
    PyErr_WriteUnraisable(loop);
  }
  Py_CLEAR(future);
  Py_CLEAR(loop);
}

bool begin_offload(Driver* d, PromiseBase* p, std::shared_ptr<OffloadJob> job, std::coroutine_handle<> h,
                   ResumeSlot* slot) noexcept {
  if (!init()) {
    // Returning false with slot->error set keeps the frame from suspending, and its co_await
    // rethrows the error.
    slot->error = fetch_error();
    return false;
  }
  PyObject* loop = PyObject_CallNoArgs(g_get_running_loop);
  PyObject* fut = loop ? PyObject_CallMethodNoArgs(loop, s_create_future) : nullptr;
  if (!fut) {
    Py_XDECREF(loop);
    slot->error = fetch_error();
    return false;
  }
  // A separate reference for the await below, since complete() clears the job's own.
  nb::object future = nb::borrow(fut);
  job->loop = loop;
  job->future = fut;
  try {
    submit(std::move(job));
  } catch (...) {
    slot->error = std::current_exception();
    return false;
  }
  return begin_await(d, p, future, h, slot);
}

}  // namespace kestrune::aio::detail
