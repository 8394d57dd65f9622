#include "kestrune/core/py/log.hpp"

namespace kestrune::py {

nb::handle Logger::logger() const {
  if (!logger_) {
    nb::object lg = nb::module_::import_("logging").attr("getLogger")(name_);
    logger_ = lg.release().ptr();  // deliberately kept: loggers live for the process
  }
  return logger_;
}

bool Logger::enabled(Level level) const {
  return nb::cast<bool>(logger().attr("isEnabledFor")(static_cast<int>(level)));
}

void Logger::emit(Level level, nb::handle exc, const char* fmt, nb::tuple args) const {
  nb::handle lg = logger();
  nb::object call_args = nb::make_tuple(static_cast<int>(level), nb::str(fmt)) + args;
  nb::dict kwargs;
  if (exc.is_valid() && !exc.is_none()) kwargs["exc_info"] = exc;
  // stacklevel 1 points logging's caller lookup at the Python frame that
  // called into the native code.
  lg.attr("log")(*call_args, **kwargs);
}

}  // namespace kestrune::py
