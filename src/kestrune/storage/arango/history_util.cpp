// Helpers shared by the history and maintenance files.
#include <nanobind/stl/string.h>

#include "kestrune/core/py/errors.hpp"
#include "kestrune/core/py/json.hpp"
#include "kestrune/storage/arango/errors.hpp"
#include "kestrune/storage/arango/history.hpp"
#include "kestrune/storage/arango/pyvalue.hpp"

namespace kestrune::arango::history {

// An absent document and one that is not a JSON object both give None, so callers have a single
// case to test for.
nb::object coerce(const std::optional<Json>& doc) {
  if (!doc || !doc->is_object()) return nb::none();
  return py::from_json(*doc);
}

// Must run inside a catch block: the bare rethrow brings back the active exception so that its
// type picks the handler, and with none active it would end the process. The error object is
// returned, not raised.
nb::object caught_exception() {
  try {
    throw;
  } catch (nb::python_error& e) {
    if (!py::is_ordinary_error(e)) throw;
    return py::exc_info(e);
  } catch (const driver::ServerError& e) {
    return server_error(e);
  } catch (const driver::ConnectionError& e) {
    return connection_error(e);
  } catch (const std::exception& e) {
    return nb::handle(PyExc_RuntimeError)(e.what());
  }
}

int64_t row_count(const C& c, const std::string& query, const Json& bind) {
  return static_cast<int64_t>(c.aql(query, bind).size());
}

}  // namespace kestrune::arango::history
