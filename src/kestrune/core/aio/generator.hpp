// AsyncGenerator<T>: a C++ producer written with co_yield (and co_await).
//
// Returned from a bound function it gives Python an asynchronous generator
// (__aiter__, __anext__, asend, athrow, aclose); each value is converted with
// nb::cast when it is handed out. Inside a Task, `co_await gen.next()` reads
// it directly. `co_yield v` evaluates to what asend() sent (None for
// __anext__); athrow()/aclose() raise at the co_yield.
//
// The generator frame runs on the stack of whichever coroutine advances it:
// its awaits suspend that coroutine, and cancellation of that coroutine is
// raised in the generator frame.
#pragma once

#include "kestrune/core/aio/task.hpp"

#include <optional>

namespace kestrune::aio {

namespace detail {

struct KESTRUNE_LOCAL GenPromiseBase : PromiseBase {
  template <class... A>
  explicit GenPromiseBase(A&... args) : PromiseBase(args...) {}

  std::coroutine_handle<> consumer;  // the frame advancing this generator
  PyObject* sent = nullptr;          // borrowed while advancing: the value asend passed
  std::exception_ptr thrown;         // raised at the co_yield instead of resuming
  bool has_value = false;            // stopped at a co_yield (otherwise finished)
};

// Runs generator frame `gen` for the awaiting frame until its next co_yield
// or its end.
struct KESTRUNE_LOCAL Advance {
  std::coroutine_handle<> gen;
  GenPromiseBase* gp;

  bool await_ready() const noexcept { return gen.done(); }
  template <BridgePromise P>
  std::coroutine_handle<> await_suspend(std::coroutine_handle<P> h) noexcept {
    gp->driver = h.promise().driver;
    gp->parent = &h.promise();
    gp->consumer = h;
    gp->has_value = false;
    return gen;
  }
  void await_resume() const noexcept {}
};

struct KESTRUNE_LOCAL YieldAwait {
  GenPromiseBase* p;

  bool await_ready() const noexcept { return false; }
  std::coroutine_handle<> await_suspend(std::coroutine_handle<>) noexcept { return p->consumer; }
  nb::object await_resume() {
    if (p->thrown) std::rethrow_exception(std::exchange(p->thrown, nullptr));
    return nb::borrow(p->sent ? p->sent : Py_None);
  }
};

}  // namespace detail

template <class T>
class [[nodiscard]] KESTRUNE_LOCAL AsyncGenerator {
 public:
  struct promise_type : detail::GenPromiseBase {
    template <class... A>
    explicit promise_type(A&... args) : GenPromiseBase(args...) {}

    std::optional<T> current;

    AsyncGenerator get_return_object(std::source_location where = std::source_location::current()) {
      function = where.function_name();
      return AsyncGenerator(std::coroutine_handle<promise_type>::from_promise(*this));
    }
    std::suspend_always initial_suspend() noexcept { return {}; }
    auto final_suspend() noexcept {
      struct Final {
        bool await_ready() noexcept { return false; }
        std::coroutine_handle<> await_suspend(std::coroutine_handle<promise_type> h) noexcept {
          auto next = h.promise().consumer;
          return next ? next : std::noop_coroutine();
        }
        void await_resume() noexcept {}
      };
      return Final{};
    }
    template <class U = T>
    detail::YieldAwait yield_value(U&& v) {
      current.emplace(std::forward<U>(v));
      has_value = true;
      return detail::YieldAwait{this};
    }
    void return_void() noexcept {}
    void unhandled_exception() noexcept { error = std::current_exception(); }
    T take() {
      T v = std::move(*current);
      current.reset();
      return v;
    }
  };
  using handle_type = std::coroutine_handle<promise_type>;
  using value_type = T;

  AsyncGenerator() noexcept = default;
  explicit AsyncGenerator(handle_type h) noexcept : h_(h) {}
  AsyncGenerator(AsyncGenerator&& o) noexcept : h_(std::exchange(o.h_, {})) {}
  AsyncGenerator& operator=(AsyncGenerator&& o) noexcept {
    if (this != &o) {
      if (h_) h_.destroy();
      h_ = std::exchange(o.h_, {});
    }
    return *this;
  }
  ~AsyncGenerator() {
    if (h_) h_.destroy();
  }

  handle_type release() noexcept { return std::exchange(h_, {}); }

  // co_await gen.next() -> the next value, or std::nullopt once the
  // generator has finished; its exception is raised here.
  struct NextAwaiter : detail::Advance {
    std::optional<T> await_resume() {
      auto& p = static_cast<promise_type&>(*gp);
      if (p.has_value) {
        p.has_value = false;
        return p.take();
      }
      if (p.error) std::rethrow_exception(std::exchange(p.error, nullptr));
      return std::nullopt;
    }
  };
  NextAwaiter next() noexcept { return NextAwaiter{{h_, &h_.promise()}}; }

 private:
  handle_type h_;
};

namespace detail {

// Converts the value the generator yielded (and clears it): a new reference,
// or nullptr with a Python error set.
using YieldConvert = PyObject* (*)(GenPromiseBase*) noexcept;

// Wraps a generator frame that has not started as a new Python asynchronous
// generator, which takes ownership of it.
KESTRUNE_API PyObject* wrap_generator(std::coroutine_handle<> h, GenPromiseBase* p,
                                      YieldConvert convert) noexcept;

}  // namespace detail

}  // namespace kestrune::aio
