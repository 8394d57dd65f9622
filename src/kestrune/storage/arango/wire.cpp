/*
 * Writes Python values as compact JSON by one recursive walk that appends to the caller's string.
 * append_json starts the walk at any value, while append_json_with_key starts it at a dict and
 * passes down a replacement `_key` that applies to that outermost dict alone. Errors leave as
 * exceptions, and the text written up to that point stays in `out`, so a caller must discard it.
 * The walk reads Python objects throughout and needs the GIL.
 */
#include "kestrune/storage/arango/wire.hpp"

#include <charconv>
#include <cmath>

#include "kestrune/core/py/json_text.hpp"
#include "kestrune/storage/arango/pyvalue.hpp"

namespace kestrune::arango {

namespace {

// Cycles are found by depth alone: a list that contains itself descends until depth 1001 and
// raises. Plain data nested that deeply raises the same error.
constexpr int kMaxDepth = 1000;

// The view points into the UTF-8 buffer cached by the str object and is valid while that object
// lives. A lone surrogate cannot be encoded and raises.
std::string_view utf8(PyObject* s) {
  Py_ssize_t size = 0;
  const char* data = PyUnicode_AsUTF8AndSize(s, &size);
  if (!data) throw nb::python_error();
  return {data, static_cast<size_t>(size)};
}

void append_int(std::string& out, PyObject* o) {
  int overflow = 0;
  long long v = PyLong_AsLongLongAndOverflow(o, &overflow);
  // -1 is both a legal value and the error mark, so the pending Python error decides.
  if (v == -1 && PyErr_Occurred()) throw nb::python_error();
  if (overflow) {
    out += text(o);  // JSON numbers have no size limit
    return;
  }
  char buf[24];
  auto r = std::to_chars(buf, buf + sizeof buf, v);
  out.append(buf, r.ptr);
}

void append_float(std::string& out, double d) {
  if (!std::isfinite(d)) throw nb::value_error("Out of range float values are not JSON compliant");
  char buf[32];
  // This gives the shortest text that reads back as the same double, so 1.0 is written as 1,
  // without a fraction.
  auto r = std::to_chars(buf, buf + sizeof buf, d);
  out.append(buf, r.ptr);
}

void append_key(std::string& out, PyObject* k) {
  if (PyUnicode_Check(k)) return py::append_utf8_string(out, utf8(k));
  out += '"';
  // The bool tests must come before PyLong_Check, because bool is a subclass of int and True would
  // be written as "1". append_value keeps the same order.
  if (k == Py_True) {
    out += "true";
  } else if (k == Py_False) {
    out += "false";
  } else if (k == Py_None) {
    out += "null";
  } else if (PyLong_Check(k)) {
    append_int(out, k);
  } else if (PyFloat_Check(k)) {
    double d = PyFloat_AsDouble(k);
    if (std::isnan(d)) out += "NaN";
    else if (std::isinf(d)) out += d > 0 ? "Infinity" : "-Infinity";
    else out += text(k);
  } else {
    throw nb::type_error(("keys must be str, int, float, bool or None, not " +
                          std::string(Py_TYPE(k)->tp_name)).c_str());
  }
  out += '"';
}

void append_value(std::string& out, PyObject* o, int depth);

void append_dict(std::string& out, PyObject* o, int depth, const std::string_view* key) {
  out += '{';
  Py_ssize_t pos = 0;
  PyObject *k, *v;
  bool first = true, key_written = false;
  while (PyDict_Next(o, &pos, &k, &v)) {
    if (!first) out += ',';
    first = false;
    append_key(out, k);
    out += ':';
    // The dict's own `_key` value is skipped without being serialized. With key "k1", {"_key": 7,
    // "name": "f"} becomes {"_key":"k1","name":"f"}, and {"name": "f"} becomes
    // {"name":"f","_key":"k1"}.
    if (key && PyUnicode_Check(k) && utf8(k) == "_key") {
      py::append_utf8_string(out, *key);
      key_written = true;
    } else {
      append_value(out, v, depth + 1);
    }
  }
  if (key && !key_written) {
    if (!first) out += ',';
    out += "\"_key\":";
    py::append_utf8_string(out, *key);
  }
  out += '}';
}

void append_value(std::string& out, PyObject* o, int depth) {
  if (depth > kMaxDepth) throw nb::value_error("Circular reference detected");
  if (o == Py_None) {
    out += "null";
  } else if (o == Py_True) {
    out += "true";
  } else if (o == Py_False) {
    out += "false";
  } else if (PyUnicode_Check(o)) {
    py::append_utf8_string(out, utf8(o));
  } else if (PyLong_Check(o)) {
    append_int(out, o);
  } else if (PyFloat_Check(o)) {
    append_float(out, PyFloat_AS_DOUBLE(o));
  } else if (PyDict_Check(o)) {
    append_dict(out, o, depth, nullptr);
  } else if (PyList_Check(o) || PyTuple_Check(o)) {
    out += '[';
    Py_ssize_t n = PySequence_Fast_GET_SIZE(o);
    PyObject** items = PySequence_Fast_ITEMS(o);
    for (Py_ssize_t i = 0; i < n; ++i) {
      if (i) out += ',';
      append_value(out, items[i], depth + 1);
    }
    out += ']';
  } else {
    throw nb::type_error(("Object of type " + std::string(Py_TYPE(o)->tp_name) +
                          " is not JSON serializable").c_str());
  }
}

}  // namespace

void append_json(std::string& out, nb::handle value) { append_value(out, value.ptr(), 0); }

void append_json_with_key(std::string& out, nb::handle dict, std::string_view key) {
  if (!PyDict_Check(dict.ptr())) throw nb::type_error("entity must be a dict");
  append_dict(out, dict.ptr(), 0, &key);
}

}  // namespace kestrune::arango
