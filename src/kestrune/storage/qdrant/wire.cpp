#include "kestrune/storage/qdrant/wire.hpp"

#include <charconv>
#include <cmath>
#include <cstdint>

#include "kestrune/core/py/json_text.hpp"
#include "kestrune/storage/qdrant/models.hpp"

namespace kestrune::qdrant {
namespace {

constexpr int kMaxDepth = 200;

// Room one float takes at most: sign, 17 digits, point, exponent, ".0".
constexpr size_t kFloatRoom = 32;

// Writes `d` at `p` (kFloatRoom bytes available) and returns the end.
char* format_float(char* p, double d) {
  if (!std::isfinite(d)) throw nb::value_error("Out of range float values are not JSON compliant");
  char* end = std::to_chars(p, p + kFloatRoom, d).ptr;
  for (char* q = p; q != end; ++q)
    if (*q == '.' || *q == 'e') return end;
  *end++ = '.';
  *end++ = '0';
  return end;
}

void write_float(std::string& out, double d) {
  char buf[kFloatRoom];
  out.append(buf, format_float(buf, d));
}

void write_int(std::string& out, PyObject* o) {
  int overflow = 0;
  long long v = PyLong_AsLongLongAndOverflow(o, &overflow);
  char buf[32];
  if (overflow == 0) {
    if (v == -1 && PyErr_Occurred()) throw nb::python_error();
    out.append(buf, std::to_chars(buf, buf + sizeof buf, v).ptr);
    return;
  }
  if (overflow > 0) {
    unsigned long long u = PyLong_AsUnsignedLongLong(o);
    if (!PyErr_Occurred()) {
      out.append(buf, std::to_chars(buf, buf + sizeof buf, u).ptr);
      return;
    }
    PyErr_Clear();
  }
  PyErr_SetString(PyExc_OverflowError, "int too large to convert to JSON");
  throw nb::python_error();
}

void write_str(std::string& out, PyObject* o) {
  Py_ssize_t size = 0;
  const char* s = PyUnicode_AsUTF8AndSize(o, &size);
  if (!s) throw nb::python_error();
  kestrune::py::append_utf8_string(out, std::string_view(s, static_cast<size_t>(size)));
}

void write(std::string& out, PyObject* o, int depth);

void write_sequence(std::string& out, PyObject* o, int depth) {
  Py_ssize_t n = PySequence_Fast_GET_SIZE(o);
  PyObject** items = PySequence_Fast_ITEMS(o);
  out += '[';
  // Vectors: a leading run of floats is formatted straight into the string.
  Py_ssize_t i = 0;
  if (n > 0 && PyFloat_CheckExact(items[0])) {
    size_t start = out.size();
    out.resize(start + static_cast<size_t>(n) * (kFloatRoom + 1));
    char* p = out.data() + start;
    for (; i < n && PyFloat_CheckExact(items[i]); ++i) {
      if (i) *p++ = ',';
      p = format_float(p, PyFloat_AS_DOUBLE(items[i]));
    }
    out.resize(static_cast<size_t>(p - out.data()));
  }
  for (; i < n; ++i) {
    if (i) out += ',';
    PyObject* item = items[i];
    if (PyFloat_CheckExact(item))
      write_float(out, PyFloat_AS_DOUBLE(item));
    else
      write(out, item, depth + 1);
  }
  out += ']';
}

void write_dict(std::string& out, PyObject* o, int depth) {
  out += '{';
  PyObject *k, *v;
  Py_ssize_t pos = 0;
  bool first = true;
  while (PyDict_Next(o, &pos, &k, &v)) {
    if (!PyUnicode_Check(k)) throw nb::type_error("keys must be str");
    if (!first) out += ',';
    first = false;
    write_str(out, k);
    out += ':';
    write(out, v, depth + 1);
  }
  out += '}';
}

void write_model(std::string& out, PyObject* o, int depth) {
  nb::object fields = nb::getattr(nb::handle(reinterpret_cast<PyObject*>(Py_TYPE(o))), "_fields");
  out += '{';
  bool first = true;
  for (nb::handle name : fields) {
    nb::object value = nb::steal(PyObject_GetAttr(o, name.ptr()));
    if (!value.is_valid()) throw nb::python_error();
    if (value.is_none()) continue;
    if (!first) out += ',';
    first = false;
    write_str(out, name.ptr());
    out += ':';
    write(out, value.ptr(), depth + 1);
  }
  out += '}';
}

void write(std::string& out, PyObject* o, int depth) {
  if (depth > kMaxDepth) throw nb::value_error("JSON value nested too deeply");
  if (o == Py_None) {
    out += "null";
  } else if (o == Py_True) {
    out += "true";
  } else if (o == Py_False) {
    out += "false";
  } else if (PyFloat_Check(o)) {
    write_float(out, PyFloat_AsDouble(o));
  } else if (PyLong_Check(o)) {
    write_int(out, o);
  } else if (PyUnicode_Check(o)) {
    write_str(out, o);  // str-valued enum members are their text
  } else if (PyList_Check(o) || PyTuple_Check(o)) {
    write_sequence(out, o, depth);
  } else if (PyDict_Check(o)) {
    write_dict(out, o, depth);
  } else if (models::is_model(o)) {
    write_model(out, o, depth);
  } else {
    throw nb::type_error(("Object of type " + std::string(Py_TYPE(o)->tp_name) +
                          " is not JSON serializable").c_str());
  }
}

}  // namespace

void write_json(std::string& out, nb::handle value) { write(out, value.ptr(), 0); }

}  // namespace kestrune::qdrant
