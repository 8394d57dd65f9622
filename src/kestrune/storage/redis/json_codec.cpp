#include "kestrune/storage/redis/json_codec.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

#include "kestrune/core/py/json_text.hpp"
#include "kestrune/core/py/json_write.hpp"

namespace kestrune::redis {
namespace {

constexpr int kMaxDepth = 200;  // deeper values go to the json module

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

class Decoder {
 public:
  Decoder(const char* text, size_t size) : p_(text), end_(text + size) {}

  nb::object document() {
    skip_space();
    nb::object v = value(0);
    skip_space();
    if (p_ != end_) throw Fallback{};
    return v;
  }

 private:
  void skip_space() {
    while (p_ < end_ && (*p_ == ' ' || *p_ == '\t' || *p_ == '\n' || *p_ == '\r')) ++p_;
  }

  bool literal(const char* word) {
    size_t n = std::strlen(word);
    if (static_cast<size_t>(end_ - p_) < n || std::memcmp(p_, word, n) != 0) return false;
    p_ += n;
    return true;
  }

  nb::object value(int depth) {
    if (depth > kMaxDepth || p_ >= end_) throw Fallback{};
    switch (*p_) {
      case '{': return object(depth);
      case '[': return array(depth);
      case '"': return string();
      case 't': if (literal("true")) return nb::borrow(Py_True); break;
      case 'f': if (literal("false")) return nb::borrow(Py_False); break;
      case 'n': if (literal("null")) return nb::none(); break;
      case 'N': if (literal("NaN")) return nb::float_(NAN); break;
      case 'I': if (literal("Infinity")) return nb::float_(INFINITY); break;
      default: return number();
    }
    throw Fallback{};
  }

  nb::object object(int depth) {
    ++p_;
    nb::dict d;
    skip_space();
    if (p_ < end_ && *p_ == '}') {
      ++p_;
      return d;
    }
    for (;;) {
      skip_space();
      if (p_ >= end_ || *p_ != '"') throw Fallback{};
      nb::object key = object_key();
      skip_space();
      if (p_ >= end_ || *p_ != ':') throw Fallback{};
      ++p_;
      skip_space();
      nb::object v = value(depth + 1);
      if (PyDict_SetItem(d.ptr(), key.ptr(), v.ptr()) != 0) throw nb::python_error();
      skip_space();
      if (p_ < end_ && *p_ == ',') {
        ++p_;
        continue;
      }
      if (p_ < end_ && *p_ == '}') {
        ++p_;
        return d;
      }
      throw Fallback{};
    }
  }

  nb::object array(int depth) {
    ++p_;
    nb::list l;
    skip_space();
    if (p_ < end_ && *p_ == ']') {
      ++p_;
      return l;
    }
    for (;;) {
      skip_space();
      l.append(value(depth + 1));
      skip_space();
      if (p_ < end_ && *p_ == ',') {
        ++p_;
        continue;
      }
      if (p_ < end_ && *p_ == ']') {
        ++p_;
        return l;
      }
      throw Fallback{};
    }
  }

  // Keys repeat across the objects of one document: each distinct plain key
  // becomes one str, shared (as json.loads memoizes them too).
  nb::object object_key() {
    const char* q = p_ + 1;
    q += py::utf8_plain_run(q, static_cast<size_t>(end_ - q));
    if (q >= end_ || *q != '"') return string();
    std::string_view text(p_ + 1, static_cast<size_t>(q - p_ - 1));
    auto found = keys_.find(text);
    if (found != keys_.end()) {
      p_ = q + 1;
      return found->second;
    }
    nb::object key = string();
    keys_.emplace(text, key);
    return key;
  }

  static int hex(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  }

  unsigned read_hex4() {
    if (end_ - p_ < 4) throw Fallback{};
    unsigned v = 0;
    for (int i = 0; i < 4; ++i) {
      int h = hex(p_[i]);
      if (h < 0) throw Fallback{};
      v = v * 16 + static_cast<unsigned>(h);
    }
    p_ += 4;
    return v;
  }

  static nb::object decode(const char* data, size_t size) {
    PyObject* s = PyUnicode_DecodeUTF8(data, static_cast<Py_ssize_t>(size), "strict");
    if (!s) {
      PyErr_Clear();
      throw Fallback{};
    }
    return nb::steal(s);
  }

  nb::object string() {
    ++p_;  // opening quote
    const char* run = p_;
    bool escaped = false;
    for (;;) {
      p_ += py::utf8_plain_run(p_, static_cast<size_t>(end_ - p_));
      if (p_ >= end_) throw Fallback{};
      if (*p_ == '"') {
        nb::object out;
        if (!escaped) {
          out = decode(run, static_cast<size_t>(p_ - run));
        } else {
          buf_.append(run, p_);
          out = decode(buf_.data(), buf_.size());
        }
        ++p_;
        return out;
      }
      if (*p_ != '\\') throw Fallback{};  // strict: a raw control character
      if (!escaped) buf_.clear();
      escaped = true;
      buf_.append(run, p_);
      if (++p_ >= end_) throw Fallback{};
      char e = *p_++;
      switch (e) {
        case '"': buf_.push_back('"'); break;
        case '\\': buf_.push_back('\\'); break;
        case '/': buf_.push_back('/'); break;
        case 'b': buf_.push_back('\b'); break;
        case 'f': buf_.push_back('\f'); break;
        case 'n': buf_.push_back('\n'); break;
        case 'r': buf_.push_back('\r'); break;
        case 't': buf_.push_back('\t'); break;
        case 'u': {
          unsigned code = read_hex4();
          if (code >= 0xD800 && code <= 0xDBFF && end_ - p_ >= 6 && p_[0] == '\\' && p_[1] == 'u') {
            const char* save = p_;
            p_ += 2;
            unsigned low = read_hex4();
            if (low >= 0xDC00 && low <= 0xDFFF) {
              code = 0x10000 + ((code - 0xD800) << 10) + (low - 0xDC00);
            } else {
              p_ = save;
            }
          }
          // A lone surrogate cannot be written as UTF-8; json.loads keeps it.
          if (code >= 0xD800 && code <= 0xDFFF) throw Fallback{};
          py::append_code_point_utf8(buf_, code);
          break;
        }
        default:
          throw Fallback{};
      }
      run = p_;
    }
  }

  nb::object number() {
    const char* start = p_;
    if (p_ < end_ && *p_ == '-') {
      ++p_;
      if (literal("Infinity")) return nb::float_(-INFINITY);
    }
    if (p_ >= end_) throw Fallback{};
    if (*p_ == '0') {
      ++p_;
    } else if (*p_ >= '1' && *p_ <= '9') {
      while (p_ < end_ && *p_ >= '0' && *p_ <= '9') ++p_;
    } else {
      throw Fallback{};
    }
    bool real = false;
    if (p_ < end_ && *p_ == '.' && p_ + 1 < end_ && p_[1] >= '0' && p_[1] <= '9') {
      real = true;
      ++p_;
      while (p_ < end_ && *p_ >= '0' && *p_ <= '9') ++p_;
    }
    if (p_ < end_ && (*p_ == 'e' || *p_ == 'E')) {
      const char* q = p_ + 1;
      if (q < end_ && (*q == '+' || *q == '-')) ++q;
      if (q < end_ && *q >= '0' && *q <= '9') {
        real = true;
        while (q < end_ && *q >= '0' && *q <= '9') ++q;
        p_ = q;
      }
    }
    std::string text(start, p_);
    if (real) {
      // float(text): correctly rounded, as json.loads does.
      double d = PyOS_string_to_double(text.c_str(), nullptr, nullptr);
      if (d == -1.0 && PyErr_Occurred()) throw nb::python_error();
      return nb::float_(d);
    }
    if (text.size() <= 18) {
      long long n = 0;
      std::from_chars(text.data(), text.data() + text.size(), n);
      return nb::steal(PyLong_FromLongLong(n));
    }
    PyObject* big = PyLong_FromString(text.c_str(), nullptr, 10);
    if (!big) throw nb::python_error();
    return nb::steal(big);
  }

  const char* p_;
  const char* end_;
  std::string buf_;
  std::unordered_map<std::string_view, nb::object> keys_;  // views into the text
};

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
  try {
    return Decoder(data, static_cast<size_t>(size)).document();
  } catch (Fallback&) {
    return loads(text);
  }
}

}  // namespace kestrune::redis
