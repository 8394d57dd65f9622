#include "kestrune/core/aio/task.hpp"

namespace kestrune::aio {

detail::PyAwait sleep(double seconds) {
  static PyObject* sleep_fn = nullptr;  // kept for the process; the GIL guards it
  if (!sleep_fn) sleep_fn = nb::object(nb::module_::import_("asyncio").attr("sleep")).release().ptr();
  PyObject* coro = PyObject_CallOneArg(sleep_fn, nb::float_(seconds).ptr());
  if (!coro) throw nb::python_error();
  return detail::PyAwait(nb::steal(coro));
}

}  // namespace kestrune::aio
