// A module logger over Python's logging.
//
// Arguments are handed to logging unformatted ("%s"/"%d" placeholders), and
// nothing is converted unless the level is enabled. Every call needs the GIL.
#pragma once

#include "kestrune/core/api.hpp"

#include <nanobind/nanobind.h>
#include <nanobind/stl/string.h>

#include <string>
#include <utility>

namespace kestrune::py {

namespace nb = nanobind;

enum class Level : int { kDebug = 10, kInfo = 20, kWarning = 30, kError = 40 };

class KESTRUNE_API Logger {
 public:
  explicit Logger(std::string name) : name_(std::move(name)) {}
  Logger(const Logger&) = delete;
  Logger& operator=(const Logger&) = delete;

  const std::string& name() const { return name_; }
  bool enabled(Level level) const;

  template <class... Args> void debug(const char* fmt, Args&&... args) {
    log(Level::kDebug, nb::handle(), fmt, std::forward<Args>(args)...);
  }
  template <class... Args> void info(const char* fmt, Args&&... args) {
    log(Level::kInfo, nb::handle(), fmt, std::forward<Args>(args)...);
  }
  template <class... Args> void warning(const char* fmt, Args&&... args) {
    log(Level::kWarning, nb::handle(), fmt, std::forward<Args>(args)...);
  }
  template <class... Args> void error(const char* fmt, Args&&... args) {
    log(Level::kError, nb::handle(), fmt, std::forward<Args>(args)...);
  }

  // Logs with exc_info: `exc` is the exception to attach (py::exc_info(e) for
  // a caught nb::python_error), or an invalid/None handle for no traceback.
  template <class... Args>
  void log(Level level, nb::handle exc, const char* fmt, Args&&... args) {
    if (!enabled(level)) return;
    emit(level, exc, fmt, nb::make_tuple(std::forward<Args>(args)...));
  }

 private:
  void emit(Level level, nb::handle exc, const char* fmt, nb::tuple args) const;
  nb::handle logger() const;

  std::string name_;
  mutable PyObject* logger_ = nullptr;  // logging keeps loggers for the process
};

}  // namespace kestrune::py
