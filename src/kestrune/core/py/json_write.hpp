// JSON text written straight from Python objects: the one writer every
// module uses, with or without a JSON tree in between.
//
// The writer appends to a caller's buffer, so hot paths can reuse one. Exact
// dicts, lists, tuples, str, int, float, bool and None take fast paths; a str
// is read in its own representation and ASCII text is copied in runs.
//
// Nesting deeper than json::kMaxDepth raises ValueError: "Circular reference
// detected" when the container is already on the path being written (a
// container that contains itself), else json::kNestedTooDeeply.
#pragma once

#include <nanobind/nanobind.h>

#include <cstdint>
#include <string>
#include <string_view>

#include "kestrune/core/api.hpp"
#include "kestrune/core/json/limits.hpp"

namespace kestrune::py {

namespace nb = nanobind;

class JsonWriter;

struct JsonWriteOptions {
  enum class Form : uint8_t {
    kWire,    // compact UTF-8; NaN and infinities raise ValueError
    kPython,  // json.dumps' default: ", " and ": ", ensure_ascii, NaN/Infinity
    kPythonUtf8,  // the same with ensure_ascii=False: text as UTF-8
  };
  enum class Floats : uint8_t {
    kRepr,           // Python's repr: 1.0, 1e+16, 1e-05 (the only one of the Python form)
    kShortest,       // shortest round trip: 1, 1e+16, 1e-05
    kShortestPoint,  // the same, with ".0" where it would read as an integer: 1.0
  };
  enum class BigInts : uint8_t {
    kDigits,    // any size, as int.__repr__ writes it
    kOverflow,  // outside the int64/uint64 ranges: OverflowError
  };
  enum class Subclasses : uint8_t {
    kAsBase,   // a subclass of str, int, float, list, tuple or dict is written as its base
    kToOther,  // only exact types are the writer's: the rest go to `other`
  };

  Form form = Form::kWire;
  Floats floats = Floats::kRepr;
  BigInts big_ints = BigInts::kDigits;
  Subclasses subclasses = Subclasses::kAsBase;
  bool sort_keys = false;
  // Dict keys: str only (others raise TypeError "keys must be str"), or also
  // int, float, bool and None, written as their JSON text in quotes.
  bool str_keys_only = false;
  // A str holding a lone surrogate: escaped as \udXXX (json.dumps does so in
  // the Python form), or UnicodeEncodeError as when encoding it to UTF-8.
  bool escape_lone_surrogates = false;
  // Takes a value the writer does not: writes it through the writer's member
  // functions or throws. Without it such a value raises TypeError, worded as
  // json.dumps words it. (Dict keys never come here: a subclass of str, int
  // or float is written as its base, as json.dumps does.)
  void (*other)(JsonWriter& writer, PyObject* value) = nullptr;
};

// Only the public members are exported: the rest call each other directly.
class JsonWriter {
 public:
  JsonWriter(std::string& out, const JsonWriteOptions& options)
      : out_(out),
        options_(options),
        python_(options.form != JsonWriteOptions::Form::kWire),
        ascii_(options.form == JsonWriteOptions::Form::kPython) {}
  JsonWriter(const JsonWriter&) = delete;
  JsonWriter& operator=(const JsonWriter&) = delete;

  // Appends `value` (a whole document, or a member inside an object opened
  // below).
  KESTRUNE_API void value(PyObject* value);

  // Appends dict `dict` with the member `name` (ASCII) set to the str `text`:
  // in the dict's own position of `name` when it has one, else last.
  KESTRUNE_API void dict_with_member(PyObject* dict, std::string_view name, std::string_view text);

  // An object written member by member (for `other`): `owner` counts for
  // the depth like a dict; `name` is a str.
  KESTRUNE_API void open_object(PyObject* owner);
  KESTRUNE_API void member(PyObject* name, PyObject* value);
  KESTRUNE_API void close_object();

 private:
  void item(PyObject* o);  // value(), called directly from within
  void other_value(PyObject* o);
  void string(PyObject* s);
  void integer(PyObject* o);
  void real(double d);
  void key(PyObject* k);
  void list(PyObject* o);
  void dict(PyObject* o, std::string_view name, const std::string_view* text);
  void sorted_dict(PyObject* o);
  void enter(PyObject* container);
  void leave() { --depth_; }
  void separator() { out_.append(", ", python_ ? 2 : 1); }
  void colon() { out_.append(": ", python_ ? 2 : 1); }

  std::string& out_;
  const JsonWriteOptions& options_;
  bool python_;  // a Python form's separators and floats
  bool ascii_;   // text escaped to ASCII
  int depth_ = 0;
  PyObject* path_[json::kMaxDepth];  // the containers being written, outermost first
};

// The writer's errors, raised with the words json.dumps uses; to_json
// raises them too.
[[noreturn]] KESTRUNE_API void raise_not_serializable(PyObject* value);  // TypeError
[[noreturn]] KESTRUNE_API void raise_bad_key(PyObject* key);             // TypeError
[[noreturn]] KESTRUNE_API void raise_int_too_large();                    // OverflowError
[[noreturn]] KESTRUNE_API void raise_not_finite();                       // ValueError

// Appends `value` as JSON text in the form `options` describe.
KESTRUNE_API void append_json(std::string& out, nb::handle value, const JsonWriteOptions& options);

// json.dumps(value) with default arguments (or sort_keys=True), for the
// values the core sends as text: subclasses as their base, ints beyond 64 bits
// raise OverflowError, a lone surrogate UnicodeEncodeError.
KESTRUNE_API std::string dumps(nb::handle value, bool sort_keys = false);

}  // namespace kestrune::py
