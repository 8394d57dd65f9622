// Python values to JSON trees, and trees to text.
#include "kestrune/core/json/limits.hpp"
#include "kestrune/core/py/json.hpp"
#include "kestrune/core/py/json_text.hpp"
#include "kestrune/core/py/json_write.hpp"

#include <algorithm>
#include <cmath>
#include <vector>

namespace kestrune::py {
namespace {

std::string utf8(PyObject* str) {
  Py_ssize_t size = 0;
  const char* data = PyUnicode_AsUTF8AndSize(str, &size);
  // Encoding fails for a str with a lone surrogate, and Python's own exception is passed on.
  if (!data) throw nb::python_error();
  return std::string(data, static_cast<size_t>(size));
}

std::string key_text(PyObject* k) {
  if (PyUnicode_Check(k)) return utf8(k);
  std::string out;
  if (!append_key_text(out, k)) raise_bad_key(k);
  return out;
}

// Converts one value recursively: convert() handles scalars itself and sends lists, tuples and
// dicts to container(), which calls convert() again for each member. The size of `stack` is the
// current nesting depth. An exception leaves the stack unpopped, so a Converter serves a single
// to_json() call.
struct Converter {
  std::vector<PyObject*> stack;  // containers being converted, for cycles

  Json convert(nb::handle value) {
    PyObject* o = value.ptr();
    if (o == Py_None) return nullptr;
    // The bool singletons are tested before PyLong_Check(), which accepts them too and would turn
    // them into 1 and 0.
    if (o == Py_True) return true;
    if (o == Py_False) return false;
    if (PyLong_Check(o)) return integer(o);
    if (PyFloat_Check(o)) return PyFloat_AsDouble(o);
    if (PyUnicode_Check(o)) return utf8(o);
    if (PyList_Check(o) || PyTuple_Check(o) || PyDict_Check(o)) return container(value);
    raise_not_serializable(o);
  }

  // Keeps the value exact or raises: int64 is tried first, then uint64 for 2**63 to 2**64-1. Both
  // 2**64 and -2**63-1 end in OverflowError rather than in a rounded float.
  static Json integer(PyObject* o) {
    int overflow = 0;
    long long v = PyLong_AsLongLongAndOverflow(o, &overflow);
    if (overflow == 0) {
      if (v == -1 && PyErr_Occurred()) throw nb::python_error();
      return static_cast<std::int64_t>(v);
    }
    if (overflow > 0) {
      unsigned long long u = PyLong_AsUnsignedLongLong(o);
      if (!PyErr_Occurred()) return static_cast<std::uint64_t>(u);
      PyErr_Clear();
    }
    raise_int_too_large();
  }

  Json container(nb::handle value) {
    PyObject* o = value.ptr();
    // Cycles are looked for only at the depth limit, so ordinary input pays for no search per
    // container. A list that contains itself is pushed until the stack is full and is then found
    // there; input that is merely deep gets the other message.
    if (stack.size() >= json::kMaxDepth) {
      for (PyObject* seen : stack)
        if (seen == o) throw nb::value_error(json::kCircularReference);
      throw nb::value_error(json::kNestedTooDeeply);
    }
    stack.push_back(o);
    Json out;
    if (PyDict_Check(o)) {
      out = Json::object();
      // Iterate over a snapshot of the items: converting may run Python code.
      nb::object items = nb::steal(PyDict_Items(o));
      if (!items.is_valid()) throw nb::python_error();
      // A dict's str keys are unique, so members are appended without the
      // linear lookup of ordered_json's operator[]; other keys are turned
      // into text and may collide (json.dumps then writes both; we keep one).
      auto& members = out.get_ref<Json::object_t&>();
      for (nb::handle item : nb::borrow<nb::list>(items)) {
        PyObject* k = PyTuple_GET_ITEM(item.ptr(), 0);
        Json v = convert(PyTuple_GET_ITEM(item.ptr(), 1));
        if (PyUnicode_CheckExact(k))
          members.Container::emplace_back(utf8(k), std::move(v));
        else
          out[key_text(k)] = std::move(v);
      }
    } else {
      out = Json::array();
      // The PySequence_Fast macros read lists and tuples in place; nothing else gets here, as
      // convert() admits only those two and dicts, which took the branch above.
      Py_ssize_t n = PySequence_Fast_GET_SIZE(o);
      for (Py_ssize_t i = 0; i < n; ++i) out.push_back(convert(PySequence_Fast_GET_ITEM(o, i)));
    }
    stack.pop_back();
    return out;
  }
};

// Iterating over a JSON object yields its member values, so one loop serves arrays and objects
// alike. The first NaN or infinity ends the walk by throwing.
void check_finite(const Json& v) {
  if (v.is_number_float() && !std::isfinite(v.get<double>()))
    raise_not_finite();
  if (v.is_structured())
    for (const auto& item : v) check_finite(item);
}

}  // namespace

std::string float_repr(double d) {
  // NaN and infinities are handled here because repr() spells them in lower case, unlike the NaN
  // and Infinity of Python's JSON text.
  if (std::isnan(d)) return "nan";
  if (std::isinf(d)) return d > 0 ? "inf" : "-inf";
  std::string out;
  json::append_float_repr(out, d);
  return out;
}

Json to_json(nb::handle value) {
  Converter c;
  return c.convert(value);
}

std::string dumps_python(const Json& value, bool sort_keys) {
  std::string out;
  json::append_python_text(out, value, sort_keys);
  return out;
}

std::string dumps_wire(const Json& value) {
  check_finite(value);
  return json::dump(value);
}

}  // namespace kestrune::py
