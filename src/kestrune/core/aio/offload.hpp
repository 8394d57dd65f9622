// co_await offload(fn): runs blocking native work on the I/O thread pool.
//
// The frame suspends on a future of the loop running at the co_await; the
// worker runs fn with the GIL released, then completes that future through
// loop.call_soon_threadsafe. The job owns the future and the result, so a
// frame cancelled (or destroyed) meanwhile leaves the worker's late result to
// be dropped safely; a closed loop is tolerated the same way.
#pragma once

#include "kestrune/core/aio/pool.hpp"
#include "kestrune/core/aio/task.hpp"

#include <functional>
#include <optional>
#include <type_traits>

namespace kestrune::aio {

namespace detail {

class KESTRUNE_API OffloadJob : public Job {
 public:
  ~OffloadJob() override;
  void complete() noexcept override;
  // Owned references, released with the GIL held (by complete() or, when the
  // job never ran, by the destructor).
  PyObject* loop = nullptr;
  PyObject* future = nullptr;
};

// Creates the future on the running loop, submits `job` and starts awaiting
// the future for frame `h` (see begin_await).
KESTRUNE_API bool begin_offload(Driver* d, PromiseBase* p, std::shared_ptr<OffloadJob> job,
                                std::coroutine_handle<> h, ResumeSlot* slot) noexcept;

template <class F>
class [[nodiscard]] KESTRUNE_LOCAL OffloadAwait {
  using R = std::invoke_result_t<F&>;
  using Stored = std::conditional_t<std::is_void_v<R>, bool, std::decay_t<R>>;

  struct Work final : OffloadJob {
    explicit Work(F&& f) : fn(std::move(f)) {}
    void run() noexcept override {
      try {
        if constexpr (std::is_void_v<R>) {
          fn();
          result.emplace(true);
        } else {
          result.emplace(fn());
        }
      } catch (...) {
        error = std::current_exception();
      }
    }
    F fn;
    std::optional<Stored> result;
    std::exception_ptr error;
  };

 public:
  explicit OffloadAwait(F fn) : work_(std::make_shared<Work>(std::move(fn))) {}

  bool await_ready() const noexcept { return false; }
  template <BridgePromise P>
  bool await_suspend(std::coroutine_handle<P> h) noexcept {
    return begin_offload(h.promise().driver, &h.promise(), work_, h, &slot_);
  }
  R await_resume() {
    slot_.take();  // raises what was thrown into the frame (cancellation) meanwhile
    if (work_->error) std::rethrow_exception(work_->error);
    if constexpr (!std::is_void_v<R>) return std::move(*work_->result);
  }

 private:
  std::shared_ptr<Work> work_;
  ResumeSlot slot_;
};

}  // namespace detail

// co_await offload(fn) -> fn()'s result. fn must not touch Python objects.
// The job owns fn; when the awaiting frame is cancelled it goes on without
// waiting for the worker, so fn must capture by value whatever does not
// outlive the frame (references to long-lived clients are fine).
//
// GCC 12 destroys an aggregate temporary with a non-trivial destructor (a
// lambda capturing a std::string, say) twice when it is created inside a
// co_await expression. Such a lambda must therefore be named first and passed
// as an lvalue (it is copied):
//   auto work = [key = std::string(k)] { return lookup(key); };
//   auto value = co_await aio::offload(work);
template <class F>
auto offload(F&& fn) {
  static_assert(detail::safe_in_co_await<F>, KESTRUNE_AIO_NAME_THE_LAMBDA);
  return detail::OffloadAwait<std::decay_t<F>>(std::forward<F>(fn));
}

}  // namespace kestrune::aio
