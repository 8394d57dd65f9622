#include "kestrune/embeddings/tracing.hpp"

#include <structmember.h>

#include <cstdint>
#include <iterator>
#include <memory>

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

// A new interned str: a lookup by it finds the entry by identity.
nb::handle interned(const char* text) {
  PyObject* made = PyUnicode_InternFromString(text);
  if (!made) throw nb::python_error();
  return made;
}

// The names a span's calls use, made once and kept for the process.
struct CallNames {
  nb::handle start_span = interned("start_span");
  nb::handle enter = interned("__enter__");
  nb::handle exit = interned("__exit__");
  // start_span's named arguments, in the order they are passed.
  nb::handle start_kwnames = nb::make_tuple("kind", "attributes", "tracer_name").release();
  // What the tracing module's own start_span and its context manager use.
  nb::handle span_class = interned("Span");
  nb::handle span_kind = interned("SPAN_KIND");
  nb::handle ids = interned("_ids");
  nb::handle now = interned("_now");
  nb::handle current = interned("_current");
  nb::handle finished = interned("_finished");
  nb::handle append = interned("append");
  nb::handle unset = interned("UNSET");
  nb::handle ok = interned("OK");
};

const CallNames& call_names() {
  static const CallNames* names = new CallNames();  // made with the GIL held; never freed
  return *names;
}

// The fields of the tracing module's Span, in the order its constructor
// sets them.
enum Field { kName, kKind, kTracerName, kAttributes, kSpanId, kParentId, kStatus, kStatusMessage, kEvents,
             kStartTime, kEndTime, kFieldCount };
constexpr const char* kFieldNames[kFieldCount] = {
    "name", "kind", "tracer_name", "attributes", "span_id", "parent_id",
    "status", "status_message", "events", "start_time", "end_time"};

// The tracing module, its own start_span and Span, and where each field of
// a Span lies (its __slots__), found once and kept for the process. Spans
// are opened here only when every field is a writable object slot, which is
// what a store to the field then amounts to.
struct OwnTracing {
  PyObject* module = nullptr;
  PyObject* start_span = nullptr;
  PyTypeObject* span_class = nullptr;
  Py_ssize_t offsets[kFieldCount] = {};
  bool slotted = true;
};

const OwnTracing& own_tracing() {
  static const OwnTracing* own = [] {
    auto made = std::make_unique<OwnTracing>();
    nb::object module = nb::steal(PyImport_ImportModule("kestrune.observability"));
    if (!module.is_valid()) throw nb::python_error();
    made->start_span = nb::object(module.attr(call_names().start_span)).release().ptr();
    nb::object span_class = module.attr(call_names().span_class);
    if (!PyType_Check(span_class.ptr())) throw nb::type_error("kestrune.observability.Span is no class");
    made->span_class = reinterpret_cast<PyTypeObject*>(span_class.release().ptr());
    for (int f = 0; f < kFieldCount; ++f) {
      PyObject* field = _PyType_Lookup(made->span_class, interned(kFieldNames[f]).ptr());
      const PyMemberDef* member =
          field && Py_IS_TYPE(field, &PyMemberDescr_Type) ? reinterpret_cast<PyMemberDescrObject*>(field)->d_member : nullptr;
      if (!member || member->type != T_OBJECT_EX || (member->flags & READONLY)) {
        made->slotted = false;
        break;
      }
      made->offsets[f] = member->offset;
    }
    made->module = module.release().ptr();
    return made.release();
  }();
  return *own;
}

PyObject*& slot(nb::handle span, Field f) {
  return *reinterpret_cast<PyObject**>(reinterpret_cast<char*>(span.ptr()) + own_tracing().offsets[f]);
}

void set_field(nb::handle span, Field f, nb::handle value) { Py_XSETREF(slot(span, f), Py_NewRef(value.ptr())); }

nb::object get_field(nb::handle span, Field f) {
  PyObject* value = slot(span, f);
  if (!value) {
    PyErr_SetString(PyExc_AttributeError, kFieldNames[f]);
    throw nb::python_error();
  }
  return nb::borrow(value);
}

nb::object checked(PyObject* result) {
  if (!result) throw nb::python_error();
  return nb::steal(result);
}

// The globals an own span reads, as the tracing module binds them now.
// They are looked up again only when the module's dict has changed since
// (its version tag moves on every change), as Python's own global lookups do.
struct TracingGlobals {
  PyObject* span_class;
  PyObject* span_kind;
  PyObject* ids;
  PyObject* now;
  PyObject* current;
  PyObject* finished;
};

const TracingGlobals& tracing_globals() {
  static std::uint64_t seen = 0;  // 0: never looked up (no dict has version 0)
  static TracingGlobals found;    // borrowed: the dict holds them while its version stays
  auto* dict = reinterpret_cast<PyDictObject*>(PyModule_GetDict(own_tracing().module));
  if (dict->ma_version_tag == seen) return found;
  const CallNames& n = call_names();
  PyObject** slots[] = {&found.span_class, &found.span_kind, &found.ids, &found.now, &found.current, &found.finished};
  nb::handle names[] = {n.span_class, n.span_kind, n.ids, n.now, n.current, n.finished};
  for (std::size_t i = 0; i < std::size(names); ++i) {
    PyObject* value = PyDict_GetItemWithError(reinterpret_cast<PyObject*>(dict), names[i].ptr());
    if (!value) {
      seen = 0;
      if (!PyErr_Occurred()) PyErr_SetObject(PyExc_AttributeError, names[i].ptr());
      throw nb::python_error();
    }
    *slots[i] = value;
  }
  seen = dict->ma_version_tag;
  return found;
}

// Whether `start_span` is the tracing module's own, making that module's own
// Span: then the span is opened here.
bool opens_here(nb::handle start_span) {
  const OwnTracing& own = own_tracing();
  if (start_span.ptr() != own.start_span || !own.slotted) return false;
  return tracing_globals().span_class == reinterpret_cast<PyObject*>(own.span_class);
}

// start_span(name, kind=kind, attributes=attributes, tracer_name=tracer) as
// the tracing module defines it: a Span of {SPAN_KIND: kind, **attributes}
// (`fill` adds the `count` attributes) with the next id, started now. Its
// attributes have room for `room` more.
nb::object new_own_span(nb::handle name, nb::handle kind, Py_ssize_t count, TracedSpan::Fill fill,
                        const void* source, nb::handle tracer, Py_ssize_t room) {
  const CallNames& n = call_names();
  const TracingGlobals& globals = tracing_globals();
  // Held here: what runs below (the clock, the counter) may rebind them.
  nb::object span_kind = nb::borrow(globals.span_kind), ids = nb::borrow(globals.ids), now = nb::borrow(globals.now);
  nb::object all = checked(_PyDict_NewPresized(1 + count + room));
  if (PyDict_SetItem(all.ptr(), span_kind.ptr(), kind.ptr()) < 0) throw nb::python_error();
  fill(all.ptr(), source);
  PyTypeObject* type = own_tracing().span_class;
  nb::object span = checked(type->tp_alloc(type, 0));
  PyObject* next_id = PyIter_Next(ids.ptr());
  if (!next_id && !PyErr_Occurred()) PyErr_SetNone(PyExc_StopIteration);  // as next() raises
  nb::object id = checked(next_id);
  nb::object started = checked(PyObject_CallNoArgs(now.ptr()));
  nb::list events;
  const nb::handle fields[kFieldCount] = {name, kind, tracer, all, id, Py_None, n.unset, Py_None, events, started,
                                          Py_None};
  for (int f = 0; f < kFieldCount; ++f) set_field(span, Field(f), fields[f]);
  return span;
}

void update_from_dict(PyObject* dict, const void* source) {
  if (PyDict_Update(dict, static_cast<PyObject*>(const_cast<void*>(source))) < 0) throw nb::python_error();
}

void update_from_pairs(PyObject* dict, const void* source) {
  for (const auto& [key, value] : *static_cast<const std::span<const TracedSpan::Attribute>*>(source))
    if (PyDict_SetItem(dict, key.ptr(), value.ptr()) < 0) throw nb::python_error();
}

// context.__exit__(type, value, traceback)
void call_exit(nb::handle context, nb::handle type, nb::handle value, nb::handle traceback) {
  PyObject* args[] = {context.ptr(), type.ptr(), value.ptr(), traceback.ptr()};
  checked(PyObject_VectorcallMethod(call_names().exit.ptr(), args, 4, nullptr));
}

}  // namespace

TracedSpan::TracedSpan(nb::handle module, nb::handle name, nb::handle kind, nb::dict attributes,
                       nb::handle tracer, Py_ssize_t room)
    : module_(nb::borrow(module)) {
  open(name, kind, PyDict_GET_SIZE(attributes.ptr()), update_from_dict, attributes.ptr(), tracer, room);
}

TracedSpan::TracedSpan(nb::handle module, nb::handle name, nb::handle kind, std::span<const Attribute> attributes,
                       nb::handle tracer, Py_ssize_t room)
    : module_(nb::borrow(module)) {
  open(name, kind, static_cast<Py_ssize_t>(attributes.size()), update_from_pairs, &attributes, tracer, room);
}

void TracedSpan::open(nb::handle name, nb::handle kind, Py_ssize_t count, Fill fill, const void* source,
                      nb::handle tracer, Py_ssize_t room) {
  const CallNames& n = call_names();
  // A module's attribute is the entry of its dict.
  PyObject* bound = PyModule_CheckExact(module_.ptr())
                        ? PyDict_GetItemWithError(PyModule_GetDict(module_.ptr()), n.start_span.ptr())
                        : nullptr;
  if (!bound && PyErr_Occurred()) throw nb::python_error();
  nb::object start_span = bound ? nb::borrow(bound) : nb::object(module_.attr(n.start_span));
  if (opens_here(start_span)) {
    // Entered as the context manager enters it: the current span is the
    // parent, and the new one becomes current.
    span_ = new_own_span(name, kind, count, fill, source, tracer, room);
    nb::object current = nb::borrow(tracing_globals().current);
    PyObject* parent = nullptr;
    if (PyContextVar_Get(current.ptr(), nullptr, &parent) < 0) throw nb::python_error();
    nb::object parent_span = nb::steal(parent);
    nb::object parent_id = nb::none();
    if (parent_span.is_valid() && !parent_span.is_none()) parent_id = parent_span.attr(kFieldNames[kSpanId]);
    set_field(span_, kParentId, parent_id);
    token_ = checked(PyContextVar_Set(current.ptr(), span_.ptr()));
    open_ = true;
    return;
  }
  // The caller's own dict, when it gave one, is what start_span receives.
  nb::object attributes;
  if (fill == update_from_dict) {
    attributes = nb::borrow(static_cast<PyObject*>(const_cast<void*>(source)));
  } else {
    attributes = nb::dict();
    fill(attributes.ptr(), source);
  }
  PyObject* args[] = {nullptr, name.ptr(), kind.ptr(), attributes.ptr(), tracer.ptr()};
  context_ = checked(PyObject_Vectorcall(start_span.ptr(), args + 1, 1 | PY_VECTORCALL_ARGUMENTS_OFFSET,
                                         n.start_kwnames.ptr()));
  PyObject* self[] = {context_.ptr()};
  span_ = checked(PyObject_VectorcallMethod(n.enter.ptr(), self, 1, nullptr));
  open_ = true;
}

nb::handle TracedSpan::own_attributes() const {
  if (context_.is_valid() || !span_.is_valid()) return {};
  return slot(span_, kAttributes);
}

void TracedSpan::leave_own(bool failed) {
  const CallNames& n = call_names();
  nb::object now = nb::borrow(tracing_globals().now);
  set_field(span_, kEndTime, checked(PyObject_CallNoArgs(now.ptr())));
  if (!failed) {
    int unset = PyObject_RichCompareBool(get_field(span_, kStatus).ptr(), n.unset.ptr(), Py_EQ);
    if (unset < 0) throw nb::python_error();
    if (unset) set_field(span_, kStatus, n.ok);
  }
  nb::object current = nb::borrow(tracing_globals().current);
  if (PyContextVar_Reset(current.ptr(), token_.ptr()) < 0) {
    // Left in another context than it was entered in (a coroutine resumed
    // elsewhere): the span is still ended and kept.
    if (!PyErr_ExceptionMatches(PyExc_ValueError)) throw nb::python_error();
    PyErr_Clear();
  }
  nb::object finished = nb::borrow(tracing_globals().finished);
  PyObject* args[] = {finished.ptr(), span_.ptr()};
  checked(PyObject_VectorcallMethod(n.append.ptr(), args, 2 | PY_VECTORCALL_ARGUMENTS_OFFSET, nullptr));
}

TracedSpan::~TracedSpan() {
  if (!open_) return;
  // Only reached when a caller forgot to close; never let it raise here.
  PyObject *type, *value, *tb;
  PyErr_Fetch(&type, &value, &tb);
  if (context_.is_valid()) {
    PyObject* args[] = {context_.ptr(), Py_None, Py_None, Py_None};
    PyObject* r = PyObject_VectorcallMethod(call_names().exit.ptr(), args, 4, nullptr);
    Py_XDECREF(r);
  } else {
    try {
      leave_own(false);
    } catch (nb::python_error&) {
    }
  }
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
  if (!context_.is_valid()) return leave_own(false);
  call_exit(context_, Py_None, Py_None, Py_None);
}

void TracedSpan::close(const nb::python_error& error) {
  open_ = false;
  if (!context_.is_valid()) return leave_own(true);
  nb::object value = exception_instance(error);
  nb::object tb = nb::steal(PyException_GetTraceback(value.ptr()));
  call_exit(context_, value.type(), value, tb.is_valid() ? tb : nb::none());
}

}  // namespace kestrune::embeddings
