#include "kestrune/core/py/json.hpp"

#include "kestrune/core/json/ordered_parse.hpp"
#include "kestrune/core/py/json_text.hpp"

#include <cmath>
#include <vector>

namespace kestrune::py {
namespace {

std::string utf8(PyObject* str) {
  Py_ssize_t size = 0;
  const char* data = PyUnicode_AsUTF8AndSize(str, &size);
  if (!data) throw nb::python_error();
  return std::string(data, static_cast<size_t>(size));
}

constexpr int kMaxDepth = 1000;

std::string key_text(nb::handle key) {
  PyObject* k = key.ptr();
  if (PyUnicode_Check(k)) return utf8(k);
  if (k == Py_True) return "true";
  if (k == Py_False) return "false";
  if (k == Py_None) return "null";
  if (PyLong_Check(k)) return utf8(nb::str(key).ptr());
  if (PyFloat_Check(k)) {
    double d = PyFloat_AsDouble(k);
    if (std::isnan(d)) return "NaN";
    if (std::isinf(d)) return d > 0 ? "Infinity" : "-Infinity";
    return float_repr(d);
  }
  throw nb::type_error(
      ("keys must be str, int, float, bool or None, not " +
       std::string(Py_TYPE(k)->tp_name)).c_str());
}

struct Converter {
  std::vector<PyObject*> stack;  // containers being converted, for cycles

  Json convert(nb::handle value) {
    PyObject* o = value.ptr();
    if (o == Py_None) return nullptr;
    if (o == Py_True) return true;
    if (o == Py_False) return false;
    if (PyLong_Check(o)) return integer(o);
    if (PyFloat_Check(o)) return PyFloat_AsDouble(o);
    if (PyUnicode_Check(o)) return utf8(o);
    if (PyList_Check(o) || PyTuple_Check(o) || PyDict_Check(o)) return container(value);
    throw nb::type_error(("Object of type " + std::string(Py_TYPE(o)->tp_name) +
                          " is not JSON serializable").c_str());
  }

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
    PyErr_SetString(PyExc_OverflowError, "int too large to convert to JSON");
    throw nb::python_error();
  }

  Json container(nb::handle value) {
    PyObject* o = value.ptr();
    for (PyObject* seen : stack)
      if (seen == o) throw nb::value_error("Circular reference detected");
    if (stack.size() >= kMaxDepth) throw nb::value_error("JSON value nested too deeply");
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
      Py_ssize_t n = PySequence_Fast_GET_SIZE(o);
      for (Py_ssize_t i = 0; i < n; ++i) out.push_back(convert(PySequence_Fast_GET_ITEM(o, i)));
    }
    stack.pop_back();
    return out;
  }
};

void write_python(std::string& out, const Json& v, bool sort_keys) {
  switch (v.type()) {
    case Json::value_t::null: out += "null"; return;
    case Json::value_t::boolean: out += v.get<bool>() ? "true" : "false"; return;
    case Json::value_t::number_integer: out += std::to_string(v.get<std::int64_t>()); return;
    case Json::value_t::number_unsigned: out += std::to_string(v.get<std::uint64_t>()); return;
    case Json::value_t::number_float: {
      double d = v.get<double>();
      if (std::isnan(d)) out += "NaN";
      else if (std::isinf(d)) out += d > 0 ? "Infinity" : "-Infinity";
      else append_float_repr(out, d);
      return;
    }
    case Json::value_t::string: append_ascii_string(out, v.get_ref<const std::string&>()); return;
    case Json::value_t::array: {
      out.push_back('[');
      bool first = true;
      for (const auto& item : v) {
        if (!first) out += ", ";
        first = false;
        write_python(out, item, sort_keys);
      }
      out.push_back(']');
      return;
    }
    case Json::value_t::object: {
      std::vector<std::pair<const std::string*, const Json*>> members;
      for (auto it = v.begin(); it != v.end(); ++it) members.emplace_back(&it.key(), &it.value());
      if (sort_keys)
        std::stable_sort(members.begin(), members.end(),
                         [](auto& a, auto& b) { return *a.first < *b.first; });
      out.push_back('{');
      bool first = true;
      for (auto& [k, item] : members) {
        if (!first) out += ", ";
        first = false;
        append_ascii_string(out, *k);
        out += ": ";
        write_python(out, *item, sort_keys);
      }
      out.push_back('}');
      return;
    }
    default: out += "null"; return;
  }
}

void check_finite(const Json& v) {
  if (v.is_number_float() && !std::isfinite(v.get<double>()))
    throw nb::value_error("Out of range float values are not JSON compliant");
  if (v.is_structured())
    for (const auto& item : v) check_finite(item);
}

}  // namespace

std::string float_repr(double d) {
  if (std::isnan(d)) return "nan";
  if (std::isinf(d)) return d > 0 ? "inf" : "-inf";
  std::string out;
  append_float_repr(out, d);
  return out;
}

Json to_json(nb::handle value) {
  Converter c;
  return c.convert(value);
}

nb::object from_json(const Json& v) {
  switch (v.type()) {
    case Json::value_t::null: return nb::none();
    case Json::value_t::boolean: return nb::bool_(v.get<bool>());
    case Json::value_t::number_integer: return nb::int_(v.get<std::int64_t>());
    case Json::value_t::number_unsigned: return nb::int_(v.get<std::uint64_t>());
    case Json::value_t::number_float: return nb::float_(v.get<double>());
    case Json::value_t::string: {
      const auto& s = v.get_ref<const std::string&>();
      return nb::steal(PyUnicode_DecodeUTF8(s.data(), static_cast<Py_ssize_t>(s.size()), "replace"));
    }
    case Json::value_t::array: {
      nb::list out;
      for (const auto& item : v) out.append(from_json(item));
      return out;
    }
    case Json::value_t::object: {
      nb::dict out;
      for (auto it = v.begin(); it != v.end(); ++it) out[nb::str(it.key().c_str(), it.key().size())] = from_json(it.value());
      return out;
    }
    default: return nb::none();
  }
}

std::string dumps_python(const Json& value, bool sort_keys) {
  std::string out;
  write_python(out, value, sort_keys);
  return out;
}

std::string dumps_wire(const Json& value) {
  check_finite(value);
  return value.dump(-1, ' ', false, Json::error_handler_t::replace);
}

Json parse(std::string_view text) {
  Json out;
  std::string error;
  if (!json::parse_ordered(text, out, &error))
    throw nb::value_error(("invalid JSON: " + error).c_str());
  return out;
}

}  // namespace kestrune::py
