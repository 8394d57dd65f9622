#include "kestrune/storage/redis/json_codec.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>

#include "kestrune/core/py/json_read.hpp"
#include "kestrune/core/py/json_text.hpp"

namespace kestrune::redis {
namespace {

constexpr int kMaxDepth = 200;  // deeper values go to the json module

nb::handle json_function(const char* name) {
  return nb::object(nb::module_::import_("json").attr(name)).release();
}

// Thrown when the fast path cannot produce exactly what the json module would.
struct Fallback {};

class Encoder {
 public:
  // Starts with room for a text like the last one (values of one cache tend
  // to be alike); written under the GIL.
  Encoder() { out.reserve(size_hint); }
  // Call once the text is complete, before `out` is moved away.
  void remember_size() const {
    size_hint = std::max<size_t>(256, std::min<size_t>(out.size() + out.size() / 8, 1 << 20));
  }

  static inline size_t size_hint = 256;
  std::string out;

  void value(PyObject* v, int depth) {
    if (depth > kMaxDepth) throw Fallback{};
    if (v == Py_None) {
      out += "null";
    } else if (v == Py_True) {
      out += "true";
    } else if (v == Py_False) {
      out += "false";
    } else if (PyUnicode_CheckExact(v)) {
      string(v);
    } else if (PyLong_CheckExact(v)) {
      integer(v);
    } else if (PyFloat_CheckExact(v)) {
      real(PyFloat_AS_DOUBLE(v));
    } else if (PyList_CheckExact(v) || PyTuple_CheckExact(v)) {
      Py_ssize_t n = PySequence_Fast_GET_SIZE(v);
      PyObject** items = PySequence_Fast_ITEMS(v);
      out.push_back('[');
      for (Py_ssize_t i = 0; i < n; ++i) {
        if (i) out += ", ";
        value(items[i], depth + 1);
      }
      out.push_back(']');
    } else if (PyDict_CheckExact(v)) {
      out.push_back('{');
      Py_ssize_t pos = 0;
      PyObject *key, *item;
      bool first = true;
      while (PyDict_Next(v, &pos, &key, &item)) {
        if (!first) out += ", ";
        first = false;
        dict_key(key);
        out += ": ";
        value(item, depth + 1);
      }
      out.push_back('}');
    } else {
      throw Fallback{};
    }
  }

 private:
  void dict_key(PyObject* k) {
    if (PyUnicode_CheckExact(k)) {
      string(k);
      return;
    }
    out.push_back('"');
    if (k == Py_True) {
      out += "true";
    } else if (k == Py_False) {
      out += "false";
    } else if (k == Py_None) {
      out += "null";
    } else if (PyLong_CheckExact(k)) {
      integer(k);
    } else if (PyFloat_CheckExact(k)) {
      real(PyFloat_AS_DOUBLE(k));
    } else {
      throw Fallback{};
    }
    out.push_back('"');
  }

  void integer(PyObject* v) {
    int overflow = 0;
    long long n = PyLong_AsLongLongAndOverflow(v, &overflow);
    if (overflow != 0) throw Fallback{};
    if (n == -1 && PyErr_Occurred()) {
      PyErr_Clear();
      throw Fallback{};
    }
    char buf[24];
    auto [end, ec] = std::to_chars(buf, buf + sizeof buf, n);
    (void)ec;
    out.append(buf, end);
  }

  void real(double d) {
    if (std::isnan(d)) {
      out += "NaN";
    } else if (std::isinf(d)) {
      out += d > 0 ? "Infinity" : "-Infinity";
    } else {
      py::append_float_repr(out, d);
    }
  }

  // ensure_ascii: everything outside space..tilde is escaped.
  void string(PyObject* s) { py::append_ascii_string(out, s); }
};

}  // namespace

nb::object json_dumps(nb::handle value) {
  static nb::handle dumps = json_function("dumps");
  Encoder encoder;
  try {
    encoder.value(value.ptr(), 0);
  } catch (Fallback&) {
    return dumps(value);
  }
  encoder.remember_size();
  return nb::steal(PyUnicode_FromStringAndSize(encoder.out.data(),
                                               static_cast<Py_ssize_t>(encoder.out.size())));
}

std::string json_dumps_text(nb::handle value) {
  Encoder encoder;
  try {
    encoder.value(value.ptr(), 0);
  } catch (Fallback&) {
    static nb::handle dumps = json_function("dumps");
    nb::object text = dumps(value);
    Py_ssize_t size = 0;
    const char* data = PyUnicode_AsUTF8AndSize(text.ptr(), &size);
    if (!data) throw nb::python_error();
    return std::string(data, static_cast<size_t>(size));
  }
  encoder.remember_size();
  return std::move(encoder.out);
}

nb::object json_loads(nb::handle text) {
  static nb::handle loads = json_function("loads");
  Py_ssize_t size = 0;
  const char* data = PyUnicode_Check(text.ptr()) ? PyUnicode_AsUTF8AndSize(text.ptr(), &size) : nullptr;
  if (!data) {
    PyErr_Clear();
    return loads(text);
  }
  // What the reader refuses (lone surrogates, deep nesting, malformed text)
  // goes to the json module, which keeps the first and words the errors.
  nb::object value = py::read_python(std::string_view(data, static_cast<size_t>(size)), py::Numbers::kPython);
  return value.is_valid() ? value : loads(text);
}

}  // namespace kestrune::redis
