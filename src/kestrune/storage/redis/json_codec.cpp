#include "kestrune/storage/redis/json_codec.hpp"

#include <algorithm>
#include <optional>
#include <string>
#include <string_view>

#include "kestrune/core/py/json_read.hpp"
#include "kestrune/core/py/json_text.hpp"
#include "kestrune/core/py/json_write.hpp"

namespace kestrune::redis {
namespace {

nb::handle json_function(const char* name) {
  return nb::object(nb::module_::import_("json").attr(name)).release();
}

// Thrown when the fast path cannot produce exactly what the json module would.
struct Fallback {};

// A value that is not of an exact type the writer knows: json.dumps may
// call its own methods (a dict subclass's items()), so it writes the whole
// value.
[[noreturn]] void fall_back(py::JsonWriter&, PyObject*) { throw Fallback{}; }

// json.dumps' default text: ", " and ": ", ensure_ascii, NaN/Infinity.
constexpr py::JsonWriteOptions kCacheText{
    .form = py::JsonWriteOptions::Form::kPython,
    .subclasses = py::JsonWriteOptions::Subclasses::kToOther,
    .escape_lone_surrogates = true,
    .other = fall_back,
};

// Room for a text like the last one: values of one cache tend to be alike.
// Used under the GIL.
size_t size_hint = 256;

// The text of `value`, or nothing when the json module must write it.
std::optional<std::string> encode(nb::handle value) {
  std::string out;
  out.reserve(size_hint);
  try {
    py::append_json(out, value, kCacheText);
  } catch (Fallback&) {
    return std::nullopt;
  }
  size_hint = std::max<size_t>(256, std::min<size_t>(out.size() + out.size() / 8, 1 << 20));
  return out;
}

}  // namespace

nb::object json_dumps(nb::handle value) {
  static nb::handle dumps = json_function("dumps");
  std::optional<std::string> text = encode(value);
  if (!text) return dumps(value);
  return nb::steal(PyUnicode_FromStringAndSize(text->data(), static_cast<Py_ssize_t>(text->size())));
}

std::string json_dumps_text(nb::handle value) {
  std::optional<std::string> text = encode(value);
  if (text) return std::move(*text);
  static nb::handle dumps = json_function("dumps");
  nb::object dumped = dumps(value);
  Py_ssize_t size = 0;
  const char* data = PyUnicode_AsUTF8AndSize(dumped.ptr(), &size);
  if (!data) throw nb::python_error();
  return std::string(data, static_cast<size_t>(size));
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
