// Task<T>: the C++20 coroutine type of every asynchronous method.
//
// A Task is lazy: its body starts when it is awaited, either by another Task
// (`co_await task`, a direct transfer between C++ frames) or, once handed to
// Python (nb_task.hpp), by the Python coroutine object that drives it. One such
// object drives a whole stack of Task frames; the innermost frame suspends only
// on a Python awaitable (awaitable(), offload(), sleep()), whose iterator the
// object then delegates to exactly as `yield from` does.
//
// GCC 12 caveat (a compiler fault): an aggregate
// temporary whose destructor is not trivial -- a lambda capturing a
// std::string, a brace-initialised struct holding one -- is destroyed twice
// when it is created inside a co_await expression. Name such values before
// the co_await (`auto req = Request{...}; co_await send(req);`). Temporaries
// made by constructors (std::string(..), nb::str(..)) and lambdas capturing
// only references, pointers or numbers are unaffected.
//
// Invariants:
//   - Coroutine bodies run on the thread that drives them, with the GIL held.
//   - Every promise of this bridge derives from detail::PromiseBase, so each
//     awaiter finds the driving object through the frame that awaits it.
//   - A Python exception keeps its identity: it travels as nb::python_error.
//   - The collector sees the nb::object parameters of every frame (see
//     PromiseBase); Python references held in locals are not visible to it
//     and go when the frame ends, is closed, or is destroyed.
#pragma once

#include "kestrune/core/api.hpp"

#include <nanobind/nanobind.h>

#include <coroutine>
#include <cstddef>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <source_location>
#include <type_traits>
#include <utility>

namespace kestrune::aio {

namespace nb = nanobind;

namespace detail {

struct Driver;  // driver.hpp: the state of a Python-visible coroutine object

// What a suspended frame gets back from the Python awaitable it waited on:
// the result, or the exception to raise at its co_await.
struct KESTRUNE_LOCAL ResumeSlot {
  nb::object value;
  std::exception_ptr error;

  nb::object take() {
    if (error) std::rethrow_exception(std::exchange(error, nullptr));
    return std::move(value);
  }
};

// Frame allocation: remembers the block the newest frame occupies, so that a
// promise can tell its frame's own parameter copies from references. Frames
// are allocated and freed by the core, whichever module creates them.
struct FrameSpan {
  const char* begin = nullptr;
  std::size_t size = 0;
};
KESTRUNE_API FrameSpan& last_frame() noexcept;
// Frame memory (frame_pool.cpp): allocate_frame records the block in
// last_frame(); free_frame takes the size given to allocate_frame.
KESTRUNE_API void* allocate_frame(std::size_t n);
KESTRUNE_API void free_frame(void* p, std::size_t n) noexcept;

struct KESTRUNE_LOCAL PromiseBase {
  static void* operator new(std::size_t n) { return allocate_frame(n); }
  static void operator delete(void* p, std::size_t n) noexcept { free_frame(p, n); }

  Driver* driver = nullptr;               // set before the frame first runs
  std::coroutine_handle<> continuation;  // the awaiting Task frame; null at the root
  PromiseBase* parent = nullptr;         // its promise
  std::exception_ptr error;
  const char* function = nullptr;  // the coroutine's signature, for names and warnings

  // Python objects the frame owns as parameters, visited by the collector:
  // every one of them, however many the coroutine takes (a frame with more
  // than kInlineParams keeps the list in a block of its own).
  static constexpr int kInlineParams = 6;
  const nb::object* const* params = inline_params_;
  int nparams = 0;

  PromiseBase() = default;
  PromiseBase(const PromiseBase&) = delete;
  PromiseBase& operator=(const PromiseBase&) = delete;
  template <class... A>
  explicit PromiseBase(A&... args) {
    constexpr int kObjects = (0 + ... + int(is_object<A>));
    if constexpr (kObjects > 0) {
      const nb::object** into = inline_params_;
      if constexpr (kObjects > kInlineParams) {
        more_params_ = std::make_unique<const nb::object*[]>(kObjects);
        into = more_params_.get();
        params = into;
      }
      const FrameSpan frame = last_frame();  // looked up once per frame
      (note_param(frame, into, args), ...);
    }
  }

 private:
  template <class A>
  static constexpr bool is_object = std::is_base_of_v<nb::object, std::remove_cv_t<A>>;

  // Notes `arg` when it is the frame's own copy of an object parameter (a
  // parameter taken by reference lies outside the frame: its owner keeps it).
  template <class A>
  void note_param(const FrameSpan& f, const nb::object** into, A& arg) {
    if constexpr (is_object<A>) {
      const char* at = reinterpret_cast<const char*>(&arg);
      if (std::less_equal<>()(f.begin, at) && std::less<>()(at, f.begin + f.size)) into[nparams++] = &arg;
    }
  }

  const nb::object* inline_params_[kInlineParams];
  std::unique_ptr<const nb::object*[]> more_params_;
};

// Whether a callable passed as `F&&` can be taken inside a co_await
// expression without meeting the GCC 12 fault described above.
#define KESTRUNE_AIO_NAME_THE_LAMBDA                                             \
  "name this lambda before the co_await (see kestrune/core/aio/task.hpp): GCC 12 " \
  "destroys a lambda temporary with non-trivial captures twice inside co_await"
template <class F>
inline constexpr bool safe_in_co_await = std::is_lvalue_reference_v<F> || std::is_trivially_destructible_v<F>;

template <class P>
concept BridgePromise = std::is_base_of_v<PromiseBase, P>;

// Starts awaiting the Python awaitable `obj` on behalf of frame `h`. Returns
// true when the frame must suspend (the driver now delegates to the
// awaitable's iterator), false when the outcome is already in `slot`.
KESTRUNE_API bool begin_await(Driver* d, PromiseBase* p, nb::handle obj,
                              std::coroutine_handle<> h, ResumeSlot* slot) noexcept;

// Awaits a Python awaitable with `yield from` semantics.
class [[nodiscard]] KESTRUNE_LOCAL PyAwait {
 public:
  explicit PyAwait(nb::object obj) : obj_(std::move(obj)) {}

  bool await_ready() const noexcept { return false; }
  template <BridgePromise P>
  bool await_suspend(std::coroutine_handle<P> h) noexcept {
    nb::object obj = std::move(obj_);  // the iterator keeps what it needs
    return begin_await(h.promise().driver, &h.promise(), obj, h, &slot_);
  }
  nb::object await_resume() {
    return slot_.take();
  }

 private:
  nb::object obj_;
  ResumeSlot slot_;
};

template <class T>
struct TaskResult {
  std::optional<T> value;
  template <class U>
  void return_value(U&& v) {
    value.emplace(std::forward<U>(v));
  }
  T take() { return std::move(*value); }
};

template <>
struct TaskResult<void> {
  void return_void() noexcept {}
  void take() noexcept {}
};

}  // namespace detail

template <class T = void>
class [[nodiscard]] KESTRUNE_LOCAL Task {
 public:
  struct promise_type : detail::PromiseBase, detail::TaskResult<T> {
    template <class... A>
    explicit promise_type(A&... args) : PromiseBase(args...) {}
    Task get_return_object(std::source_location where = std::source_location::current()) {
      function = where.function_name();
      return Task(std::coroutine_handle<promise_type>::from_promise(*this));
    }
    std::suspend_always initial_suspend() noexcept { return {}; }
    auto final_suspend() noexcept {
      struct Final {
        bool await_ready() noexcept { return false; }
        std::coroutine_handle<> await_suspend(std::coroutine_handle<promise_type> h) noexcept {
          auto next = h.promise().continuation;
          return next ? next : std::noop_coroutine();
        }
        void await_resume() noexcept {}
      };
      return Final{};
    }
    void unhandled_exception() noexcept { error = std::current_exception(); }
  };
  using handle_type = std::coroutine_handle<promise_type>;
  using value_type = T;

  Task() noexcept = default;
  explicit Task(handle_type h) noexcept : h_(h) {}
  Task(Task&& o) noexcept : h_(std::exchange(o.h_, {})) {}
  Task& operator=(Task&& o) noexcept {
    if (this != &o) {
      if (h_) h_.destroy();
      h_ = std::exchange(o.h_, {});
    }
    return *this;
  }
  Task(const Task&) = delete;
  Task& operator=(const Task&) = delete;
  ~Task() {
    if (h_) h_.destroy();
  }

  bool valid() const noexcept { return bool(h_); }
  // Gives up ownership of the frame (to the Python coroutine object).
  handle_type release() noexcept { return std::exchange(h_, {}); }

  // `co_await task` inside another coroutine of the bridge: runs this frame
  // until it completes, then resumes the awaiting frame with its result.
  struct Awaiter {
    handle_type h;
    bool await_ready() const noexcept { return false; }
    template <detail::BridgePromise P>
    std::coroutine_handle<> await_suspend(std::coroutine_handle<P> parent) noexcept {
      h.promise().driver = parent.promise().driver;
      h.promise().continuation = parent;
      return h;
    }
    T await_resume() {
      if (h.promise().error) std::rethrow_exception(h.promise().error);
      return h.promise().take();
    }
  };
  Awaiter operator co_await() noexcept { return Awaiter{h_}; }

 private:
  handle_type h_;
};

// co_await awaitable(obj) -> nb::object: awaits any Python awaitable (a
// coroutine, a future, an object with __await__). Values its iterator yields
// pass through to the running asyncio task; cancellation is thrown into it.
inline detail::PyAwait awaitable(nb::handle obj) { return detail::PyAwait(nb::borrow(obj)); }

// co_await sleep(seconds): asyncio.sleep on the running loop.
KESTRUNE_API detail::PyAwait sleep(double seconds);

}  // namespace kestrune::aio
