// Test-only module: exposes the glue and the coroutine bridge to pytest.
#include <nanobind/nanobind.h>
#include <nanobind/stl/map.h>
#include <nanobind/stl/optional.h>
#include <nanobind/stl/pair.h>
#include <nanobind/stl/string.h>
#include <nanobind/stl/vector.h>

#include "kestrune/core/net/http.hpp"
#include "kestrune/core/net/redact.hpp"
#include "kestrune/core/py/errors.hpp"
#include "kestrune/core/py/json.hpp"
#include "kestrune/core/py/json_read.hpp"
#include "kestrune/core/py/json_write.hpp"
#include "kestrune/core/py/log.hpp"
#include "kestrune/core/py/settings.hpp"
#include "kestrune/core/tracing/documents.hpp"
#include "kestrune/storage/redis/json_codec.hpp"

namespace nb = nanobind;
namespace py = kestrune::py;

// Declared outside the unnamed namespace below, since a declaration inside it would have internal
// linkage and never match the definition in the other source file.
void register_aio_testing(nb::module_& m);  // testing_aio.cpp

namespace {

// The logger is built on the first call and not when the library is loaded, and the logging
// functions below share this one instance.
py::Logger& test_logger() {
  static py::Logger log("kestrune._testing");
  return log;
}

}  // namespace

NB_MODULE(_testing, m) {
  // Goes through the JSON tree and back, so a test sees what the two conversions do to a value
  // without any text in between.
  m.def("roundtrip", [](nb::handle v) { return py::from_json(py::to_json(v)); }, nb::arg("value").none());
  // Writes the Python object directly, while dumps_tree builds the JSON tree first. Having both
  // lets a test compare the two paths on the same value and key order.
  m.def("dumps", [](nb::handle v, bool sort_keys) { return py::dumps(v, sort_keys); },
        nb::arg("value").none(), nb::arg("sort_keys") = false);
  m.def("dumps_tree", [](nb::handle v, bool sort_keys) { return py::dumps_python(py::to_json(v), sort_keys); },
        nb::arg("value").none(), nb::arg("sort_keys") = false);
  // The core's writer with the options named as in JsonWriteOptions; with
  // `member`, a dict is written with that (name, text) member set.
  m.def(
      "write_json",
      [](nb::handle v, const std::string& form, const std::string& floats, bool big_int_digits,
         bool exact_types, bool sort_keys, bool str_keys_only, bool escape_lone_surrogates,
         std::optional<std::pair<std::string, std::string>> member) {
        using O = py::JsonWriteOptions;
        // Unknown names are not refused: the last branch of each chain catches them, so
        // form="Python" with a capital quietly gives the wire form and a misspelt floats gives
        // repr. Designated initializers must also keep the order in which the struct declares its
        // members.
        O options{
            .form = form == "python"        ? O::Form::kPython
                    : form == "python_utf8" ? O::Form::kPythonUtf8
                                            : O::Form::kWire,
            .floats = floats == "shortest" ? O::Floats::kShortest
                      : floats == "point"  ? O::Floats::kShortestPoint
                                           : O::Floats::kRepr,
            .big_ints = big_int_digits ? O::BigInts::kDigits : O::BigInts::kOverflow,
            .subclasses = exact_types ? O::Subclasses::kToOther : O::Subclasses::kAsBase,
            .sort_keys = sort_keys,
            .str_keys_only = str_keys_only,
            .escape_lone_surrogates = escape_lone_surrogates,
        };
        // The writer is constructed on this string, so it is declared first and read only once the
        // writing is done.
        std::string out;
        py::JsonWriter writer(out, options);
        // The member variant is for dicts; without a member, any value goes through the ordinary
        // path.
        if (member) writer.dict_with_member(v.ptr(), member->first, member->second);
        else writer.value(v.ptr());
        // The length is passed explicitly, so a NUL character does not cut the result short. The
        // bytes are decoded as UTF-8.
        return nb::str(out.data(), out.size());
      },
      nb::arg("value").none(), nb::kw_only(), nb::arg("form") = "wire", nb::arg("floats") = "repr",
      nb::arg("big_int_digits") = true, nb::arg("exact_types") = false, nb::arg("sort_keys") = false,
      nb::arg("str_keys_only") = false, nb::arg("escape_lone_surrogates") = false,
      nb::arg("member").none() = nb::none());
  m.def("dumps_wire", [](nb::handle v) { return py::dumps_wire(py::to_json(v)); }, nb::arg("value").none());
  m.def("loads", [](const std::string& text) { return py::from_json(py::parse(text)); });
  // The core's one-pass reader; `numbers` is "python", "wire" or "wire_whole_as_int".
  m.def("read_json", [](nb::bytes text, const std::string& numbers) {
    // As in write_json, a name that matches neither "python" nor "wire" falls to the last rule
    // without an error.
    py::Numbers rule = numbers == "python" ? py::Numbers::kPython
                       : numbers == "wire" ? py::Numbers::kWire
                                           : py::Numbers::kWireWholeAsInt;
    // The view points into the bytes object's own buffer, which the text argument keeps alive for
    // the call. Using its size keeps embedded NUL bytes in the input.
    return py::loads(std::string_view(text.c_str(), text.size()), rule);
  }, nb::arg("text"), nb::arg("numbers") = "python");
  m.def("redact", [](const std::string& text) { return kestrune::net::redact(text); });
  m.def("setting_or", [](const char* name, nb::object fallback) { return py::setting_or(name, fallback); },
        nb::arg("name"), nb::arg("fallback").none());
  m.def("setting", [](const char* name) { return py::setting(name); });
  // Exactly two values are passed on, so the format needs two placeholders; log_warning passes
  // one.
  m.def("log_debug", [](const std::string& fmt, nb::object a, nb::object b) {
    test_logger().debug(fmt.c_str(), a, b);
  }, nb::arg("fmt"), nb::arg("a").none(), nb::arg("b").none());
  m.def("log_warning", [](const std::string& fmt, nb::object a) { test_logger().warning(fmt.c_str(), a); });
  // The integer is cast without a range check, so numbers that name no Level reach the logger too.
  m.def("log_enabled", [](int level) { return test_logger().enabled(static_cast<py::Level>(level)); });
  // Calls `fn`; when it raises, logs the error with its traceback and raises it again.
  m.def("call_and_log", [](nb::callable fn) {
    try {
      return fn();
    } catch (nb::python_error& e) {
      test_logger().log(py::Level::kError, py::exc_info(e), "Failed to call: %s", nb::str(e.value()));
      // A bare throw raises the caught error itself, so Python sees the same exception with its
      // traceback after it has been logged.
      throw;
    }
  });
  // Calls `fn` through a C++ frame that catches nothing.
  m.def("call_through", [](nb::callable fn, nb::args args) { return fn(*args); });
  // Together with raise_runtime_error this shows how nanobind translates C++ exceptions: this one
  // arrives as ValueError, the standard one as RuntimeError.
  m.def("raise_value_error", [](const std::string& msg) { throw nb::value_error(msg.c_str()); });
  m.def("raise_runtime_error", [](const std::string& msg) { throw std::runtime_error(msg); });
  m.def("classify", [](nb::callable fn) -> std::string {
    try {
      fn();
      // Reached only when fn returns normally; its result is discarded.
      return "none";
    } catch (nb::python_error& e) {
      // The tests run in order and the first match decides, so an error that also fits a later
      // group is reported under the earlier one. Anything that fits none of them gives "other".
      if (py::is_cancellation(e)) return "cancellation";
      if (py::is_exit_request(e)) return "exit";
      if (py::is_ordinary_error(e)) return "error";
      return "other";
    }
  });
  nb::class_<kestrune::net::HttpClient>(m, "HttpClient")
      .def(nb::init<>())
      .def("request",
           [](kestrune::net::HttpClient& c, std::string method, std::string url,
              std::vector<std::pair<std::string, std::string>> headers, std::string body,
              double timeout) {
             // The caller's timeout is the only time value Python can set; the last field is fixed
             // at 5.0. The request holds C++ values only, which matters because it is used without
             // the GIL.
             kestrune::net::HttpRequest req{std::move(method), std::move(url), std::move(headers),
                                            std::move(body), timeout, 5.0};
             // Declared outside the try block because the result is built from it after the block
             // ends.
             kestrune::net::HttpResponse resp;
             try {
               // Other Python threads can run during the request, for example a test server in the
               // same process. The lock is taken again when this scope ends, also by an exception,
               // so the code after it may use Python objects.
               nb::gil_scoped_release release;
               resp = c.request(req);
             } catch (const kestrune::net::HttpError& e) {
               // The kind becomes a prefix of the ValueError text, such as "timeout: ", for tests
               // to match on. The timeout test comes first, so an error that is both a timeout and
               // a failed connect reads as a timeout.
               std::string kind = e.timed_out() ? "timeout" : e.connect_failed() ? "connect" : "other";
               throw nb::value_error((kind + ": " + e.what()).c_str());
             }
             // The body is returned as bytes with its explicit size, so binary content and NUL
             // bytes arrive undecoded.
             return nb::make_tuple(resp.status, nb::bytes(resp.body.data(), resp.body.size()),
                                   resp.headers);
           },
           nb::arg("method"), nb::arg("url"), nb::arg("headers") = nb::list(),
           nb::arg("body") = "", nb::arg("timeout") = 10.0)
      .def("close", &kestrune::net::HttpClient::close);
  // The retrieval-document attributes written natively; None where they are
  // left to the tracing module.
  m.def("span_documents", [](nb::handle documents) -> nb::object {
    // The dict is filled in place and returned only on success; otherwise it is dropped with
    // whatever was written to it. The explicit nb::object gives both branches of the conditional
    // one type.
    nb::dict attributes;
    return kestrune::tracing::add_retrieval_documents(attributes, documents) ? nb::object(attributes) : nb::none();
  }, nb::arg("documents").none());
  // The Redis value cache's JSON codec (json.dumps / json.loads, natively).
  m.def("redis_json_dumps", [](nb::handle v) { return kestrune::redis::json_dumps(v); }, nb::arg("value").none());
  m.def("redis_json_loads", [](nb::handle t) { return kestrune::redis::json_loads(t); }, nb::arg("text").none());
  m.def("url_encode", [](const std::string& s) { return kestrune::net::url_encode(s); });
  // Adds the coroutine tests to this same module, so its names share one namespace with those
  // above.
  register_aio_testing(m);
}
