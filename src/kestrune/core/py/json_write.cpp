/*
 * Writes Python values as JSON text straight into a string, with no tree in between. item()
 * dispatches on the exact type, and the list and dict writers call it again for their members;
 * other_value() takes subclasses and passes what remains to the caller's hook, which receives the
 * writer itself and can go on writing with it. The writers share the output buffer, the options
 * and the path of open containers, so each enter() must be paired with leave(). On an exception
 * the buffer is left partly written.
 */
#include "kestrune/core/py/json_write.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <utility>
#include <vector>

#include "kestrune/core/py/json_text.hpp"

namespace kestrune::py {
namespace {

using Options = JsonWriteOptions;

// Holds a container while it is written: a hook may run Python code that
// drops the references its parent held.
struct Hold {
  explicit Hold(PyObject* o) : o(o) { Py_INCREF(o); }
  ~Hold() { Py_DECREF(o); }
  Hold(const Hold&) = delete;
  Hold& operator=(const Hold&) = delete;
  PyObject* o;
};

// Whether str `s` is the ASCII text `name` (checked first byte first: most
// keys differ there).
inline bool is_ascii_text(PyObject* s, std::string_view name) {
  if (!PyUnicode_IS_ASCII(s) || static_cast<size_t>(PyUnicode_GET_LENGTH(s)) != name.size()) return false;
  const char* data = static_cast<const char*>(PyUnicode_DATA(s));
  return name.empty() || (data[0] == name[0] && std::string_view(data, name.size()) == name);
}

// The float text of a non-Python form, at `p` (json::kFloatRoom bytes).
inline char* write_wire_float(char* p, double d, Options::Floats floats) {
  if (!std::isfinite(d)) raise_not_finite();
  if (floats == Options::Floats::kRepr) return json::write_float_repr(p, d);
  return json::write_float_shortest(p, d, floats == Options::Floats::kShortestPoint);
}

}  // namespace

void raise_not_serializable(PyObject* o) {
  throw nb::type_error(("Object of type " + std::string(Py_TYPE(o)->tp_name) +
                        " is not JSON serializable").c_str());
}

void raise_bad_key(PyObject* k) {
  throw nb::type_error(("keys must be str, int, float, bool or None, not " +
                        std::string(Py_TYPE(k)->tp_name)).c_str());
}

void raise_int_too_large() {
  // nb::python_error takes over the pending Python exception, so it has to be set before the
  // throw.
  PyErr_SetString(PyExc_OverflowError, "int too large to convert to JSON");
  throw nb::python_error();
}

void raise_not_finite() { throw nb::value_error("Out of range float values are not JSON compliant"); }

void JsonWriter::enter(PyObject* container) {
  // Searching the whole of path_ is right only at the limit, when each of its kMaxDepth places was
  // filled by a container that is still open. At a smaller depth the places from depth_ on hold
  // nothing current.
  if (depth_ == json::kMaxDepth) {
    for (PyObject* seen : path_)
      if (seen == container) throw nb::value_error(json::kCircularReference);
    throw nb::value_error(json::kNestedTooDeeply);
  }
  path_[depth_++] = container;
}

void JsonWriter::string(PyObject* s) {
  if (ascii_)
    append_ascii_string(out_, s, options_.escape_lone_surrogates);
  else
    append_utf8_string(out_, s);
}

void JsonWriter::integer(PyObject* o) {
  // append_int64() appends nothing when it returns false, so the fallback starts at the right
  // place. For 2**64, kDigits writes 18446744073709551616; otherwise OverflowError is raised.
  if (append_int64(out_, o)) return;
  if (options_.big_ints == Options::BigInts::kDigits) return append_int_repr(out_, o);
  raise_int_too_large();
}

void JsonWriter::real(double d) {
  char buf[json::kFloatRoom];
  // Only the Python form has words for NaN and infinities; the other forms raise for them in
  // write_wire_float().
  if (python_) {
    if (std::isnan(d)) out_ += "NaN";
    else if (std::isinf(d)) out_ += d > 0 ? "Infinity" : "-Infinity";
    else out_.append(buf, json::write_float_repr(buf, d));
    return;
  }
  out_.append(buf, write_wire_float(buf, d, options_.floats));
}

void JsonWriter::key(PyObject* k) {
  // Subclasses of str are accepted as keys whatever options_.subclasses says; that option governs
  // values only.
  if (PyUnicode_Check(k)) return string(k);
  if (options_.str_keys_only) throw nb::type_error("keys must be str");
  out_.push_back('"');
  if (!append_key_text(out_, k))
    raise_bad_key(k);
  out_.push_back('"');
}

void JsonWriter::item(PyObject* o) {
  // The singletons are compared first because True is not an exact int: it would fall through to
  // other_value() and be written as 1, or be treated as an unknown type.
  if (o == Py_None) {
    out_ += "null";
  } else if (o == Py_True) {
    out_ += "true";
  } else if (o == Py_False) {
    out_ += "false";
  } else if (PyUnicode_CheckExact(o)) {
    string(o);
  } else if (PyLong_CheckExact(o)) {
    integer(o);
  } else if (PyFloat_CheckExact(o)) {
    real(PyFloat_AS_DOUBLE(o));
  } else if (PyList_CheckExact(o) || PyTuple_CheckExact(o)) {
    list(o);
  } else if (PyDict_CheckExact(o)) {
    options_.sort_keys ? sorted_dict(o) : dict(o, {}, nullptr);
  } else {
    other_value(o);
  }
}

// Subclasses of the fast-path types, and everything else.
void JsonWriter::other_value(PyObject* o) {
  // Under kAsBase a subclass, such as an IntEnum member, is written like its base type. Otherwise
  // it goes to the hook like a foreign object, or raises TypeError when there is no hook.
  if (options_.subclasses == Options::Subclasses::kAsBase) {
    if (PyUnicode_Check(o)) return string(o);
    if (PyLong_Check(o)) return integer(o);
    if (PyFloat_Check(o)) return real(PyFloat_AS_DOUBLE(o));
    if (PyList_Check(o) || PyTuple_Check(o)) return list(o);
    if (PyDict_Check(o)) return options_.sort_keys ? sorted_dict(o) : dict(o, {}, nullptr);
  }
  if (!options_.other) raise_not_serializable(o);
  Hold hold(o);
  options_.other(*this, o);
}

void JsonWriter::list(PyObject* o) {
  Hold hold(o);
  enter(o);
  out_.push_back('[');
  // Room for one separator: ", " in the Python form, "," in the others.
  size_t sep = python_ ? 2 : 1;
  // The size and items are read again after each item: a hook may change a list.
  Py_ssize_t i = 0;
  for (; i < PySequence_Fast_GET_SIZE(o); ++i) {
    PyObject* item = PySequence_Fast_GET_ITEM(o, i);
    if (i) separator();
    if (PyFloat_CheckExact(item)) {
      // Vectors: a run of floats is formatted straight into the buffer.
      Py_ssize_t n = PySequence_Fast_GET_SIZE(o);
      PyObject** items = PySequence_Fast_ITEMS(o);
      size_t start = out_.size();
      // Reserves the longest possible text for all remaining items, though the run may end sooner;
      // the resize after the loop cuts the buffer back to what was written. With 3 items left in
      // the Python form this adds 3 * (kFloatRoom + 2) bytes. `n` and `items` stay valid
      // throughout, since formatting exact floats runs no Python code.
      out_.resize(start + static_cast<size_t>(n - i) * (json::kFloatRoom + sep));
      char* p = out_.data() + start;
      for (bool first = true; i < n && PyFloat_CheckExact(items[i]); ++i, first = false) {
        // The separator before the run's first float was already written by separator() above.
        if (!first) {
          *p++ = ',';
          if (python_) *p++ = ' ';
        }
        double d = PyFloat_AS_DOUBLE(items[i]);
        if (python_) {
          if (!std::isfinite(d)) {
            const char* text = std::isnan(d) ? "NaN" : d > 0 ? "Infinity" : "-Infinity";
            size_t len = std::char_traits<char>::length(text);
            std::copy(text, text + len, p);
            p += len;
          } else {
            p = json::write_float_repr(p, d);
          }
        } else {
          p = write_wire_float(p, d, options_.floats);
        }
      }
      out_.resize(static_cast<size_t>(p - out_.data()));
      // The run stops on the first item that is not an exact float, and the outer ++i would skip
      // it. For [1.5, 2.5, "a"] the run ends with i = 2, steps back to 1, and the outer loop
      // resumes at 2 with "a".
      --i;
    } else {
      this->item(item);
    }
  }
  out_.push_back(']');
  leave();
}

// With `text` given, the member called `name` gets that text in place of its value, or is added at
// the end when the dict has no such key: {"a": 1} with name b and text x becomes {"a":1,"b":"x"}
// in compact form. A replaced value is never visited, so it need not be serializable. A null
// `text` writes the dict as it is.
void JsonWriter::dict(PyObject* o, std::string_view name, const std::string_view* text) {
  Hold hold(o);
  enter(o);
  out_.push_back('{');
  Py_ssize_t pos = 0;
  PyObject *k, *v;
  bool first = true, replaced = false;
  while (PyDict_Next(o, &pos, &k, &v)) {
    if (!first) separator();
    first = false;
    key(k);
    colon();
    if (text && is_ascii_text(k, name)) {
      json::append_utf8_string(out_, *text);
      replaced = true;
      continue;
    }
    item(v);
  }
  if (text && !replaced) {
    if (!first) separator();
    json::append_utf8_string(out_, name);
    colon();
    json::append_utf8_string(out_, *text);
  }
  out_.push_back('}');
  leave();
}

// Collects all members before writing any of them. The key text serves only for sorting; key()
// writes the key again with the escaping of the chosen form. Each Member owns its references, so a
// hook that changes the dict during writing does not disturb the second loop.
void JsonWriter::sorted_dict(PyObject* o) {
  // Members in the order of their key texts (code point order: UTF-8 bytes).
  struct Member {
    std::string text;
    nb::object key, value;
  };
  std::vector<Member> members;
  members.reserve(static_cast<size_t>(PyDict_GET_SIZE(o)));
  Py_ssize_t pos = 0;
  PyObject *k, *v;
  while (PyDict_Next(o, &pos, &k, &v)) {
    std::string text;
    if (PyUnicode_Check(k)) {
      // "surrogatepass" lets a key with a lone surrogate take part in the sort; whether it can be
      // written is decided later by key().
      nb::object bytes = nb::steal(PyUnicode_AsEncodedString(k, "utf-8", "surrogatepass"));
      if (!bytes.is_valid()) throw nb::python_error();
      text.assign(PyBytes_AS_STRING(bytes.ptr()), static_cast<size_t>(PyBytes_GET_SIZE(bytes.ptr())));
    } else if (!append_key_text(text, k)) {
      key(k);  // raises
    }
    members.push_back({std::move(text), nb::borrow(k), nb::borrow(v)});
  }
  // The sort is stable, so keys with the same text, such as 1 and "1", are both written and keep
  // their order in the dict.
  std::stable_sort(members.begin(), members.end(),
                   [](const Member& a, const Member& b) { return a.text < b.text; });
  enter(o);
  out_.push_back('{');
  for (size_t i = 0; i < members.size(); ++i) {
    if (i) separator();
    key(members[i].key.ptr());
    colon();
    item(members[i].value.ptr());
  }
  out_.push_back('}');
  leave();
}

void JsonWriter::value(PyObject* value) { item(value); }

void JsonWriter::dict_with_member(PyObject* dict, std::string_view name, std::string_view text) {
  this->dict(dict, name, &text);
}

// Starts an object that is written piece by piece with member() and ended by close_object(). The
// owner takes a place on the path, so that a cycle through it meets the depth limit. No reference
// is taken here: other_value() holds the object for a hook, and any other caller must keep it
// alive.
void JsonWriter::open_object(PyObject* owner) {
  enter(owner);
  out_.push_back('{');
}

void JsonWriter::member(PyObject* name, PyObject* value) {
  // The last byte shows whether this is the first member: it is '{' right after open_object(), and
  // a quote, digit, letter or closing bracket after a finished value. `name` must be a str, as
  // string() does not check it.
  if (out_.back() != '{') separator();
  string(name);
  colon();
  item(value);
}

void JsonWriter::close_object() {
  out_.push_back('}');
  leave();
}

void append_json(std::string& out, nb::handle value, const JsonWriteOptions& options) {
  JsonWriter(out, options).value(value.ptr());
}

std::string dumps(nb::handle value, bool sort_keys) {
  JsonWriteOptions options;
  options.form = JsonWriteOptions::Form::kPython;
  // An int outside the 64-bit ranges raises OverflowError here, just as to_json() does for the
  // same value.
  options.big_ints = JsonWriteOptions::BigInts::kOverflow;
  options.sort_keys = sort_keys;
  std::string out;
  append_json(out, value, options);
  return out;
}

}  // namespace kestrune::py
