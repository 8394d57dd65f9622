#include "kestrune/core/py/json_read.hpp"

#include "kestrune/core/py/cpython_private.hpp"

#include <cerrno>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace kestrune::py {
namespace {

// Object keys repeat from row to row: a small cache hands back the str made
// the first time, whose hash Python has already computed. Two-way set
// associative, the newest key of a set first, so that the dozen keys of a
// typical row rarely push one another out.
class KeyCache {
 public:
  KeyCache() = default;
  KeyCache(const KeyCache&) = delete;
  KeyCache& operator=(const KeyCache&) = delete;
  ~KeyCache() {
    for (Slot& s : slots_) Py_XDECREF(s.str);
  }

  // A new reference to the str of `key`, or null when it is not cached;
  // `set` is where remember() puts it.
  PyObject* find(std::string_view key, std::size_t& set) {
    if (key.size() > kMaxLength) {
      set = kSets;
      return nullptr;
    }
    set = set_of(key);
    for (Slot* s = &slots_[2 * set]; s != &slots_[2 * set + 2]; ++s)
      if (s->str && s->length == key.size() && std::memcmp(s->bytes, key.data(), key.size()) == 0)
        return Py_NewRef(s->str);
    return nullptr;
  }

  void remember(std::size_t set, std::string_view key, PyObject* str) {
    if (set >= kSets) return;
    Slot* ways = &slots_[2 * set];
    if (ways[0].str) {
      Py_XDECREF(ways[1].str);
      ways[1] = ways[0];
    }
    ways[0].str = Py_NewRef(str);
    ways[0].length = static_cast<std::uint32_t>(key.size());
    std::memcpy(ways[0].bytes, key.data(), key.size());
  }

 private:
  static constexpr std::size_t kSets = 128;
  static constexpr std::size_t kMaxLength = 48;

  struct Slot {
    PyObject* str = nullptr;
    std::uint32_t length = 0;
    char bytes[kMaxLength];
  };

  static std::size_t set_of(std::string_view key) {
    std::uint64_t a = 0, b = 0;
    std::size_t n = key.size();
    if (n >= 8) {
      std::memcpy(&a, key.data(), 8);
      std::memcpy(&b, key.data() + n - 8, 8);
    } else {
      std::memcpy(&a, key.data(), n);
    }
    std::uint64_t h = (a ^ (n * 0x9E3779B97F4A7C15ULL)) * 0xFF51AFD7ED558CCDULL;
    h = (h ^ b ^ (h >> 29)) * 0xC4CEB9FE1A85EC53ULL;
    return static_cast<std::size_t>(h >> 57);
  }

  Slot slots_[2 * kSets];
};

PyObject* new_str(std::string_view s, bool ascii) {
  if (!ascii) return PyUnicode_DecodeUTF8(s.data(), static_cast<Py_ssize_t>(s.size()), nullptr);
  PyObject* str = PyUnicode_New(static_cast<Py_ssize_t>(s.size()), 127);
  if (str) std::memcpy(PyUnicode_DATA(str), s.data(), s.size());
  return str;
}

// Keeps the values read so far on one stack; a closing bracket turns the top
// n of them into a list (sized once) or n key/value pairs into a dict.
class Builder {
 public:
  explicit Builder(Numbers numbers) : numbers_(numbers) { stack_.reserve(64); }
  Builder(const Builder&) = delete;
  Builder& operator=(const Builder&) = delete;
  ~Builder() {
    for (PyObject* o : stack_) Py_DECREF(o);
  }

  nb::object result() {
    PyObject* root = stack_.back();
    stack_.pop_back();
    return nb::steal(root);
  }

  bool on_null() { return push(Py_NewRef(Py_None)); }
  bool on_bool(bool v) { return push(Py_NewRef(v ? Py_True : Py_False)); }
  bool on_int(std::int64_t v) { return push(PyLong_FromLongLong(v)); }

  bool on_big_int(std::string_view text) {
    std::string digits(text);
    if (numbers_ == Numbers::kPython) return push(PyLong_FromString(digits.c_str(), nullptr, 10));
    if (text[0] != '-') {
      errno = 0;
      unsigned long long u = std::strtoull(digits.c_str(), nullptr, 10);
      if (errno == 0) return push(PyLong_FromUnsignedLongLong(u));
    }
    return on_double(std::strtod(digits.c_str(), nullptr), text);
  }

  bool on_double(double d, std::string_view) {
    if (numbers_ != Numbers::kPython) {
      if (!std::isfinite(d)) return false;  // out of range: malformed on the wire
      if (numbers_ == Numbers::kWireWholeAsInt && d > -9.2e18 && d < 9.2e18 && d == std::trunc(d))
        return push(PyLong_FromLongLong(static_cast<long long>(d)));
    }
    return push(PyFloat_FromDouble(d));
  }

  bool on_string(std::string_view s, bool ascii) { return push(new_str(s, ascii)); }

  bool on_key(std::string_view s, bool ascii) {
    std::size_t index;
    if (PyObject* cached = keys_.find(s, index)) return push(cached);
    PyObject* str = new_str(s, ascii);
    if (!str) return fail();
    keys_.remember(index, s, str);
    return push(str);
  }

  bool begin_object() { return true; }
  bool begin_array() { return true; }

  bool end_array(std::size_t n) {
    PyObject* list = PyList_New(static_cast<Py_ssize_t>(n));
    if (!list) return fail();
    PyObject** items = stack_.data() + stack_.size() - n;
    for (std::size_t i = 0; i < n; ++i) PyList_SET_ITEM(list, static_cast<Py_ssize_t>(i), items[i]);
    stack_.resize(stack_.size() - n);
    stack_.push_back(list);
    return true;
  }

  bool end_object(std::size_t n) {
    PyObject* dict = new_presized_dict(static_cast<Py_ssize_t>(n));
    if (!dict) return fail();
    PyObject** pairs = stack_.data() + stack_.size() - 2 * n;
    bool ok = true;
    for (std::size_t i = 0; i < n && ok; ++i) ok = PyDict_SetItem(dict, pairs[2 * i], pairs[2 * i + 1]) == 0;
    for (std::size_t i = 0; i < 2 * n; ++i) Py_DECREF(pairs[i]);
    stack_.resize(stack_.size() - 2 * n);
    if (!ok) {
      Py_DECREF(dict);
      return fail();
    }
    stack_.push_back(dict);
    return true;
  }

  bool python_failed() const { return python_failed_; }

 private:
  bool push(PyObject* o) {
    if (!o) return fail();
    stack_.push_back(o);
    return true;
  }
  bool fail() {
    python_failed_ = true;
    return false;
  }

  Numbers numbers_;
  std::vector<PyObject*> stack_;
  KeyCache keys_;
  bool python_failed_ = false;
};

}  // namespace

nb::object read_python(std::string_view text, Numbers numbers, json::ReadError* error) {
  Builder builder(numbers);
  json::ReadOptions options;
  options.allow_nan = numbers == Numbers::kPython;
  json::ReadError local;
  json::ReadError& err = error ? *error : local;
  if (json::read(text, builder, err, options)) return builder.result();
  if (builder.python_failed()) throw nb::python_error();
  if (err.message == json::kStoppedByHandler) err.message = "number out of range";
  return nb::object();
}

nb::object loads(std::string_view text, Numbers numbers) {
  json::ReadError error;
  nb::object value = read_python(text, numbers, &error);
  if (value.is_valid()) return value;
  std::string what = error.message == json::kNestedTooDeeply ? std::string(error.message)
                                                               : json::describe(error, error.message);
  throw nb::value_error(("invalid JSON: " + what).c_str());
}

}  // namespace kestrune::py
