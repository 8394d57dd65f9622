/*
 * Gives a C++ generator frame the Python asynchronous generator protocol. asend, athrow, aclose
 * and __anext__ all go through start(), which turns one step() into a Python coroutine; step()
 * puts the sent value or the exception in the generator's promise, transfers into the frame with
 * Advance and gets control back at the next co_yield or at the end. The GenObject owns the frame
 * between steps, and its running flag keeps a second step, the garbage collector and the finalizer
 * away from a frame in use. Once the frame is destroyed, h is null and later steps find the
 * generator finished.
 */
#include "kestrune/core/aio/generator.hpp"

#include "kestrune/core/aio/driver.hpp"
#include "kestrune/core/aio/helpers.hpp"
#include "kestrune/core/aio/nb_task.hpp"

#include <structmember.h>

#include <cstddef>

namespace kestrune::aio::detail {

namespace {

// Owns the generator frame. h and p are set together and cleared together, because the promise
// lives inside the frame.
struct GenObject {
  PyObject_HEAD
  std::coroutine_handle<> h;  // null once finished or closed
  GenPromiseBase* p;
  YieldConvert convert;
  const char* function;
  // Owned reference, null when there is no hook or once gen_finalize() has used it.
  PyObject* finalizer;  // the loop's asyncgen finalizer hook, from the first iteration
  PyObject* weakrefs;
  bool started;
  // Stays true while the generator is suspended on an await inside a step, not just while its code
  // executes.
  bool running;
};

PyTypeObject* g_gen_type = nullptr;

GenObject* gen(PyObject* self) { return reinterpret_cast<GenObject*>(self); }

// Clears h and p before destroying the frame, so code run by the frame's destructors sees a
// finished generator and cannot destroy it twice. The error scope keeps a pending Python error
// intact through those destructors.
void close_frame(GenObject* g) noexcept {
  if (!g->h) return;
  auto h = std::exchange(g->h, {});
  g->p = nullptr;
  nb::error_scope keep;
  h.destroy();
}

[[noreturn]] void raise_now(PyObject* type, const char* message) {
  if (message)
    PyErr_SetString(type, message);
  else
    PyErr_SetNone(type);
  throw nb::python_error();
}

// As Python's own async generators: register with the running loop's hooks
// (asyncio tracks the generator and closes it at shutdown or collection).
void first_iteration(GenObject* g, PyObject* self) {
  PyObject* hooks = PySys_GetObject("get_asyncgen_hooks");  // borrowed; absent in odd embeddings
  if (!hooks) return;
  nb::object pair = nb::borrow(hooks)();
  nb::object firstiter = pair[0];
  nb::object finalizer = pair[1];
  if (!finalizer.is_none()) g->finalizer = finalizer.release().ptr();
  if (!firstiter.is_none()) firstiter(nb::handle(self));
}

// Selects what step() does with its value: kSend passes it to the co_yield, kThrow expects an
// exception instance, and kClose ignores it.
enum class Mode { kSend, kThrow, kClose };

// Makes the RuntimeError Python raises when a generator body leaks a
// StopAsyncIteration or StopIteration, chained to it.
[[noreturn]] void raise_leaked(std::exception_ptr err, const char* message) {
  nb::object inner = exception_object(err);
  PyErr_SetString(PyExc_RuntimeError, message);
  PyObject *t, *v, *tb;
  PyErr_Fetch(&t, &v, &tb);
  PyErr_NormalizeException(&t, &v, &tb);
  // Cause and context each steal a reference: the cause gets a new one, and the context takes the
  // one inner held.
  PyException_SetCause(v, Py_NewRef(inner.ptr()));
  PyException_SetContext(v, inner.release().ptr());
  PyErr_Restore(t, v, tb);
  throw nb::python_error();
}

// Catches by reference, so err can still be rethrown or tested again. An exception that is not a
// python_error, such as std::runtime_error, matches nothing.
bool matches(const std::exception_ptr& err, PyObject* type) {
  try {
    std::rethrow_exception(err);
  } catch (nb::python_error& e) {
    return e.matches(type);
  } catch (...) {
    return false;
  }
}

// One step of the generator: asend(value), athrow(value) or aclose().
Task<nb::object> step(nb::object self, nb::object value, Mode mode) {
  // The raw pointer stays valid across the await because self is a parameter kept in this
  // coroutine's frame.
  GenObject* g = gen(self.ptr());
  if (g->running) {
    const char* what = mode == Mode::kSend ? "anext" : mode == Mode::kThrow ? "athrow" : "aclose";
    PyErr_Format(PyExc_RuntimeError, "%s(): asynchronous generator is already running", what);
    throw nb::python_error();
  }
  if (!g->h) {
    if (mode == Mode::kClose) co_return nb::none();
    raise_now(PyExc_StopAsyncIteration, nullptr);
  }
  if (!g->started) {
    if (mode == Mode::kSend && !value.is_none())
      raise_now(PyExc_TypeError, "can't send non-None value to a just-started async generator");
    if (mode != Mode::kSend) {  // nothing ran: it ends at once
      // With no co_yield reached yet there is nowhere to raise, so the body is never entered:
      // aclose() returns None and athrow() gives its exception straight back to the caller.
      close_frame(g);
      if (mode == Mode::kClose) co_return nb::none();
      std::rethrow_exception(error_from(value.ptr()));
    }
    g->started = true;
    first_iteration(g, self.ptr());
  }
  GenPromiseBase* p = g->p;
  // Borrowed: the value parameter keeps the object alive until the generator stops, and the
  // pointer is reset after the await.
  p->sent = mode == Mode::kSend ? value.ptr() : nullptr;
  if (mode == Mode::kThrow) p->thrown = error_from(value.ptr());
  if (mode == Mode::kClose) {
    nb::object exit = nb::steal(PyObject_CallNoArgs(PyExc_GeneratorExit));
    // Raised by YieldAwait::await_resume() when the generator resumes at its co_yield, just as for
    // athrow().
    p->thrown = error_from(exit.ptr());
  }
  // Should this frame be destroyed while the generator runs (its coroutine
  // collected mid-step), the generator cannot be resumed any more.
  struct Running {
    GenObject* g;
    ~Running() {
      if (g->running) {
        g->running = false;
        close_frame(g);
      }
    }
  } running{g};
  // Set only once the guard above exists. On the normal path the flag is cleared right after the
  // await, which makes the guard's destructor do nothing.
  g->running = true;
  // Control comes back here when the generator reaches a co_yield, with has_value set, or its
  // final suspend, with has_value false.
  co_await Advance{g->h, p};
  g->running = false;
  p->sent = nullptr;
  if (p->has_value) {
    p->has_value = false;
    // Conversion also empties the promise's value slot, so it happens in close mode too, before
    // the yielded value is rejected. The frame stays suspended at that co_yield and can still be
    // advanced.
    PyObject* v = g->convert(p);
    if (!v) throw nb::python_error();
    nb::object out = nb::steal(v);
    if (mode == Mode::kClose) raise_now(PyExc_RuntimeError, "async generator ignored GeneratorExit");
    co_return out;
  }
  // Moved out first, because close_frame() destroys the promise that p points to.
  std::exception_ptr err = std::exchange(p->error, nullptr);
  close_frame(g);
  if (!err) {
    if (mode == Mode::kClose) co_return nb::none();
    raise_now(PyExc_StopAsyncIteration, nullptr);
  }
  // Tested before the leak checks below: for aclose() these two exceptions mean the generator
  // ended, and they must not turn into a RuntimeError.
  if (mode == Mode::kClose && (matches(err, PyExc_GeneratorExit) || matches(err, PyExc_StopAsyncIteration)))
    co_return nb::none();
  if (matches(err, PyExc_StopAsyncIteration)) raise_leaked(err, "async generator raised StopAsyncIteration");
  if (matches(err, PyExc_StopIteration)) raise_leaked(err, "async generator raised StopIteration");
  std::rethrow_exception(err);
}

// Returns a new reference to the coroutine for one step, or nullptr with a Python error set if
// creating it throws.
PyObject* start(PyObject* self, PyObject* value, Mode mode) {
  try {
    return to_python(step(nb::borrow(self), nb::borrow(value), mode)).release().ptr();
  } catch (...) {
    set_error(std::current_exception());
    return nullptr;
  }
}

PyObject* gen_anext(PyObject* self) { return start(self, Py_None, Mode::kSend); }
PyObject* gen_asend(PyObject* self, PyObject* value) { return start(self, value, Mode::kSend); }
PyObject* gen_aclose(PyObject* self, PyObject*) { return start(self, Py_None, Mode::kClose); }

PyObject* gen_athrow(PyObject* self, PyObject* const* args, Py_ssize_t n) {
  PyObject* exc = exception_from_args(args, n);
  if (!exc) return nullptr;
  PyObject* r = start(self, exc, Mode::kThrow);
  // start() takes its own reference to the exception, so the one from exception_from_args() is
  // released whether or not it succeeded.
  Py_DECREF(exc);
  return r;
}

PyObject* gen_aiter(PyObject* self) { return Py_NewRef(self); }

PyObject* gen_qualname(PyObject* self, void*) {
  std::string q = qualname_of(gen(self)->function);
  return PyUnicode_FromStringAndSize(q.data(), Py_ssize_t(q.size()));
}

PyObject* gen_name(PyObject* self, void*) {
  std::string q = qualname_of(gen(self)->function);
  // Keeps the part after the last dot: "Feed.items" gives "items", and a name without a dot is
  // returned whole.
  size_t dot = q.rfind('.');
  std::string n = dot == std::string::npos ? q : q.substr(dot + 1);
  return PyUnicode_FromStringAndSize(n.data(), Py_ssize_t(n.size()));
}

PyObject* gen_running(PyObject* self, void*) { return PyBool_FromLong(gen(self)->running); }

PyObject* gen_repr(PyObject* self) {
  PyObject* q = gen_qualname(self, nullptr);
  if (!q) return nullptr;
  PyObject* r = PyUnicode_FromFormat("<native async_generator object %U at %p>", q, self);
  Py_DECREF(q);
  return r;
}

// An unfinished generator that met the loop's hooks is handed to the loop's
// finalizer, which schedules aclose() (resurrecting it meanwhile).
void gen_finalize(PyObject* self) {
  GenObject* g = gen(self);
  if (!g->h || !g->started || g->running || !g->finalizer) return;
  // Finalizers can run while an exception is propagating, so the indicator is saved here and
  // restored after the hook.
  PyObject *t, *v, *tb;
  PyErr_Fetch(&t, &v, &tb);
  // Taking the hook out of the object means it is called at most once; when the generator dies
  // again, gen_dealloc() finds no finalizer and goes straight to destroying the frame.
  PyObject* finalizer = std::exchange(g->finalizer, nullptr);
  PyObject* r = PyObject_CallOneArg(finalizer, self);
  Py_DECREF(finalizer);
  if (r)
    Py_DECREF(r);
  else
    PyErr_WriteUnraisable(self);
  PyErr_Restore(t, v, tb);
}

// While a step runs, the generator frame's parameters are on that step's
// stack and visited through it; otherwise the generator visits them.
int gen_traverse(PyObject* self, visitproc visit, void* arg) {
  GenObject* g = gen(self);
  Py_VISIT(Py_TYPE(self));
  Py_VISIT(g->finalizer);
  // Visiting the parameters from both places would make the collector subtract the same reference
  // twice and could make a live object look unreachable.
  if (g->h && !g->running)
    for (int i = 0; i < g->p->nparams; ++i) Py_VISIT(g->p->params[i]->ptr());
  return 0;
}

int gen_clear(PyObject* self) {
  GenObject* g = gen(self);
  // The frame is in use by a step, and destroying it here would leave that step waiting on freed
  // memory. Otherwise clearing finishes the generator, and a later anext raises
  // StopAsyncIteration.
  if (g->running) return 0;
  Py_CLEAR(g->finalizer);
  close_frame(g);
  return 0;
}

void gen_dealloc(PyObject* self) {
  GenObject* g = gen(self);
  // Untracked first so that a collection triggered during teardown does not traverse a
  // half-destroyed object.
  PyObject_GC_UnTrack(self);
  if (g->weakrefs) PyObject_ClearWeakRefs(self);
  if (g->h && g->finalizer) {
    // The finalizer may resurrect the object, which must then be tracked again; if it does not,
    // tracking is undone and teardown goes on.
    PyObject_GC_Track(self);
    if (PyObject_CallFinalizerFromDealloc(self) < 0) return;  // resurrected by the finalizer
    PyObject_GC_UnTrack(self);
  }
  Py_CLEAR(g->finalizer);
  close_frame(g);  // runs the frame's destructors
  // Instances of a heap type hold a reference to it, so the type is read before the memory is
  // freed and released afterwards.
  PyTypeObject* tp = Py_TYPE(self);
  tp->tp_free(self);
  Py_DECREF(tp);
}

PyMethodDef gen_methods[] = {
    {"asend", gen_asend, METH_O, "asend(v) -> send 'v' in generator."},
    {"athrow", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(gen_athrow)), METH_FASTCALL,
     "athrow(value)\nathrow(type[,value[,tb]])\n\nraise exception in generator."},
    {"aclose", gen_aclose, METH_NOARGS, "aclose() -> raise GeneratorExit inside generator."},
    {nullptr, nullptr, 0, nullptr}};

PyGetSetDef gen_getset[] = {
    {"__name__", gen_name, nullptr, nullptr, nullptr},
    {"__qualname__", gen_qualname, nullptr, nullptr, nullptr},
    {"ag_running", gen_running, nullptr, nullptr, nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr}};

// PyType_FromSpec learns from this entry where the weak reference list is; without it, instances
// could not be weakly referenced.
PyMemberDef gen_members[] = {
    {"__weaklistoffset__", T_PYSSIZET, Py_ssize_t(offsetof(GenObject, weakrefs)), READONLY, nullptr},
    {nullptr, 0, 0, 0, nullptr}};

PyType_Slot gen_slots[] = {
    {Py_tp_dealloc, reinterpret_cast<void*>(gen_dealloc)},
    {Py_tp_traverse, reinterpret_cast<void*>(gen_traverse)},
    {Py_tp_clear, reinterpret_cast<void*>(gen_clear)},
    {Py_tp_finalize, reinterpret_cast<void*>(gen_finalize)},
    {Py_tp_repr, reinterpret_cast<void*>(gen_repr)},
    {Py_tp_methods, gen_methods},
    {Py_tp_getset, gen_getset},
    {Py_tp_members, gen_members},
    {Py_am_aiter, reinterpret_cast<void*>(gen_aiter)},
    {Py_am_anext, reinterpret_cast<void*>(gen_anext)},
    {0, nullptr}};

// Python code cannot instantiate the type, so instances come from wrap_generator(), which fills in
// the fields.
PyType_Spec gen_spec = {
    "kestrune.native_async_generator", int(sizeof(GenObject)), 0,
    Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_GC | Py_TPFLAGS_DISALLOW_INSTANTIATION, gen_slots};

// Creates the type on first use and registers it with collections.abc.AsyncGenerator, so that
// isinstance checks against that class succeed. Returns nullptr with an error set on failure and
// caches nothing then, so a later call tries again.
PyTypeObject* generator_type() noexcept {
  if (g_gen_type) return g_gen_type;
  PyObject* tp = PyType_FromSpec(&gen_spec);
  if (!tp) return nullptr;
  PyObject* abc = PyImport_ImportModule("collections.abc");
  PyObject* base = abc ? PyObject_GetAttrString(abc, "AsyncGenerator") : nullptr;
  PyObject* r = base ? PyObject_CallMethod(base, "register", "O", tp) : nullptr;
  Py_XDECREF(base);
  Py_XDECREF(abc);
  if (!r) {
    Py_DECREF(tp);
    return nullptr;
  }
  Py_DECREF(r);
  if (g_gen_type) {
    Py_DECREF(tp);  // another thread won while the import released the GIL
  } else {
    g_gen_type = reinterpret_cast<PyTypeObject*>(tp);  // kept for the process
  }
  return g_gen_type;
}

}  // namespace

PyObject* wrap_generator(std::coroutine_handle<> h, GenPromiseBase* p, YieldConvert convert) noexcept {
  PyTypeObject* tp = generator_type();
  GenObject* o = tp ? PyObject_GC_New(GenObject, tp) : nullptr;
  if (!o) {
    // Ownership was passed in, so the frame is destroyed on failure too, with the error that
    // caused it preserved.
    nb::error_scope keep;
    h.destroy();
    return nullptr;
  }
  o->h = h;
  o->p = p;
  o->convert = convert;
  // Copied out of the promise so that __name__ and repr still work after the frame is gone.
  o->function = p->function;
  o->finalizer = nullptr;
  o->weakrefs = nullptr;
  o->started = false;
  o->running = false;
  // PyObject_GC_New leaves the fields uninitialised, so tracking has to wait until gen_traverse()
  // can read them.
  PyObject_GC_Track(o);
  return reinterpret_cast<PyObject*>(o);
}

}  // namespace kestrune::aio::detail
