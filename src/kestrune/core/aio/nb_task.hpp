// nanobind type casters for Task<T> and AsyncGenerator<T>: a bound function
// returning Task<T> gives Python a coroutine object (T is converted with
// nb::cast when it completes); one returning AsyncGenerator<T> gives an
// asynchronous generator (each T converted when handed out).
// Include this header (and the casters T needs) in binding files.
//
// A coroutine method uses its object after the call returns: bind it with
// nb::keep_alive<0, 1>() so that the instance lives as long as the coroutine.
#pragma once

#include "kestrune/core/aio/driver.hpp"
#include "kestrune/core/aio/generator.hpp"
#include "kestrune/core/aio/task.hpp"

#include <nanobind/nanobind.h>

namespace kestrune::aio {

namespace detail {

template <class T>
PyObject* convert_result(PromiseBase* base) noexcept {
  auto& p = static_cast<typename Task<T>::promise_type&>(*base);
  if constexpr (std::is_void_v<T>) {
    Py_RETURN_NONE;
  } else {
    try {
      return nb::cast(p.take(), nb::rv_policy::move).release().ptr();
    } catch (...) {
      set_error(std::current_exception());
      return nullptr;
    }
  }
}

template <class T>
PyObject* convert_yield(GenPromiseBase* base) noexcept {
  auto& p = static_cast<typename AsyncGenerator<T>::promise_type&>(*base);
  try {
    return nb::cast(p.take(), nb::rv_policy::move).release().ptr();
  } catch (...) {
    set_error(std::current_exception());
    return nullptr;
  }
}

}  // namespace detail

// The Python coroutine object for `task` (which must not have started).
template <class T>
nb::object to_python(Task<T>&& task) {
  auto h = task.release();
  if (!h) throw std::invalid_argument("empty Task");
  PyObject* o = detail::wrap(h, &h.promise(), &detail::convert_result<T>);
  if (!o) throw nb::python_error();
  return nb::steal(o);
}

// The Python asynchronous generator for `gen` (which must not have started).
template <class T>
nb::object to_python(AsyncGenerator<T>&& gen) {
  auto h = gen.release();
  if (!h) throw std::invalid_argument("empty AsyncGenerator");
  PyObject* o = detail::wrap_generator(h, &h.promise(), &detail::convert_yield<T>);
  if (!o) throw nb::python_error();
  return nb::steal(o);
}

}  // namespace kestrune::aio

namespace nanobind::detail {

template <class T>
struct type_caster<kestrune::aio::Task<T>> {
  using Value = kestrune::aio::Task<T>;
  static constexpr auto Name = const_name("collections.abc.Coroutine[typing.Any, typing.Any, ") +
                               make_caster<std::conditional_t<std::is_void_v<T>, void_type, T>>::Name +
                               const_name("]");
  template <typename T_>
  using Cast = Value;

  bool from_python(handle, uint8_t, cleanup_list*) noexcept { return false; }

  template <class V>
  static handle from_cpp(V&& task, rv_policy, cleanup_list*) noexcept {
    auto h = const_cast<Value&>(task).release();
    if (!h) {
      PyErr_SetString(PyExc_RuntimeError, "empty Task");
      return handle();
    }
    return kestrune::aio::detail::wrap(h, &h.promise(), &kestrune::aio::detail::convert_result<T>);
  }

  Value value;
  explicit operator Value&() { return value; }
  explicit operator Value&&() { return std::move(value); }
};

}  // namespace nanobind::detail

namespace nanobind::detail {

template <class T>
struct type_caster<kestrune::aio::AsyncGenerator<T>> {
  using Value = kestrune::aio::AsyncGenerator<T>;
  static constexpr auto Name =
      const_name("collections.abc.AsyncGenerator[") + make_caster<T>::Name + const_name(", typing.Any]");
  template <typename T_>
  using Cast = Value;

  bool from_python(handle, uint8_t, cleanup_list*) noexcept { return false; }

  template <class V>
  static handle from_cpp(V&& gen, rv_policy, cleanup_list*) noexcept {
    auto h = const_cast<Value&>(gen).release();
    if (!h) {
      PyErr_SetString(PyExc_RuntimeError, "empty AsyncGenerator");
      return handle();
    }
    return kestrune::aio::detail::wrap_generator(h, &h.promise(),
                                                 &kestrune::aio::detail::convert_yield<T>);
  }

  Value value;
  explicit operator Value&() { return value; }
  explicit operator Value&&() { return std::move(value); }
};

}  // namespace nanobind::detail
