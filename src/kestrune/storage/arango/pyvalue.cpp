/*
 * Converts Python values to C++ text and integers through the interpreter's own str() and int(),
 * so results agree with what Python code would see. The text variants decide which values skip
 * conversion and hand the rest to text(). A Python failure leaves as nb::python_error, and
 * caught_error_text turns a caught exception into text. Callers must hold the GIL.
 */
#include "kestrune/storage/arango/pyvalue.hpp"

#include <nanobind/stl/string.h>

#include "kestrune/core/py/errors.hpp"
#include "kestrune/core/py/json.hpp"

namespace kestrune::arango {

std::string text(nb::handle v) {
  PyObject* s = PyObject_Str(v.ptr());
  if (!s) throw nb::python_error();
  // Keeps the str alive, and with it the buffer behind data, until the copy is made.
  nb::object owned = nb::steal(s);
  Py_ssize_t size = 0;
  const char* data = PyUnicode_AsUTF8AndSize(s, &size);
  if (!data) throw nb::python_error();
  return std::string(data, static_cast<size_t>(size));
}

std::string text_or_empty(nb::handle v) { return truthy(v) ? text(v) : std::string(); }

std::string text_or_blank(nb::handle v) { return v.is_none() ? std::string() : text(v); }

std::optional<std::string> text_or_null(nb::handle v) {
  if (v.is_none()) return std::nullopt;
  return text(v);
}

std::string json_text(const py::Json& v) {
  if (v.is_string()) return v.get<std::string>();
  return text(py::from_json(v));
}

int64_t to_int(nb::handle v) {
  PyObject* i = PyNumber_Long(v.ptr());
  if (!i) throw nb::python_error();
  nb::object owned = nb::steal(i);
  int64_t out = PyLong_AsLongLong(i);
  // -1 is also a valid result, so a pending error, such as overflow past 64 bits, tells the two
  // apart.
  if (out == -1 && PyErr_Occurred()) throw nb::python_error();
  return out;
}

std::string caught_error_text() {
  try {
    throw;
  } catch (nb::python_error& e) {
    if (!py::is_ordinary_error(e)) throw;
    return text(e.value());
  } catch (const std::exception& e) {
    return e.what();
  }
}

nb::str py_str(const std::string& s) { return nb::str(s.data(), s.size()); }

}  // namespace kestrune::arango
