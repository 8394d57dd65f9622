/*
 * Runs a stack of C++ coroutine frames as one Python coroutine object. wrap() puts the root frame
 * in a new object in state kCreated; send, throw and close then step it through kRunning and
 * kSuspended to kDone. When a frame awaits a Python object, begin_await() takes the first step of
 * its iterator and, if that yields, parks the iterator as the delegate. Later steps go to the
 * delegate; when it ends, its outcome is put in the waiting frame's slot and that frame runs on.
 */
#include "kestrune/core/aio/driver.hpp"

#include "kestrune/core/aio/exceptions.hpp"
#include "kestrune/core/py/cpython_private.hpp"

#include <structmember.h>

#include <cstddef>
#include <cstring>
#include <string>

namespace kestrune::aio::detail {

namespace {

// The Driver sits inside the Python object, so the pointer wrap() stores in the promise stays
// valid as long as the object does. Python allocates raw memory: wrap() constructs the Driver in
// place and coro_dealloc destroys it by hand.
struct CoroObject {
  PyObject_HEAD
  Driver d;
};

PyTypeObject* g_type = nullptr;
PyObject* s_throw = nullptr;
PyObject* s_close = nullptr;

Driver& drv(PyObject* self) { return reinterpret_cast<CoroObject*>(self)->d; }

// Hands over the root frame and forgets the whole stack, so a destructor that
// reaches this object again finds nothing to destroy.
std::coroutine_handle<> forget_frames(Driver& d) noexcept {
  d.root_promise = nullptr;
  d.waiting = {};
  d.waiting_promise = nullptr;
  d.slot = nullptr;
  return std::exchange(d.root, {});
}

// Destroys the frames (running C++ destructors), forgotten first.
void destroy_frames(Driver& d) noexcept {
  // Makes a second call harmless: coro_dealloc calls this even when finish() or close() has
  // already destroyed the frames.
  if (!d.root) return;
  auto h = forget_frames(d);
  if (!PyErr_Occurred()) {
    h.destroy();
    return;
  }
  nb::error_scope keep;  // destructors must not see or clobber a pending error
  h.destroy();
}

// Ends the coroutine with the root's result or error. The state becomes kDone first, so a
// destructor that reaches this object again is told it is finished. The promise lives in the root
// frame, so its error and value must be taken out before the frames are destroyed.
PySendResult finish(Driver& d, PyObject** out) {
  d.state = Driver::kDone;
  PromiseBase* p = d.root_promise;
  std::exception_ptr err;
  if (p->error) err = std::exchange(p->error, nullptr);
  PyObject* value = nullptr;
  if (!err) {
    value = d.convert(p);
    // A result that cannot be converted to Python counts as an error of the coroutine itself.
    if (!value) err = fetch_error();
  }
  if (err) {
    destroy_frames(d);
    set_error(std::move(err));
    // StopIteration is how a coroutine reports its return value, so one that escapes the body must
    // not reach the caller as such.
    raise_stop_iteration_as_runtime_error();
    return PYGEN_ERROR;
  }
  forget_frames(d).destroy();  // no error is pending to keep from the destructors
  *out = value;
  return PYGEN_RETURN;
}

// Resumes frame `h` (the root at the start, else the frame whose awaitable
// ended) and runs the stack until it suspends again or the root finishes.
PySendResult run(Driver& d, std::coroutine_handle<> h, PyObject** out) {
  // Set before resuming, so that Python code called by the frame and stepping this same coroutine
  // gets "already executing" instead of resuming a live frame. The delegate is null on entry; a
  // non-null one afterwards means begin_await() parked a new one.
  d.state = Driver::kRunning;
  h.resume();
  if (d.root.done()) return finish(d, out);
  // The stack stopped but left no iterator to step, as when a frame awaits something that bypasses
  // begin_await(). Nothing could resume it later, so the frames are destroyed and the caller gets
  // an error.
  if (!d.delegate) {
    destroy_frames(d);
    d.state = Driver::kDone;
    PyErr_SetString(PyExc_RuntimeError, "native coroutine suspended outside the coroutine bridge");
    return PYGEN_ERROR;
  }
  d.state = Driver::kSuspended;
  *out = std::exchange(d.yielded, nullptr);
  return PYGEN_NEXT;
}

// Hands the frame waiting on the delegate its outcome and runs the stack on.
PySendResult resume_waiting(Driver& d, nb::object value, std::exception_ptr error, PyObject** out) {
  // The slot is filled before the frame resumes, because the frame reads its outcome from there.
  // `slot` and `waiting` are emptied first as well, since the frame may await again at once and
  // begin_await() then sets them anew.
  d.slot->value = std::move(value);
  d.slot->error = std::move(error);
  d.slot = nullptr;
  return run(d, std::exchange(d.waiting, {}), out);
}

// What send, throw and close raise when called from inside the coroutine.
PySendResult already_executing() {
  PyErr_SetString(PyExc_ValueError, "coroutine already executing");
  return PYGEN_ERROR;
}

// Takes the outcome of one step of the delegate: a yield passes outward, an
// end resumes the waiting frame with the value or the exception.
PySendResult after_delegate(Driver& d, PySendResult s, PyObject* r, PyObject** out) {
  if (s == PYGEN_NEXT) {
    d.state = Driver::kSuspended;
    *out = r;
    return PYGEN_NEXT;
  }
  // The finished iterator goes before the frame runs on: run() takes a non-null delegate as a sign
  // of a new suspension.
  Py_CLEAR(d.delegate);
  if (s == PYGEN_RETURN) return resume_waiting(d, nb::steal(r), nullptr, out);
  return resume_waiting(d, {}, fetch_error(), out);
}

PySendResult send_impl(PyObject* self, PyObject* arg, PyObject** out) {
  Driver& d = drv(self);
  switch (d.state) {
    case Driver::kRunning:
      return already_executing();
    case Driver::kDone:
      PyErr_SetString(PyExc_RuntimeError, "cannot reuse already awaited coroutine");
      return PYGEN_ERROR;
    case Driver::kCreated:
      // No co_await is waiting yet that could receive a value, so the first send has to be None,
      // as for Python's own coroutines.
      if (arg != Py_None) {
        PyErr_SetString(PyExc_TypeError, "can't send non-None value to a just-started coroutine");
        return PYGEN_ERROR;
      }
      return run(d, d.root, out);
    case Driver::kSuspended:
      break;
  }
  // The delegate may run Python code that calls back into this object, so it is marked as running
  // for the delegate's step too, not just while a C++ frame runs.
  d.state = Driver::kRunning;
  PyObject* r = nullptr;
  PySendResult s = PyIter_Send(d.delegate, arg, &r);
  return after_delegate(d, s, r, out);
}

// Closes an iterator as `yield from` does on GeneratorExit; -1 with an error
// set when its close() raised.
int close_iterator(PyObject* it) {
  PyObject* close = PyObject_GetAttr(it, s_close);
  if (!close) {
    // An iterator without close() has nothing to close and counts as success; another error from
    // the lookup is reported.
    if (!PyErr_ExceptionMatches(PyExc_AttributeError)) return -1;
    PyErr_Clear();
    return 0;
  }
  PyObject* r = PyObject_CallNoArgs(close);
  Py_DECREF(close);
  if (!r) return -1;
  Py_DECREF(r);
  return 0;
}

// Throws the exception instance `exc` in at the point of suspension.
PySendResult throw_impl(PyObject* self, PyObject* exc, PyObject** out) {
  Driver& d = drv(self);
  switch (d.state) {
    case Driver::kRunning:
      return already_executing();
    case Driver::kDone:
      // A finished coroutine has no frame left to receive the exception, so it goes straight back
      // to the caller.
      raise_instance(exc);
      return PYGEN_ERROR;
    case Driver::kCreated:
      // Nothing of the body ran: it ends at once, raising `exc`.
      d.state = Driver::kDone;
      // The frames go before the exception is raised, so their destructors run without it pending.
      destroy_frames(d);
      raise_instance(exc);
      return PYGEN_ERROR;
    case Driver::kSuspended:
      break;
  }
  d.state = Driver::kRunning;
  // GeneratorExit, or a subclass, is not thrown into the delegate: the delegate is closed and the
  // waiting frame gets the exception. If close() raises, the frame sees that error instead. The
  // delegate is detached first because resume_waiting() must start without one.
  if (PyErr_GivenExceptionMatches(exc, PyExc_GeneratorExit)) {
    PyObject* it = std::exchange(d.delegate, nullptr);
    int rc = close_iterator(it);
    Py_DECREF(it);
    return resume_waiting(d, {}, rc < 0 ? fetch_error() : error_from(exc), out);
  }
  PyObject* meth = PyObject_GetAttr(d.delegate, s_throw);
  if (!meth) {
    // Failing to look up `throw` for a reason other than its absence counts as the delegate ending
    // with that error.
    if (!PyErr_ExceptionMatches(PyExc_AttributeError)) return after_delegate(d, PYGEN_ERROR, nullptr, out);
    PyErr_Clear();
    // A plain iterator without throw() cannot handle the exception, so it is dropped and the
    // waiting frame receives `exc` directly.
    Py_CLEAR(d.delegate);
    return resume_waiting(d, {}, error_from(exc), out);
  }
  PyObject* r = PyObject_CallOneArg(meth, exc);
  Py_DECREF(meth);
  PySendResult s = PYGEN_NEXT;
  // A null result has two meanings: StopIteration is the delegate's normal return, any other
  // exception its failure. If throw() raises StopIteration(5), for example, `r` becomes 5 and the
  // waiting frame resumes with that value.
  if (!r) s = py::fetch_stop_iteration_value(&r) == 0 ? PYGEN_RETURN : PYGEN_ERROR;
  return after_delegate(d, s, r, out);
}

// Method results: a yield is returned, a return raises StopIteration(value).
PyObject* method_result(PySendResult s, PyObject* r) {
  // Takes over the reference `r`. For PYGEN_ERROR the exception is already set, so null is all
  // that is left to return.
  if (s == PYGEN_NEXT) return r;
  if (s == PYGEN_RETURN) {
    py::set_stop_iteration_value(r);
    Py_DECREF(r);
  }
  return nullptr;
}

PySendResult am_send(PyObject* self, PyObject* arg, PyObject** out) {
  return send_impl(self, arg, out);
}

PyObject* coro_send(PyObject* self, PyObject* arg) {
  PyObject* r = nullptr;
  PySendResult s = send_impl(self, arg, &r);
  return method_result(s, r);
}

PyObject* coro_iternext(PyObject* self) {
  PyObject* r = nullptr;
  PySendResult s = send_impl(self, Py_None, &r);
  // For tp_iternext, null with no exception set already means the end with value None, so
  // StopIteration is built just for other values.
  if (s == PYGEN_RETURN) {
    if (r != Py_None) py::set_stop_iteration_value(r);
    Py_DECREF(r);
    return nullptr;
  }
  return s == PYGEN_NEXT ? r : nullptr;
}

PyObject* coro_throw(PyObject* self, PyObject* const* args, Py_ssize_t n) {
  PyObject* exc = exception_from_args(args, n);
  if (!exc) return nullptr;
  PyObject* r = nullptr;
  PySendResult s = throw_impl(self, exc, &r);
  Py_DECREF(exc);
  return method_result(s, r);
}

// Ends the coroutine early. One that never started just loses its frames and, being kDone, no
// longer triggers the "never awaited" warning. A suspended one gets GeneratorExit at its co_await;
// closing a finished one does nothing.
PyObject* coro_close(PyObject* self, PyObject*) {
  Driver& d = drv(self);
  switch (d.state) {
    case Driver::kRunning:
      already_executing();
      return nullptr;
    case Driver::kCreated:
      d.state = Driver::kDone;
      destroy_frames(d);
      Py_RETURN_NONE;
    case Driver::kDone:
      Py_RETURN_NONE;
    case Driver::kSuspended:
      break;
  }
  PyObject* exc = PyObject_CallNoArgs(PyExc_GeneratorExit);
  if (!exc) return nullptr;
  PyObject* r = nullptr;
  PySendResult s = throw_impl(self, exc, &r);
  Py_DECREF(exc);
  // The frame caught GeneratorExit and awaited something that yielded. The yielded object is
  // dropped and the coroutine stays suspended.
  if (s == PYGEN_NEXT) {
    Py_DECREF(r);
    PyErr_SetString(PyExc_RuntimeError, "coroutine ignored GeneratorExit");
    return nullptr;
  }
  if (s == PYGEN_RETURN) {
    Py_DECREF(r);
    Py_RETURN_NONE;
  }
  // Letting GeneratorExit out is the expected way to end, so it is swallowed; other exceptions
  // from the unwinding reach the caller of close().
  if (PyErr_ExceptionMatches(PyExc_StopIteration) || PyErr_ExceptionMatches(PyExc_GeneratorExit)) {
    PyErr_Clear();
    Py_RETURN_NONE;
  }
  return nullptr;
}

}  // namespace

// "kestrune::aio::Task<int> ns::Client::get(std::string)" -> "ns.Client.get".
std::string qualname_of(const char* function) {
  if (!function) return "<native coroutine>";
  std::string s(function);
  int depth = 0;
  size_t open = std::string::npos;
  // Finds the "(" that opens the parameter list, skipping those inside brackets. In the example
  // above, `<int>` raises and lowers the depth, and the search stops at index 40.
  for (size_t i = 0; i < s.size(); ++i) {
    char c = s[i];
    if (c == '<' || c == '[' || c == '{') ++depth;
    else if (c == '>' || c == ']' || c == '}') --depth;
    else if (c == '(' && depth == 0) { open = i; break; }
  }
  if (open == std::string::npos) return s;
  size_t start = 0;
  depth = 0;
  // Walks back from there to the nearest space outside brackets, which ends the return type. In
  // the example that is index 24, so the name is the 15 characters from 25 on; the space in
  // `Map<int, long>` would be skipped.
  for (size_t i = open; i-- > 0;) {
    char c = s[i];
    if (c == '>' || c == ']' || c == '}') ++depth;
    else if (c == '<' || c == '[' || c == '{') --depth;
    else if (c == ' ' && depth == 0) { start = i + 1; break; }
  }
  std::string name = s.substr(start, open - start);
  // "{anonymous}::" is 13 characters long; each occurrence goes, so helpers in unnamed namespaces
  // get plain names.
  for (size_t at; (at = name.find("{anonymous}::")) != std::string::npos;) name.erase(at, 13);
  // For a lambda, the first "(" belongs to the enclosing function, so the name so far is that
  // function's. "ns::f(int)::<lambda(int)>" ends up as "ns.f.<lambda>".
  if (s.find("<lambda", open) != std::string::npos) name += ".<lambda>";
  std::string out;
  for (size_t i = 0; i < name.size(); ++i) {
    if (name.compare(i, 2, "::") == 0) {
      out += '.';
      ++i;
    } else {
      out += name[i];
    }
  }
  return out;
}

namespace {

PyObject* get_qualname(PyObject* self, void*) {
  std::string q = qualname_of(drv(self).function);
  return PyUnicode_FromStringAndSize(q.data(), Py_ssize_t(q.size()));
}

PyObject* get_name(PyObject* self, void*) {
  std::string q = qualname_of(drv(self).function);
  // Looks for the last dot at or before the first "<", so dots inside angle brackets do not split
  // the name. For "ns.f.<lambda>", "<" is at 5 and the dot at 4, which gives "<lambda>".
  size_t dot = q.rfind('.', q.find('<') == std::string::npos ? std::string::npos : q.find('<'));
  std::string n = dot == std::string::npos ? q : q.substr(dot + 1);
  return PyUnicode_FromStringAndSize(n.data(), Py_ssize_t(n.size()));
}

PyObject* get_running(PyObject* self, void*) {
  return PyBool_FromLong(drv(self).state == Driver::kRunning);
}

PyObject* get_suspended(PyObject* self, void*) {
  return PyBool_FromLong(drv(self).state == Driver::kSuspended);
}

PyObject* get_await(PyObject* self, void*) {
  PyObject* it = drv(self).delegate;
  return Py_NewRef(it ? it : Py_None);
}

PyObject* coro_repr(PyObject* self) {
  PyObject* q = get_qualname(self, nullptr);
  if (!q) return nullptr;
  PyObject* r = PyUnicode_FromFormat("<native coroutine object %U at %p>", q, self);
  Py_DECREF(q);
  return r;
}

// `await c` gives c itself; like Python, refuse a second awaiter while the
// first one is suspended in it.
PyObject* coro_await(PyObject* self) {
  if (drv(self).state == Driver::kSuspended) {
    PyErr_SetString(PyExc_RuntimeError, "coroutine is being awaited already");
    return nullptr;
  }
  return Py_NewRef(self);
}

// As Python does for its own coroutines: one never started warns, one
// suspended is closed so its frames unwind (GeneratorExit at the co_await).
void coro_finalize(PyObject* self) {
  Driver& d = drv(self);
  if (d.state == Driver::kDone || d.state == Driver::kRunning) return;
  PyObject *t, *v, *tb;
  // A finalizer can run while an exception is on its way; it is set aside here and restored at the
  // end, so that neither the warning nor close() disturbs it.
  PyErr_Fetch(&t, &v, &tb);
  if (d.state == Driver::kCreated) {
    PyObject* q = get_qualname(self, nullptr);
    // With warnings turned into errors this call fails, and a finalizer cannot raise, so the error
    // is reported as unraisable.
    if (!q || PyErr_WarnFormat(PyExc_RuntimeWarning, 1, "coroutine '%U' was never awaited", q) < 0)
      PyErr_WriteUnraisable(self);
    Py_XDECREF(q);
  } else {
    PyObject* r = coro_close(self, nullptr);
    if (r)
      Py_DECREF(r);
    else
      PyErr_WriteUnraisable(self);
  }
  PyErr_Restore(t, v, tb);
}

int coro_traverse(PyObject* self, visitproc visit, void* arg) {
  Driver& d = drv(self);
  Py_VISIT(Py_TYPE(self));
  Py_VISIT(d.delegate);
  Py_VISIT(d.yielded);
  // The parameters of every frame on the stack, innermost first.
  PromiseBase* p = d.state == Driver::kSuspended ? d.waiting_promise
                   : d.state == Driver::kCreated ? d.root_promise
                                                 : nullptr;
  // While the coroutine runs, `p` is null and no parameters are reported. The collector then takes
  // those references as held from outside, which keeps what they refer to alive.
  for (; p; p = p->parent)
    for (int i = 0; i < p->nparams; ++i) Py_VISIT(p->params[i]->ptr());
  return 0;
}

// Called by the collector on an unreachable cycle, after the finalizer: the
// frames go, which drops every reference they hold.
int coro_clear(PyObject* self) {
  Driver& d = drv(self);
  // Frames that are executing cannot be destroyed under their own feet.
  if (d.state == Driver::kRunning) return 0;
  d.state = Driver::kDone;
  Py_CLEAR(d.delegate);
  Py_CLEAR(d.yielded);
  destroy_frames(d);
  return 0;
}

void coro_dealloc(PyObject* self) {
  Driver& d = drv(self);
  PyObject_GC_UnTrack(self);
  if (d.weakrefs) PyObject_ClearWeakRefs(self);
  if (d.state == Driver::kCreated || d.state == Driver::kSuspended) {
    // The finalizer may run Python code and even revive the object, so it must be tracked again
    // during the call. If it is revived, teardown stops here and happens on a later deallocation.
    PyObject_GC_Track(self);
    if (PyObject_CallFinalizerFromDealloc(self) < 0) return;  // resurrected, and tracked
    PyObject_GC_UnTrack(self);
  }
  Py_CLEAR(d.delegate);
  Py_CLEAR(d.yielded);
  // Still needed after the finalizer, which only warns about a coroutine that never started and
  // leaves its frames in place.
  destroy_frames(d);
  d.~Driver();
  // The type is read before the object is freed, and its reference is given back last, since
  // tp_free is reached through it.
  PyTypeObject* tp = Py_TYPE(self);
  tp->tp_free(self);
  Py_DECREF(tp);
}

PyMethodDef coro_methods[] = {
    {"send", coro_send, METH_O, "send(arg) -> send 'arg' into coroutine,\nreturn next iterated value or raise StopIteration."},
    {"throw", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(coro_throw)), METH_FASTCALL,
     "throw(value)\nthrow(type[,value[,traceback]])\n\nRaise exception in coroutine."},
    {"close", coro_close, METH_NOARGS, "close() -> raise GeneratorExit inside coroutine."},
    {nullptr, nullptr, 0, nullptr}};

PyGetSetDef coro_getset[] = {
    {"__name__", get_name, nullptr, nullptr, nullptr},
    {"__qualname__", get_qualname, nullptr, nullptr, nullptr},
    {"cr_running", get_running, nullptr, nullptr, nullptr},
    {"cr_suspended", get_suspended, nullptr, nullptr, nullptr},
    {"cr_await", get_await, nullptr, nullptr, nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr}};

// Python reads this special member while building the type, to learn where the weak reference list
// is. The offset is a sum because the field lies in the Driver, which itself lies in the object.
PyMemberDef coro_members[] = {
    {"__weaklistoffset__", T_PYSSIZET,
     Py_ssize_t(offsetof(CoroObject, d) + offsetof(Driver, weakrefs)), READONLY, nullptr},
    {nullptr, 0, 0, 0, nullptr}};

PyType_Slot coro_slots[] = {
    {Py_tp_dealloc, reinterpret_cast<void*>(coro_dealloc)},
    {Py_tp_traverse, reinterpret_cast<void*>(coro_traverse)},
    {Py_tp_clear, reinterpret_cast<void*>(coro_clear)},
    {Py_tp_finalize, reinterpret_cast<void*>(coro_finalize)},
    {Py_tp_repr, reinterpret_cast<void*>(coro_repr)},
    {Py_tp_iter, reinterpret_cast<void*>(PyObject_SelfIter)},
    {Py_tp_iternext, reinterpret_cast<void*>(coro_iternext)},
    {Py_tp_methods, coro_methods},
    {Py_tp_getset, coro_getset},
    {Py_tp_members, coro_members},
    {Py_am_await, reinterpret_cast<void*>(coro_await)},
    {Py_am_send, reinterpret_cast<void*>(am_send)},
    {0, nullptr}};

// Instances come from wrap() alone: calling the type from Python is disallowed, as it would give
// an object without a constructed Driver.
PyType_Spec coro_spec = {
    "kestrune.native_coroutine", int(sizeof(CoroObject)), 0,
    Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_GC | Py_TPFLAGS_DISALLOW_INSTANTIATION, coro_slots};

PyTypeObject* create_type() {
  s_throw = PyUnicode_InternFromString("throw");
  s_close = PyUnicode_InternFromString("close");
  PyObject* tp = PyType_FromSpec(&coro_spec);
  if (!tp) return nullptr;
  // asyncio.iscoroutine, create_task and gather accept what
  // collections.abc.Coroutine recognises.
  PyObject* abc = PyImport_ImportModule("collections.abc");
  PyObject* coroutine = abc ? PyObject_GetAttrString(abc, "Coroutine") : nullptr;
  PyObject* r = coroutine ? PyObject_CallMethod(coroutine, "register", "O", tp) : nullptr;
  Py_XDECREF(coroutine);
  Py_XDECREF(abc);
  // If the registration fails, the type is dropped with the error left set; g_type stays null, so
  // the next call of coroutine_type() tries again.
  if (!r) {
    Py_DECREF(tp);
    return nullptr;
  }
  Py_DECREF(r);
  return reinterpret_cast<PyTypeObject*>(tp);
}

}  // namespace

PyTypeObject* coroutine_type() noexcept {
  if (!g_type) {
    PyTypeObject* tp = create_type();
    if (!tp) return nullptr;
    if (g_type) {
      Py_DECREF(tp);  // another thread won while the import released the GIL
    } else {
      g_type = tp;  // kept for the life of the process
    }
  }
  return g_type;
}

// Takes ownership of `h` even on failure: if no object can be made, the frame is destroyed with
// the Python error kept aside, and null is returned.
PyObject* wrap(std::coroutine_handle<> h, PromiseBase* p, Convert convert) noexcept {
  PyTypeObject* tp = g_type ? g_type : coroutine_type();
  CoroObject* o = tp ? PyObject_GC_New(CoroObject, tp) : nullptr;
  if (!o) {
    nb::error_scope keep;
    h.destroy();
    return nullptr;
  }
  new (&o->d) Driver;
  o->d.root = h;
  o->d.root_promise = p;
  o->d.convert = convert;
  o->d.function = p->function;
  p->driver = &o->d;
  // Tracking comes last, because from here on the collector may call coro_traverse, which reads
  // the fields set above.
  PyObject_GC_Track(o);
  return reinterpret_cast<PyObject*>(o);
}

// The iterator `await obj` would drive.
static PyObject* awaitable_iter(PyObject* o) {
  PyTypeObject* tp = Py_TYPE(o);
  if (PyCoro_CheckExact(o) || tp == g_type) return Py_NewRef(o);
  unaryfunc getter = tp->tp_as_async ? tp->tp_as_async->am_await : nullptr;
  if (!getter) {
    if (PyGen_CheckExact(o)) {  // a @types.coroutine generator
      PyObject* code = PyObject_GetAttrString(o, "gi_code");
      bool iterable = code && (reinterpret_cast<PyCodeObject*>(code)->co_flags & CO_ITERABLE_COROUTINE);
      Py_XDECREF(code);
      if (iterable) return Py_NewRef(o);
      // Drops a possible error from the `gi_code` lookup before the TypeError is set.
      PyErr_Clear();
    }
    PyErr_Format(PyExc_TypeError, "object %.100s can't be used in 'await' expression", tp->tp_name);
    return nullptr;
  }
  PyObject* it = getter(o);
  if (!it) return nullptr;
  if (PyCoro_CheckExact(it)) {
    Py_DECREF(it);
    PyErr_SetString(PyExc_TypeError, "__await__() returned a coroutine");
    return nullptr;
  }
  // The result will be stepped with PyIter_Send, so it has to be an iterator.
  if (!PyIter_Check(it)) {
    PyErr_Format(PyExc_TypeError, "__await__() returned non-iterator of type '%.100s'",
                 Py_TYPE(it)->tp_name);
    Py_DECREF(it);
    return nullptr;
  }
  return it;
}

// Returns true when frame `h` has to stay suspended, with the iterator, its first yield and the
// slot handed to the driver. False means the outcome is already in `slot` and the frame can go on
// at once. Errors are also put in the slot, so none is left pending in Python.
bool begin_await(Driver* d, PromiseBase* p, nb::handle obj, std::coroutine_handle<> h,
                 ResumeSlot* slot) noexcept {
  if (!d) {
    PyErr_SetString(PyExc_RuntimeError, "awaited outside a native coroutine");
    slot->error = fetch_error();
    return false;
  }
  PyObject* it = awaitable_iter(obj.ptr());
  if (!it) {
    slot->error = fetch_error();
    return false;
  }
  PyObject* r = nullptr;
  // The first step is taken here, so an awaitable that ends without yielding never involves the
  // event loop.
  PySendResult s = PyIter_Send(it, Py_None, &r);
  if (s == PYGEN_NEXT) {
    // Both references move to the driver: run() hands `yielded` outward, and the delegate stays
    // until it ends or is closed.
    d->delegate = it;
    d->yielded = r;
    d->waiting = h;
    d->waiting_promise = p;
    d->slot = slot;
    return true;
  }
  Py_DECREF(it);
  if (s == PYGEN_RETURN)
    slot->value = nb::steal(r);
  else
    slot->error = fetch_error();
  return false;
}

}  // namespace kestrune::aio::detail
