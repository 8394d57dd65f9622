/*
 * Defines the two Python exception types of the embedding API and turns failures into raised
 * Python errors. RetryWalk::next ends in raise_failure or raise_bad_reply, and both build their
 * exceptions through raise_with_status, apart from the KeyError for a missing embedding.
 * EncodeRun::fail uses rethrow_as_python to bring any C++ exception into Python form.
 * register_error_types must run first, since it fills the global type pointers that the raising
 * functions use.
 */
#include "kestrune/embeddings/errors.hpp"

#include <nanobind/stl/string.h>

#include <cstdio>
#include <new>
#include <string>

#include "kestrune/core/py/errors.hpp"

namespace kestrune::embeddings {
namespace {

PyObject* g_api_error = nullptr;
PyObject* g_timeout_error = nullptr;

// A two-byte character cut after its first byte decodes to U+FFFD instead of raising.
nb::str text_of(const std::string& s) {
  // Server texts may be cut mid-character; never fail on them.
  PyObject* o = PyUnicode_DecodeUTF8(s.data(), static_cast<Py_ssize_t>(s.size()), "replace");
  if (!o) throw nb::python_error();
  return nb::steal<nb::str>(o);
}

[[noreturn]] void raise_with_status(PyObject* type, const std::string& message, long status) {
  // The instance is built before raising so that status_code can be set on it; status 0, meaning
  // no HTTP response, becomes None.
  nb::object exc = nb::borrow(type)(text_of(message));
  exc.attr("status_code") = status > 0 ? nb::object(nb::int_(status)) : nb::none();
  PyErr_SetObject(type, exc.ptr());
  throw nb::python_error();
}

std::string retries_note(int retries) {
  if (retries == 0) return "";
  return " (after " + std::to_string(retries) + (retries == 1 ? " retry)" : " retries)");
}

std::string seconds(double s) {
  char buf[32];
  // %g drops trailing zeros: 600.0 prints as "600" and 0.5 as "0.5".
  std::snprintf(buf, sizeof buf, "%g", s);
  return buf;
}

}  // namespace

void register_error_types(nb::module_& m) {
  nb::object api = py::new_exception_type(
      m, "EmbeddingAPIError", PyExc_Exception,
      "The embedding API answered with an error, could not be reached, or sent an unreadable "
      "reply. `status_code` is the HTTP status, or None.");
  nb::object timeout = py::new_exception_type(
      m, "EmbeddingTimeoutError", nb::make_tuple(api, nb::handle(PyExc_TimeoutError)),
      "Every attempt of an embedding request timed out.");
  // A class-level default, inherited by the timeout type, so an instance created without a status
  // still has the attribute.
  api.attr("status_code") = nb::none();
  g_api_error = api.release().ptr();  // kept for the life of the process
  g_timeout_error = timeout.release().ptr();
}

// `retries` counts repeats, not attempts: status 429 after two retries reads "Embedding API error
// 429 (after 2 retries): ...". Only the last attempt decides the type, so a time-out after earlier
// 5xx replies raises the timeout error.
void raise_failure(const Attempt& last, int retries, double timeout, const char* api) {
  const std::string name(api);
  if (last.status == 0) {
    if (last.timed_out) {
      raise_with_status(g_timeout_error,
                        name + " request timed out after " + seconds(timeout) + " s" +
                            retries_note(retries),
                        0);
    }
    raise_with_status(g_api_error,
                      name + " request failed: " + last.message + retries_note(retries), 0);
  }
  raise_with_status(g_api_error,
                    name + " error " + std::to_string(last.status) + retries_note(retries) +
                        ": " + last.message,
                    last.status);
}

void raise_bad_reply(const EmbeddingReply& reply) {
  using P = EmbeddingReply::Problem;
  switch (reply.problem) {
    case P::kMissingEmbedding:
      // The same KeyError that indexing a Python dict with "embedding" would raise.
      PyErr_SetObject(PyExc_KeyError, nb::str("embedding").ptr());
      throw nb::python_error();
    case P::kNoData:
      // No break is needed, as raise_with_status never returns. Passing 0 leaves status_code at
      // None even though the HTTP status was 2xx.
      raise_with_status(g_api_error, "Embedding API reply has no 'data' list", 0);
    case P::kBadEmbedding:
      raise_with_status(g_api_error,
                        "Embedding API reply item " + std::to_string(reply.problem_item) +
                            " has an 'embedding' that is not a list of numbers",
                        0);
    default:
      raise_with_status(g_api_error, "Embedding API reply is not a JSON object", 0);
  }
}

void rethrow_as_python() {
  try {
    // Needs an exception in flight: outside a catch block a bare throw ends the process.
    throw;
  } catch (nb::python_error&) {
    // Already a Python error, so it passes on unchanged with its type and traceback.
    throw;
  } catch (const nb::builtin_exception& e) {
    PyObject* type = PyExc_RuntimeError;
    switch (e.type()) {
      case nb::exception_type::stop_iteration: type = PyExc_StopIteration; break;
      case nb::exception_type::index_error: type = PyExc_IndexError; break;
      case nb::exception_type::key_error: type = PyExc_KeyError; break;
      case nb::exception_type::value_error: type = PyExc_ValueError; break;
      case nb::exception_type::type_error: type = PyExc_TypeError; break;
      case nb::exception_type::buffer_error: type = PyExc_BufferError; break;
      case nb::exception_type::import_error: type = PyExc_ImportError; break;
      case nb::exception_type::attribute_error: type = PyExc_AttributeError; break;
      default: break;
    }
    py::raise(type, e.what());
  } catch (const nb::cast_error&) {
    py::raise(PyExc_TypeError, "unable to convert a value");
  } catch (const std::bad_alloc&) {
    PyErr_NoMemory();
    throw nb::python_error();
  } catch (const std::exception& e) {
    py::raise(PyExc_RuntimeError, e.what());
  }
}

}  // namespace kestrune::embeddings
