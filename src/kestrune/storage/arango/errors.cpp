/*
 * Builds the Python exception classes by running embedded Python source in a private namespace,
 * and turns the driver's C++ errors into instances of them. define_errors has to run first, since
 * it fills the shared class pointers that the other functions call through. From then on a driver
 * error that leaves a bound function reaches translate, which creates the matching object and sets
 * it as the current Python error.
 */
#include "kestrune/storage/arango/errors.hpp"

#include <nanobind/stl/string.h>

namespace kestrune::arango {

namespace {

// Defined in Python: a keyword-only constructor that keeps its arguments
// as fields and builds the message from their str() forms.
const char* kClasses = R"PY(
class StaleFenceTokenError(RuntimeError):
    def __init__(self, *, repo, incoming_token, current_token, incoming_owner_id,
                 current_owner_id):
        self.repo = repo
        self.incoming_token = incoming_token
        self.current_token = current_token
        self.incoming_owner_id = incoming_owner_id
        self.current_owner_id = current_owner_id
        super().__init__(
            f"Stale fencing token rejected for repo '{repo}' (incoming={incoming_token}, "
            f"current={current_token}, incoming_owner={incoming_owner_id}, "
            f"current_owner={current_owner_id})"
        )


class ArangoError(Exception):
    """An error of the ArangoDB driver."""


class ArangoServerError(ArangoError):
    """The server refused a request: http_code, error_code (ArangoDB's error number), error_message."""

    def __init__(self, message, http_code=None, error_code=None, error_message=None):
        super().__init__(message)
        self.http_code = http_code
        self.error_code = error_code
        self.error_message = error_message


class ArangoConnectionError(ArangoError):
    """No answer from the server: refused, reset, timed out or TLS failure."""

    def __init__(self, message, timed_out=False):
        super().__init__(message)
        self.timed_out = timed_out
)PY";

// Null until define_errors has run. After that each holds one reference to its class, which the
// functions here only borrow.
PyObject* g_stale = nullptr;
PyObject* g_server = nullptr;
PyObject* g_connection = nullptr;

// An exception matching neither handler leaves this function again, which is how nanobind knows to
// try the next translator.
void translate(const std::exception_ptr& p, void*) {
  try {
    std::rethrow_exception(p);
  } catch (const driver::ServerError& e) {
    PyErr_SetObject(g_server, server_error(e).ptr());
  } catch (const driver::ConnectionError& e) {
    PyErr_SetObject(g_connection, connection_error(e).ptr());
  }
}

}  // namespace

nb::object server_error(const driver::ServerError& e) {
  // Arguments are positional and must keep the order of ArangoServerError.__init__: message,
  // http_code, error_code, error_message.
  return nb::borrow(g_server)(e.what(), e.http_status(), e.error_num(), e.error_message());
}

nb::object connection_error(const driver::ConnectionError& e) {
  return nb::borrow(g_connection)(e.what(), e.timed_out());
}

void define_errors(nb::module_& m) {
  nb::dict ns;
  // Python takes the __module__ of each class from this name, so the classes appear to belong to
  // m.
  ns["__name__"] = m.attr("__name__");
  ns["__builtins__"] = nb::module_::import_("builtins");
  // The same dictionary serves as globals and locals, so the source runs like a module body and
  // leaves its classes in ns.
  PyObject* r = PyRun_String(kClasses, Py_file_input, ns.ptr(), ns.ptr());
  if (!r) throw nb::python_error();
  Py_DECREF(r);
  for (const char* name :
       {"StaleFenceTokenError", "ArangoError", "ArangoServerError", "ArangoConnectionError"})
    m.attr(name) = ns[name];
  // Kept for the life of the process, like the module that holds them.
  g_stale = nb::object(ns["StaleFenceTokenError"]).release().ptr();
  g_server = nb::object(ns["ArangoServerError"]).release().ptr();
  g_connection = nb::object(ns["ArangoConnectionError"]).release().ptr();
  // Registered last, when the pointers that translate uses are already set.
  nb::register_exception_translator(translate);
}

void raise_stale_fence_token(nb::handle repo, nb::handle incoming_token, nb::handle current_token,
                             nb::handle incoming_owner_id, nb::handle current_owner_id) {
  // The constructor accepts keywords only, so the arguments travel in a dictionary whose keys must
  // equal its parameter names.
  nb::dict kwargs;
  kwargs["repo"] = repo;
  kwargs["incoming_token"] = incoming_token;
  kwargs["current_token"] = current_token;
  kwargs["incoming_owner_id"] = incoming_owner_id;
  kwargs["current_owner_id"] = current_owner_id;
  nb::object exc = nb::borrow(g_stale)(**kwargs);
  // The error must be set before the throw, because python_error picks up the current Python error
  // when it is constructed.
  PyErr_SetObject(g_stale, exc.ptr());
  throw nb::python_error();
}

}  // namespace kestrune::arango
