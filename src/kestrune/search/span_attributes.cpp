#include "kestrune/search/span_attributes.hpp"

#include "kestrune/core/py/json_write.hpp"

#include <algorithm>
#include <array>
#include <charconv>
#include <cstdint>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace kestrune::search {
namespace {

// serialize_for_span's text, json.dumps(value, default=str,
// ensure_ascii=False), for the plain shapes: anything else (other types and
// subclasses, non-str keys, ints beyond 64 bits, lone surrogates, nesting
// past the writer's limit) is left to the tracing module.
struct NotPlain {};
[[noreturn]] void not_plain(py::JsonWriter&, PyObject*) { throw NotPlain{}; }

constexpr py::JsonWriteOptions kSpanText{
    .form = py::JsonWriteOptions::Form::kPythonUtf8,
    .big_ints = py::JsonWriteOptions::BigInts::kOverflow,
    .subclasses = py::JsonWriteOptions::Subclasses::kToOther,
    .str_keys_only = true,
    .other = not_plain,
};

// Appends the text of `value`; false, with `out` unspecified, when it has
// no plain form.
bool append_value(std::string& out, PyObject* value) {
  try {
    py::JsonWriter(out, kSpanText).value(value);
    return true;
  } catch (const NotPlain&) {
  } catch (const nb::python_error&) {
  } catch (const nb::builtin_exception&) {
  }
  return false;
}

// Whether an ASCII text needs no escape inside a string literal: it holds
// no control character, '"' or '\\'. A word at a time (the last word may
// overlap the ones before): as no byte has its high bit set, a byte's high
// bit ends up set below exactly when it is below 0x20 or equal to one of the
// two (or a lower byte already was).
template <class Word>
inline bool plain_word(const char* at) {
  constexpr Word kOnes = Word(0x0101010101010101u), kHigh = Word(0x8080808080808080u);
  Word x;
  std::memcpy(&x, at, sizeof x);
  return (((x - kOnes * 0x20) | ((x ^ (kOnes * '"')) - kOnes) | ((x ^ (kOnes * '\\')) - kOnes)) & kHigh) == 0;
}

inline bool plain_ascii(const char* p, std::size_t n) {
  if (n < 8) {
    if (n >= 4) return plain_word<std::uint32_t>(p) && plain_word<std::uint32_t>(p + n - 4);
    for (std::size_t i = 0; i < n; ++i) {
      unsigned char c = static_cast<unsigned char>(p[i]);
      if (c < 0x20 || c == '"' || c == '\\') return false;
    }
    return true;
  }
  for (std::size_t i = 0; i + 8 < n; i += 8)
    if (!plain_word<std::uint64_t>(p + i)) return false;
  return plain_word<std::uint64_t>(p + n - 8);
}

// memcpy for the short texts of hit fields: up to 16 bytes without a call.
inline void copy_text(char* to, const char* from, std::size_t n) {
  auto move = [](char* t, const char* f, auto word) {
    std::memcpy(&word, f, sizeof word);
    std::memcpy(t, &word, sizeof word);
  };
  if (n > 16) {
    std::memcpy(to, from, n);
  } else if (n >= 8) {  // two words, overlapping when n < 16
    move(to, from, std::uint64_t{});
    move(to + n - 8, from + n - 8, std::uint64_t{});
  } else if (n >= 4) {
    move(to, from, std::uint32_t{});
    move(to + n - 4, from + n - 4, std::uint32_t{});
  } else {
    if (n > 0) to[0] = from[0];
    if (n > 1) to[1] = from[1];
    if (n > 2) to[2] = from[2];
  }
}

// A str as a UTF-8 string literal; false for one that has no UTF-8 form
// (lone surrogates). Plain ASCII texts, the usual hit fields, are copied
// here; the rest goes through the writer.
bool append_str(std::string& out, PyObject* str) {
  if (PyUnicode_IS_COMPACT_ASCII(str)) {
    const char* text = static_cast<const char*>(PyUnicode_DATA(str));
    std::size_t n = static_cast<std::size_t>(PyUnicode_GET_LENGTH(str));
    if (plain_ascii(text, n)) {
      out.push_back('"');
      out.append(text, n);
      out.push_back('"');
      return true;
    }
  }
  return append_value(out, str);
}

nb::object text_object(std::string_view text) {
  PyObject* made = PyUnicode_DecodeUTF8(text.data(), static_cast<Py_ssize_t>(text.size()), "strict");
  if (!made) throw nb::python_error();
  return nb::steal(made);
}

// The str of UTF-8 `text` written here; `ascii` says that it is known to be
// ASCII (the usual case), which is then copied straight into a new str.
nb::object written_text(std::string_view text, bool ascii) {
  if (!ascii) {
    unsigned char seen = 0;
    for (char c : text) seen |= static_cast<unsigned char>(c);
    if (seen >= 0x80) return text_object(text);
  }
  PyObject* made = PyUnicode_New(static_cast<Py_ssize_t>(text.size()), 127);
  if (!made) throw nb::python_error();
  std::memcpy(PyUnicode_DATA(made), text.data(), text.size());
  return nb::steal(made);
}

// The four attribute keys of retrieval document i: id, score, content,
// metadata. Those of the first documents are made once and kept.
using DocumentKeys = std::array<nb::object, 4>;
constexpr std::size_t kMaxCachedKeys = 1000;

DocumentKeys make_keys(std::size_t i) {
  static constexpr const char* kFields[] = {"id", "score", "content", "metadata"};
  DocumentKeys keys;
  for (std::size_t f = 0; f < keys.size(); ++f) {
    std::string key = "retrieval.documents." + std::to_string(i) + ".document." + kFields[f];
    keys[f] = text_object(key);
  }
  return keys;
}

// Keys of document i, valid while `spare` lives: the kept ones for the
// first documents, else new ones held by `spare`.
const DocumentKeys& document_keys(std::size_t i, DocumentKeys& spare) {
  // Kept for the life of the process (never released, so nothing is left
  // to run at exit).
  static std::vector<DocumentKeys>& cached = [] () -> std::vector<DocumentKeys>& {
    auto* made = new std::vector<DocumentKeys>();
    made->reserve(kMaxCachedKeys);
    return *made;
  }();
  if (i >= kMaxCachedKeys) return spare = make_keys(i);
  while (cached.size() <= i) cached.push_back(make_keys(cached.size()));
  return cached[i];
}

// Which of the document's own fields a dict key names.
enum class Field { kId, kScore, kText, kOther };

template <std::size_t N>
bool equals_ascii(PyObject* str, const char (&name)[N]) {
  return PyUnicode_IS_COMPACT_ASCII(str) && std::memcmp(PyUnicode_DATA(str), name, N - 1) == 0;
}

Field field_of(PyObject* key) {
  switch (PyUnicode_GET_LENGTH(key)) {
    case 2: return equals_ascii(key, "id") ? Field::kId : Field::kOther;
    case 5: return equals_ascii(key, "score") ? Field::kScore : Field::kOther;
    case 4: return equals_ascii(key, "text") ? Field::kText : Field::kOther;
    default: return Field::kOther;
  }
}

// Whether two compact strs hold the same text; a hash computed on both
// (as the keys of a dict have) tells most others apart at once.
bool same_text(PyObject* a, PyObject* b) {
  Py_hash_t ha = reinterpret_cast<PyASCIIObject*>(a)->hash, hb = reinterpret_cast<PyASCIIObject*>(b)->hash;
  if (ha != -1 && hb != -1 && ha != hb) return false;
  Py_ssize_t n = PyUnicode_GET_LENGTH(a);
  return n == PyUnicode_GET_LENGTH(b) && PyUnicode_KIND(a) == PyUnicode_KIND(b) &&
         std::memcmp(PyUnicode_DATA(a), PyUnicode_DATA(b), static_cast<std::size_t>(n) * PyUnicode_KIND(a)) == 0;
}

// str(id) for the id types whose str() runs no Python code; an invalid
// object otherwise.
nb::object id_text(PyObject* id) {
  if (PyUnicode_CheckExact(id)) return nb::borrow(id);
  if (PyLong_CheckExact(id)) {
    int overflow = 0;
    PyLong_AsLongLongAndOverflow(id, &overflow);
    if (overflow) return nb::object();
  } else if (!PyFloat_CheckExact(id) && !PyBool_Check(id) && id != Py_None) {
    return nb::object();
  }
  PyObject* text = PyObject_Str(id);
  if (!text) throw nb::python_error();
  return nb::steal(text);
}

// The metadata texts of one document after another, written in place:
// entries are `"key": value`, joined by ", ", in braces. Plain ASCII strs
// and 64-bit ints are written here; other values go through the writer.
//
// What each entry of a document is (one of the document's own fields, or
// metadata with its `"key": ` text) is kept by position: the hits of one
// reply have their keys in the same order, as the same objects, so from the
// second document on an entry is usually recognised by its key's identity
// alone. A key object is held by the documents for the whole call.
class DocumentWriter {
 public:
  DocumentWriter() {
    shape_.reserve(32);
    texts_.reserve(512);
  }

  // Forgets the shape of the documents of an earlier call (whose keys may be
  // gone, their addresses reused); the buffers stay.
  void start() {
    shape_.clear();
    texts_.clear();
  }

  // Reads the entries of `doc` (an exact dict) into `own` (by Field: id,
  // score, text) and the metadata text; false when a key is no plain str or
  // a metadata value has no plain form.
  //
  // Every entry is written as `, "key": value` after a spare byte; the text
  // is then the buffer from its third byte on, whose ' ' becomes the '{'.
  bool read(PyObject* doc, PyObject* (&own)[3]) {
    at_ = buffer_.data() + 1;
    ascii_ = true;
    const Entry* shape = shape_.data();
    std::size_t known = shape_.size(), position = 0;
    Py_ssize_t pos = 0;
    PyObject *key, *value;
    while (PyDict_Next(doc, &pos, &key, &value)) {
      const Entry* entry = position < known && shape[position].key == key ? &shape[position] : nullptr;
      if (!entry) {
        entry = learn(position, key);
        if (!entry) return false;
        shape = shape_.data();
        known = shape_.size();
      }
      ++position;
      if (entry->field != Field::kOther) {
        own[static_cast<int>(entry->field)] = value;
        continue;
      }
      ascii_ &= entry->ascii;
      if (!put_entry(texts_.data() + entry->at, entry->size, value)) return false;
    }
    return true;
  }
  bool has_metadata() const { return at_ != buffer_.data() + 1; }
  // The metadata text of the document read last, as a new str.
  nb::object metadata() {
    put('}');
    char* text = buffer_.data() + 2;
    *text = '{';
    return written_text({text, static_cast<std::size_t>(at_ - text)}, ascii_);
  }

 private:
  struct Entry {
    PyObject* key;
    Field field;
    std::uint32_t at, size;  // metadata: where its `, "key": ` text lies in texts_
    bool ascii;              // that text is ASCII
  };

  // What the entry of `key` at `position` is; null when the key is no plain
  // str. A key equal to the one the shape has there (an equal str, not the
  // same object) takes its place; any other starts the shape anew from there.
  const Entry* learn(std::size_t position, PyObject* key) {
    if (!PyUnicode_CheckExact(key) || !PyUnicode_IS_COMPACT(key)) return nullptr;
    if (position < shape_.size() && same_text(shape_[position].key, key)) {
      shape_[position].key = key;
      return &shape_[position];
    }
    Entry entry{key, field_of(key), 0, 0, true};
    if (entry.field == Field::kOther) {
      std::size_t at = texts_.size();
      texts_ += ", ";
      if (!append_str(texts_, key)) return nullptr;
      texts_ += ": ";
      entry.at = static_cast<std::uint32_t>(at);
      entry.size = static_cast<std::uint32_t>(texts_.size() - at);
      entry.ascii = PyUnicode_IS_ASCII(key);
    }
    shape_.resize(position);
    shape_.push_back(entry);
    return &shape_.back();
  }
  char* room(std::size_t n) {
    if (static_cast<std::size_t>(buffer_.data() + buffer_.size() - at_) < n) {
      std::size_t used = static_cast<std::size_t>(at_ - buffer_.data());
      buffer_.resize(std::max(2 * buffer_.size(), used + n));
      at_ = buffer_.data() + used;
    }
    return at_;
  }
  void put(const char* text, std::size_t n) {
    copy_text(room(n), text, n);
    at_ += n;
  }
  void put(char c) {
    *room(1) = c;
    ++at_;
  }
  // Writes `, "key": value` (the key's text given); false when the value
  // has no plain form.
  bool put_entry(const char* key_text, std::size_t key_size, PyObject* value) {
    if (PyUnicode_CheckExact(value) && PyUnicode_IS_COMPACT_ASCII(value)) {
      const char* text = static_cast<const char*>(PyUnicode_DATA(value));
      std::size_t n = static_cast<std::size_t>(PyUnicode_GET_LENGTH(value));
      if (plain_ascii(text, n)) {
        char* at = room(key_size + n + 2);
        copy_text(at, key_text, key_size);
        at += key_size;
        at[0] = '"';
        copy_text(at + 1, text, n);
        at[n + 1] = '"';
        at_ = at + n + 2;
        return true;
      }
    } else if (PyLong_CheckExact(value)) {
      int overflow = 0;
      long long v = PyLong_AsLongLongAndOverflow(value, &overflow);
      if (!overflow) {
        char* at = room(key_size + 24);
        copy_text(at, key_text, key_size);
        at_ = std::to_chars(at + key_size, at + key_size + 24, v).ptr;
        return true;
      }
    }
    other_.clear();
    if (!append_value(other_, value)) return false;
    for (char c : other_) ascii_ &= static_cast<unsigned char>(c) < 0x80;
    put(key_text, key_size);
    put(other_.data(), other_.size());
    return true;
  }

  std::vector<char> buffer_ = std::vector<char>(1024);
  char* at_ = nullptr;  // the end of the text so far, in buffer_
  bool ascii_ = true;   // the text so far is ASCII
  std::vector<Entry> shape_;
  std::string texts_;   // the `"key": ` texts of the shape's metadata keys
  std::string other_;   // a value written by the writer
};

// The metadata texts of the documents read from the last few JSON texts
// (the cache's replies). Reading one text again gives equal documents, so a
// search answered again from the same cache entry shares the metadata texts
// made the first time instead of writing them anew (its spans then hold one
// copy of them). Texts past kMaxText are not kept.
class MetadataByText {
 public:
  // The metadata texts kept for `source`, one per document (invalid where a
  // document had none); null when none are kept.
  const std::vector<nb::object>* find(PyObject* source) const {
    for (const Kept& kept : kept_)
      if (kept.source.is_valid() && same_text(kept.source.ptr(), source)) return &kept.metadata;
    return nullptr;
  }
  void keep(PyObject* source, std::vector<nb::object> metadata) {
    if (PyUnicode_GET_LENGTH(source) > kMaxText) return;
    Kept& slot = kept_[next_++ % kept_.size()];  // drops only strs: runs no Python code
    slot.source = nb::borrow(source);
    slot.metadata = std::move(metadata);
  }

 private:
  static constexpr Py_ssize_t kMaxText = 64 * 1024;
  struct Kept {
    nb::object source;
    std::vector<nb::object> metadata;
  };
  std::array<Kept, 8> kept_;
  std::size_t next_ = 0;
};

// The id, score and text of the documents of one list, by Field. The keys
// found in the first document that has them are looked up as those very
// objects in the next ones (a reader makes one str per key text), which a
// dict finds without comparing texts; any key that equals them is found.
class OwnFields {
 public:
  // Fills `own` from `doc` (an exact dict); null where absent.
  void read(PyObject* doc, PyObject* (&own)[3]) {
    if (!keys_[0] || !keys_[1] || !keys_[2]) {
      own[0] = own[1] = own[2] = nullptr;
      Py_ssize_t pos = 0;
      PyObject *key, *value;
      while (PyDict_Next(doc, &pos, &key, &value)) {
        if (!PyUnicode_CheckExact(key) || !PyUnicode_IS_COMPACT(key)) continue;
        if (Field f = field_of(key); f != Field::kOther) {
          own[static_cast<int>(f)] = value;
          keys_[static_cast<int>(f)] = key;  // the list holds the document, the document its key
        }
      }
      return;
    }
    for (int f = 0; f < 3; ++f)
      if (!(own[f] = PyDict_GetItemWithError(doc, keys_[f])) && PyErr_Occurred()) throw nb::python_error();
  }

 private:
  PyObject* keys_[3] = {nullptr, nullptr, nullptr};
};

}  // namespace

// The text of a small dict of plain ASCII strs by plain ASCII str keys (the
// usual search filters), written here; false for anything else.
bool append_flat_dict(std::string& out, PyObject* dict) {
  if (!PyDict_CheckExact(dict) || PyDict_GET_SIZE(dict) > 16) return false;
  auto plain = [](PyObject* s) {
    return PyUnicode_CheckExact(s) && PyUnicode_IS_COMPACT_ASCII(s) &&
           plain_ascii(static_cast<const char*>(PyUnicode_DATA(s)), static_cast<std::size_t>(PyUnicode_GET_LENGTH(s)));
  };
  auto quoted = [&out](PyObject* s) {
    out += '"';
    out.append(static_cast<const char*>(PyUnicode_DATA(s)), static_cast<std::size_t>(PyUnicode_GET_LENGTH(s)));
    out += '"';
  };
  out += '{';
  Py_ssize_t pos = 0;
  PyObject *key, *value;
  while (PyDict_Next(dict, &pos, &key, &value)) {
    if (!plain(key) || !plain(value)) return false;
    if (out.size() > 1) out += ", ";
    quoted(key);
    out += ": ";
    quoted(value);
  }
  out += '}';
  return true;
}

nb::object span_json(nb::handle value) {
  std::string out;
  if (append_flat_dict(out, value.ptr())) return written_text(out, true);
  out.clear();
  if (!append_value(out, value.ptr())) return nb::object();
  return written_text(out, false);
}

bool add_retrieval_documents(nb::dict attributes, nb::handle documents, nb::handle source) {
  if (!PyList_CheckExact(documents.ptr())) return false;
  // Everything is made first and added only when every document passed, so
  // a refusal leaves the attributes as they were. Nothing below runs Python
  // code (no object made here is tracked by the garbage collector either),
  // so the list and its dicts cannot change under the loop.
  const Py_ssize_t count = PyList_GET_SIZE(documents.ptr());
  std::vector<std::pair<nb::object, nb::object>> pending;
  pending.reserve(static_cast<std::size_t>(count) * 4);
  // Adds the entries of document i but its metadata; false when its id has
  // no plain text.
  auto add_own = [&pending](std::size_t i, PyObject* (&own)[3], DocumentKeys& spare) -> const DocumentKeys* {
    const DocumentKeys& keys = document_keys(i, spare);
    if (PyObject* id = own[static_cast<int>(Field::kId)]) {
      nb::object text = id_text(id);
      if (!text.is_valid()) return nullptr;
      pending.emplace_back(keys[0], std::move(text));
    }
    if (PyObject* score = own[static_cast<int>(Field::kScore)]) pending.emplace_back(keys[1], nb::borrow(score));
    if (PyObject* text = own[static_cast<int>(Field::kText)]) pending.emplace_back(keys[2], nb::borrow(text));
    return &keys;
  };
  auto add_pending = [&] {
    for (auto& [key, value] : pending)
      if (PyDict_SetItem(attributes.ptr(), key.ptr(), value.ptr()) < 0) throw nb::python_error();
  };

  static MetadataByText& made = *new MetadataByText();  // never freed
  const bool from_text = source.is_valid() && PyUnicode_CheckExact(source.ptr()) && PyUnicode_IS_COMPACT(source.ptr());
  if (const std::vector<nb::object>* metadata = from_text ? made.find(source.ptr()) : nullptr;
      metadata && metadata->size() == static_cast<std::size_t>(count)) {
    // The documents of a text read before (every one of them passed then).
    OwnFields fields;
    for (Py_ssize_t i = 0; i < count; ++i) {
      PyObject* doc = PyList_GET_ITEM(documents.ptr(), i);
      if (!PyDict_CheckExact(doc)) return false;
      PyObject* own[3];
      fields.read(doc, own);
      DocumentKeys spare;
      const DocumentKeys* keys = add_own(static_cast<std::size_t>(i), own, spare);
      if (!keys) return false;
      if (const nb::object& text = (*metadata)[static_cast<std::size_t>(i)]; text.is_valid())
        pending.emplace_back((*keys)[3], text);
    }
    add_pending();
    return true;
  }

  // One writer is kept, its buffers warm, for the calls that come one after
  // the other (all under the GIL); a call made while it is in use (from a
  // destructor run by the adding below) gets its own.
  static DocumentWriter& kept = *new DocumentWriter();  // never freed
  static bool kept_busy = false;
  std::optional<DocumentWriter> spare_writer;
  DocumentWriter& writer = kept_busy ? spare_writer.emplace() : kept;
  struct Release {
    bool& busy;
    bool was;
    ~Release() { busy = was; }
  } release{kept_busy, kept_busy};
  kept_busy = true;
  writer.start();
  std::vector<nb::object> metadata;
  if (from_text) metadata.reserve(static_cast<std::size_t>(count));
  for (Py_ssize_t i = 0; i < count; ++i) {
    PyObject* doc = PyList_GET_ITEM(documents.ptr(), i);
    PyObject* own[3] = {nullptr, nullptr, nullptr};  // by Field: id, score, text
    if (!PyDict_CheckExact(doc) || !writer.read(doc, own)) return false;
    DocumentKeys spare;
    const DocumentKeys* keys = add_own(static_cast<std::size_t>(i), own, spare);
    if (!keys) return false;
    nb::object text = writer.has_metadata() ? writer.metadata() : nb::object();
    if (text.is_valid()) pending.emplace_back((*keys)[3], text);
    if (from_text) metadata.push_back(std::move(text));
  }
  if (from_text) made.keep(source.ptr(), std::move(metadata));
  add_pending();
  return true;
}

}  // namespace kestrune::search
