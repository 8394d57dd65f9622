// Asynchronous helpers over Python objects, for use inside Task coroutines:
// `async with`, `async for`, background tasks and the loop's default executor.
//
// Bodies are coroutine callables (usually lambdas returning Task<...>); they
// are moved into the helper's frame, so a lambda's captures live as long as
// the body runs.
#pragma once

#include "kestrune/core/aio/exceptions.hpp"
#include "kestrune/core/aio/nb_task.hpp"
#include "kestrune/core/aio/task.hpp"
#include "kestrune/core/py/gil.hpp"

#include <nanobind/nanobind.h>

#include <memory>
#include <optional>
#include <type_traits>

namespace kestrune::aio {

namespace detail {

struct KESTRUNE_LOCAL ContextMethods {
  nb::object enter;
  nb::object exit;
};
// type(cm).__aenter__ and type(cm).__aexit__, or TypeError.
KESTRUNE_API ContextMethods context_methods(nb::handle cm);
// type(obj).__aiter__(obj), checked to have __anext__.
KESTRUNE_API nb::object aiter(nb::handle obj);
// type(it).__anext__(it).
KESTRUNE_API nb::object anext(nb::handle it);
// it.aclose() when it has one, else None.
KESTRUNE_API nb::object aclose_of(nb::handle it);
// asyncio.get_running_loop().
KESTRUNE_API nb::object running_loop();

template <class Body, class Arg>
using body_result_t = typename std::invoke_result_t<Body&, Arg>::value_type;

template <class R>
using with_result_t = std::conditional_t<std::is_void_v<R>, void, std::optional<R>>;

template <class Body, class R = body_result_t<Body, nb::object>>
Task<with_result_t<R>> with_body(nb::object mgr, Body body) {
  ContextMethods m = context_methods(mgr);
  nb::object entered = co_await awaitable(m.enter(mgr));
  std::exception_ptr failure;
  std::optional<std::conditional_t<std::is_void_v<R>, bool, R>> result;
  try {
    if constexpr (std::is_void_v<R>) {
      co_await body(std::move(entered));
    } else {
      result.emplace(co_await body(std::move(entered)));
    }
  } catch (...) {
    failure = std::current_exception();
  }
  if (!failure) {
    co_await awaitable(m.exit(mgr, nb::none(), nb::none(), nb::none()));
    if constexpr (!std::is_void_v<R>) co_return std::move(result);
    else co_return;
  }
  nb::object exc = exception_object(failure);
  nb::object suppress = co_await awaitable(m.exit(mgr, exc.type(), exc, exc.attr("__traceback__")));
  if (!PyObject_IsTrue(suppress.ptr())) std::rethrow_exception(failure);
  if constexpr (!std::is_void_v<R>) co_return std::nullopt;
}

template <class Body>
Task<void> for_body(nb::object iterable, Body body) {
  using R = body_result_t<Body, nb::object>;
  static_assert(std::is_void_v<R> || std::is_same_v<R, bool>, "the body returns Task<void> or Task<bool>");
  nb::object it = aiter(iterable);
  std::exception_ptr failure;
  try {
    for (;;) {
      nb::object item;
      try {
        item = co_await awaitable(anext(it));
      } catch (nb::python_error& e) {
        if (!e.matches(PyExc_StopAsyncIteration)) throw;
        break;
      }
      if constexpr (std::is_void_v<R>) {
        co_await body(std::move(item));
      } else {
        if (!co_await body(std::move(item))) break;
      }
    }
  } catch (...) {
    failure = std::current_exception();
  }
  nb::object closing = aclose_of(it);
  if (!closing.is_none()) co_await awaitable(closing);
  if (failure) std::rethrow_exception(failure);
}

template <class F, class R = std::invoke_result_t<F&>>
Task<R> executor_call(F fn) {
  using Stored = std::conditional_t<std::is_void_v<R>, bool, std::decay_t<R>>;
  struct State {
    F fn;
    std::optional<Stored> result;
    std::exception_ptr error;
  };
  auto state = std::make_shared<State>(State{std::move(fn), std::nullopt, nullptr});
  nb::object call = nb::cpp_function([state]() {
    py::ReleaseGil released;
    try {
      if constexpr (std::is_void_v<R>) {
        state->fn();
        state->result.emplace(true);
      } else {
        state->result.emplace(state->fn());
      }
    } catch (...) {
      state->error = std::current_exception();
    }
  });
  nb::object fut = running_loop().attr("run_in_executor")(nb::none(), call);
  co_await awaitable(fut);
  if (state->error) std::rethrow_exception(state->error);
  if constexpr (!std::is_void_v<R>) co_return std::move(*state->result);
}

}  // namespace detail

// co_await async_with(cm, [&](nb::object entered) -> Task<R> { ... }):
// `async with cm as entered:` around the body. The result is the body's
// (std::optional<R>, empty when __aexit__ suppressed an exception; nothing for
// R = void). C++ exceptions reach __aexit__ as their Python translation and,
// unless suppressed, leave as themselves.
//
// Bodies are taken as `Body&&` so that a lambda temporary with non-trivial
// captures is refused at compile time (the GCC 12 fault, see task.hpp).
template <class Body>
auto async_with(nb::handle cm, Body&& body) {
  static_assert(detail::safe_in_co_await<Body>, KESTRUNE_AIO_NAME_THE_LAMBDA);
  return detail::with_body<std::decay_t<Body>>(nb::borrow(cm), std::forward<Body>(body));
}

// co_await async_for(iterable, [&](nb::object item) -> Task<void> { ... }):
// `async for item in iterable:`; a body returning Task<bool> stops the loop
// by returning false. The iterator's aclose() is awaited on every way out:
// exhaustion, stop, exception or cancellation.
template <class Body>
Task<void> async_for(nb::handle iterable, Body&& body) {
  static_assert(detail::safe_in_co_await<Body>, KESTRUNE_AIO_NAME_THE_LAMBDA);
  return detail::for_body<std::decay_t<Body>>(nb::borrow(iterable), std::forward<Body>(body));
}

// Schedules `coro` (any awaitable) as an asyncio task on the running loop and
// keeps a reference to the task until it finishes. Returns the task.
KESTRUNE_API nb::object spawn(nb::object coro);

template <class T>
nb::object spawn(Task<T>&& task) {
  return spawn(to_python(std::move(task)));
}

// co_await run_in_executor(fn) -> fn()'s result: runs fn through
// loop.run_in_executor(None, ...) (the loop's default executor) with the GIL
// released. fn must not touch Python objects; as with offload(), a cancelled
// caller does not wait for it, so fn owns what it uses.
template <class F>
auto run_in_executor(F&& fn) {
  static_assert(detail::safe_in_co_await<F>, KESTRUNE_AIO_NAME_THE_LAMBDA);
  return detail::executor_call<std::decay_t<F>>(std::forward<F>(fn));
}

}  // namespace kestrune::aio
