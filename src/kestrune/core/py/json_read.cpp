#include "kestrune/core/py/json_read.hpp"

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
//
// A key is looked up by two words read from its ends and its length; up to
// 16 bytes those three say every byte of the key, so the usual short key is
// found by comparing three numbers, not its bytes.
class KeyCache {
 public:
  // Where a key belongs, from find(); remember() puts it there.
  struct Probe {
    std::size_t set;
    std::uint64_t head, tail;
  };

  KeyCache() = default;
  KeyCache(const KeyCache&) = delete;
  KeyCache& operator=(const KeyCache&) = delete;
  ~KeyCache() {
    for (Slot& s : slots_) Py_XDECREF(s.str);
  }

  // A new reference to the str of `key`, or null when it is not cached.
  PyObject* find(std::string_view key, Probe& probe) {
    const std::size_t n = key.size();
    if (n > kMaxLength) {
      probe.set = kSets;
      return nullptr;
    }
    ends(key, probe.head, probe.tail);
    std::uint64_t h = (probe.head ^ (n * 0x9E3779B97F4A7C15ULL)) * 0xFF51AFD7ED558CCDULL;
    h = (h ^ probe.tail ^ (h >> 29)) * 0xC4CEB9FE1A85EC53ULL;
    probe.set = static_cast<std::size_t>(h >> 57);
    for (Slot* s = &slots_[2 * probe.set]; s != &slots_[2 * probe.set + 2]; ++s)
      if (s->str && s->length == n && s->head == probe.head && s->tail == probe.tail &&
          (n <= 16 || std::memcmp(long_keys_[s - slots_], key.data(), n) == 0))
        return Py_NewRef(s->str);
    return nullptr;
  }

  void remember(const Probe& probe, std::string_view key, PyObject* str) {
    if (probe.set >= kSets) return;
    Slot* ways = &slots_[2 * probe.set];
    char (*bytes)[kMaxLength] = &long_keys_[2 * probe.set];
    if (ways[0].str) {
      Py_XDECREF(ways[1].str);
      ways[1] = ways[0];
      if (ways[1].length > 16) std::memcpy(bytes[1], bytes[0], ways[1].length);
    }
    ways[0].str = Py_NewRef(str);
    ways[0].length = static_cast<std::uint32_t>(key.size());
    ways[0].head = probe.head;
    ways[0].tail = probe.tail;
    if (key.size() > 16) std::memcpy(bytes[0], key.data(), key.size());
  }

 private:
  static constexpr std::size_t kSets = 128;
  static constexpr std::size_t kMaxLength = 48;

  // The two ways of a set share one cache line; the bytes of keys over 16
  // bytes, needed only to tell those apart, live beside in long_keys_.
  struct Slot {
    PyObject* str = nullptr;
    std::uint64_t head = 0, tail = 0;
    std::uint32_t length = 0;
  };
  static_assert(sizeof(Slot) == 32);

  // The first and last eight bytes (four, or three single bytes, for shorter
  // keys), read inside the key: they overlap below 16 bytes and together
  // cover all of it.
  static void ends(std::string_view key, std::uint64_t& head, std::uint64_t& tail) {
    const char* p = key.data();
    const std::size_t n = key.size();
    head = tail = 0;
    if (n >= 8) {
      std::memcpy(&head, p, 8);
      std::memcpy(&tail, p + n - 8, 8);
    } else if (n >= 4) {
      std::uint32_t a, b;
      std::memcpy(&a, p, 4);
      std::memcpy(&b, p + n - 4, 4);
      head = a;
      tail = b;
    } else if (n > 0) {
      head = static_cast<unsigned char>(p[0]) | static_cast<unsigned>(static_cast<unsigned char>(p[n / 2])) << 8 |
             static_cast<unsigned>(static_cast<unsigned char>(p[n - 1])) << 16;
    }
  }

  alignas(64) Slot slots_[2 * kSets];
  char long_keys_[2 * kSets][kMaxLength];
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
    KeyCache::Probe probe;
    if (PyObject* cached = keys_.find(s, probe)) return push(cached);
    PyObject* str = new_str(s, ascii);
    if (!str) return fail();
    keys_.remember(probe, s, str);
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
    PyObject* dict = PyDict_New();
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
