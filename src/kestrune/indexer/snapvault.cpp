/*
 * Writes, reads, deletes and moves single file baselines, and supplies helpers that the batch
 * write shares. A write reads the size limit, takes the text's UTF-8 bytes, tests their count,
 * hashes and compresses them without the GIL, then hands a document to the graph store. A read
 * goes the other way, from stored payload to Python str, with defaults for empty fields. Settings
 * and store are reached through the module held in g_module, so setup_snapvault_module must run
 * before the functions that need them.
 */
#include "kestrune/indexer/snapvault.hpp"

#include <nanobind/stl/string.h>

#include <climits>
#include <cstring>
#include <stdexcept>
#include <string>

#include "kestrune/indexer/payload_codec.hpp"
#include "kestrune/indexer/snapvault_common.hpp"
#include "kestrune/storage/arango/pyvalue.hpp"

namespace kestrune::indexer {

namespace {

using arango::truthy;

constexpr const char* kLimitSetting = "ast_delta_baseline_max_file_kb";
constexpr int64_t kDefaultLimitKb = 256;

// The module, kept for the process once it has been set up.
PyObject* g_module = nullptr;

// Looks the name up on the module at the time of the call, so rebinding settings or get_arango
// there takes effect on the next use.
nb::object module_attr(const char* name) {
  if (g_module == nullptr) throw std::runtime_error("kestrune.indexer.snapvault is not set up");
  return nb::borrow(g_module).attr(name);
}

nb::object str_of(nb::handle v) {
  PyObject* s = PyObject_Str(v.ptr());
  if (!s) throw nb::python_error();
  return nb::steal(s);
}

// `value or fallback`, as Python's `or` picks.
nb::handle or_else(nb::handle value, nb::handle fallback) {
  // The result is a borrowed handle to one of the arguments, so a temporary passed in must outlive
  // its use; callers consume the result within the same full expression.
  return truthy(value) ? value : fallback;
}

const char* type_name_of(nb::handle v) { return Py_TYPE(v.ptr())->tp_name; }

// getattr(settings, name, 256): only a missing attribute gives the default.
nb::object limit_setting() {
  nb::object settings = module_attr("settings");
  PyObject* v = PyObject_GetAttrString(settings.ptr(), kLimitSetting);
  if (v) return nb::steal(v);
  if (!PyErr_ExceptionMatches(PyExc_AttributeError)) throw nb::python_error();
  PyErr_Clear();
  return nb::int_(kDefaultLimitKb);
}

// int(value or 0) of the setting, as a Python int.
nb::object limit_kb_int() {
  nb::object raw = limit_setting();
  // None, 0 and an empty string give 0 without reaching int(). Other values are truncated by
  // int(): 0.5 is true yet becomes 0, which means no limit.
  if (!truthy(raw)) return nb::int_(0);
  PyObject* i = PyNumber_Long(raw.ptr());
  if (!i) throw nb::python_error();
  return nb::steal(i);
}

// The same, clamped to int64_t (beyond it the limit saturates).
int64_t limit_kb() {
  nb::object kb = limit_kb_int();
  int overflow = 0;
  long long value = PyLong_AsLongLongAndOverflow(kb.ptr(), &overflow);
  // -1 is both a legal value and the error mark, so the pending exception decides. An int too
  // large, such as 2**70, also returns -1 but sets overflow to 1 with no exception, and becomes
  // LLONG_MAX below.
  if (value == -1 && PyErr_Occurred()) throw nb::python_error();
  if (overflow != 0) return overflow > 0 ? LLONG_MAX : LLONG_MIN;
  return value;
}

// The text of an ASCII str, or the reason it cannot be a stored form.
bool ascii_of(nb::handle payload, std::string_view& out, std::string& error) {
  if (!PyUnicode_Check(payload.ptr())) {
    error = std::string("payload must be str, not ") + type_name_of(payload);
    return false;
  }
  if (PyUnicode_READY(payload.ptr()) < 0) throw nb::python_error();
  if (!PyUnicode_IS_ASCII(payload.ptr())) {
    error = "payload is not ASCII text";
    return false;
  }
  Py_ssize_t size = 0;
  const char* data = PyUnicode_AsUTF8AndSize(payload.ptr(), &size);
  if (!data) throw nb::python_error();
  out = std::string_view(data, static_cast<size_t>(size));
  return true;
}

}  // namespace

namespace detail {

py::Logger& logger() {
  static py::Logger log("kestrune.indexer.snapvault");
  return log;
}

nb::object graph_store() { return module_attr("get_arango")(); }

uint64_t size_limit() { return size_limit_bytes(limit_kb()); }

Utf8Text utf8_of(nb::handle content) {
  PyObject* s = content.ptr();
  if (!PyUnicode_Check(s))
    throw nb::type_error((std::string("content must be str, not ") + type_name_of(content)).c_str());
  if (PyUnicode_READY(s) < 0) throw nb::python_error();
  // ASCII text is its own UTF-8, so the view points straight into the str's storage without a
  // copy, and the owner reference keeps that storage alive.
  if (PyUnicode_IS_ASCII(s)) {
    Py_ssize_t size = 0;
    const char* data = PyUnicode_AsUTF8AndSize(s, &size);
    if (!data) throw nb::python_error();
    return {nb::borrow(content), std::string_view(data, static_cast<size_t>(size))};
  }
  // A temporary copy rather than the str's own UTF-8 cache, which would stay
  // with the caller's object for its whole life.
  PyObject* bytes = PyUnicode_AsUTF8String(s);
  if (!bytes) throw nb::python_error();
  return {nb::steal(bytes),
          std::string_view(PyBytes_AS_STRING(bytes), static_cast<size_t>(PyBytes_GET_SIZE(bytes)))};
}

void log_skipped(nb::handle path, size_t size, uint64_t limit) {
  logger().debug("Skipping baseline for %s (%s bytes > %s bytes)", nb::borrow(path), size, limit);
}

nb::object language_text(nb::handle language) {
  if (!truthy(language)) return nb::str("");
  if (PyUnicode_CheckExact(language.ptr())) return nb::borrow(language);
  return str_of(language);
}

nb::str ascii_str(std::string_view ascii) {
  // A maximum character of 127 gives the one-byte ASCII layout, so the bytes can be copied in as
  // they are. The input must be pure ASCII; nothing here checks it.
  PyObject* s = PyUnicode_New(static_cast<Py_ssize_t>(ascii.size()), 127);
  if (!s) throw nb::python_error();
  std::memcpy(PyUnicode_DATA(s), ascii.data(), ascii.size());
  return nb::steal<nb::str>(s);
}

nb::dict baseline_document(nb::handle repo, nb::handle path, const EncodedContent& encoded,
                           nb::handle language, nb::handle indexed_at) {
  nb::dict doc;
  doc["repo"] = repo;
  doc["file"] = path;
  doc["content_hash"] = ascii_str(encoded.content_hash);
  doc["line_count"] = encoded.line_count;
  doc["language"] = language;
  doc["content_zlib_b64"] = ascii_str(encoded.payload);
  doc["indexed_at"] = indexed_at;
  return doc;
}

}  // namespace detail

using namespace detail;

void setup_snapvault_module(nb::module_& m) {
  m.attr("get_arango") = nb::module_::import_("kestrune.storage.arango").attr("get_arango");
  m.attr("settings") = nb::module_::import_("kestrune.config").attr("settings");
  m.attr("logger") = nb::module_::import_("logging").attr("getLogger")(logger().name());
  // Takes a strong reference that is never dropped. A second call binds the attributes on the
  // module it is given but leaves g_module at the first one.
  if (g_module == nullptr) g_module = nb::borrow(m).release().ptr();
}

nb::object max_file_bytes() {
  // Python's arithmetic, so that even a limit past 64 bits is exact.
  nb::object kb = limit_kb_int();
  int positive = PyObject_RichCompareBool(kb.ptr(), nb::int_(0).ptr(), Py_GT);
  if (positive < 0) throw nb::python_error();
  if (!positive) return nb::int_(0);
  // A setting of 256 gives 262144 here; one of -5 has already returned 0 above.
  PyObject* bytes = PyNumber_Multiply(kb.ptr(), nb::int_(1024).ptr());
  if (!bytes) throw nb::python_error();
  return nb::steal(bytes);
}

nb::object compress_text(nb::handle content) {
  Utf8Text text = utf8_of(content);
  std::string payload;
  {
    // text.owner keeps the bytes alive while other Python threads run, and no Python object is
    // touched in this block. If encode throws, unwinding retakes the GIL before the exception
    // leaves.
    nb::gil_scoped_release unlocked;
    PayloadEncoder encoder;
    payload = encoder.encode(text.bytes);
  }
  return ascii_str(payload);
}

nb::object decompress_text(nb::handle payload) {
  std::string_view ascii;
  std::string error;
  // A payload that is not an ASCII str and one the decoder rejects both leave their reason in
  // error and end at the shared debug line, returning None.
  if (ascii_of(payload, ascii, error)) {
    DecodedPayload decoded;
    {
      nb::gil_scoped_release unlocked;
      decoded = decode_payload(ascii);
    }
    if (decoded.ok) {
      PyObject* text = PyUnicode_DecodeUTF8(decoded.text.data(),
                                            static_cast<Py_ssize_t>(decoded.text.size()), "strict");
      if (!text) throw nb::python_error();
      return nb::steal(text);
    }
    error = std::move(decoded.error);
  }
  logger().debug("Failed to decode file baseline payload: %s", error);
  return nb::none();
}

nb::object get_baseline(nb::handle repo, nb::handle file_path) {
  nb::object doc = graph_store().attr("get_file_baseline")(repo, file_path);
  if (doc.is_none() || !truthy(doc)) return nb::none();
  nb::object field = doc.attr("get");
  nb::object payload = field("content_zlib_b64");
  if (!truthy(payload)) return nb::none();
  // Decoding comes before the other fields are converted, so an undecodable payload yields None
  // even when line_count would make int() raise.
  nb::object content = decompress_text(str_of(payload));
  if (content.is_none()) return nb::none();

  nb::str empty("");
  // A None or empty line_count becomes 0 and the string "12" becomes 12; text that int() refuses
  // raises.
  nb::object line_count = nb::steal(PyNumber_Long(or_else(field("line_count"), nb::int_(0)).ptr()));
  if (!line_count.is_valid()) throw nb::python_error();
  nb::dict record;
  record["repo"] = repo;
  record["file"] = str_of(or_else(field("file"), file_path));
  record["content"] = content;
  record["content_hash"] = str_of(or_else(field("content_hash"), empty));
  record["line_count"] = line_count;
  record["language"] = str_of(or_else(field("language"), empty));
  record["indexed_at"] = str_of(or_else(field("indexed_at"), empty));
  return record;
}

bool upsert_baseline(nb::handle repo, nb::handle file_path, nb::handle content,
                     nb::handle language) {
  uint64_t limit = size_limit();
  Utf8Text text = utf8_of(content);
  // The limit counts UTF-8 bytes, not characters: 200000 two-byte letters make 400000 bytes, over
  // the default of 262144.
  if (exceeds_limit(text.bytes.size(), limit)) {
    log_skipped(file_path, text.bytes.size(), limit);
    return false;
  }
  nb::object lang = language_text(language);
  EncodedContent encoded;
  std::string indexed_at;
  {
    nb::gil_scoped_release unlocked;
    PayloadEncoder encoder;
    encoded = encode_content(text.bytes, encoder);
    indexed_at = utc_timestamp_now();  // taken after the compression
  }
  nb::dict doc = baseline_document(repo, file_path, encoded, lang, ascii_str(indexed_at));
  // The store is asked for this late so that errors in the content, language or compression
  // surface before get_arango is called.
  graph_store().attr("upsert_file_baseline")(doc);
  return true;
}

nb::object delete_baseline(nb::handle repo, nb::handle file_path) {
  return graph_store().attr("delete_file_baseline")(repo, file_path);
}

nb::object move_baseline(nb::handle repo, nb::handle old_path, nb::handle new_path) {
  return graph_store().attr("move_file_baseline")(repo, old_path, new_path);
}

}  // namespace kestrune::indexer
