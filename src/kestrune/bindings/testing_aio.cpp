// Test bindings of the coroutine bridge (module kestrune._testing).
#include <nanobind/nanobind.h>
#include <nanobind/stl/optional.h>
#include <nanobind/stl/string.h>

#include "kestrune/core/aio/generator.hpp"
#include "kestrune/core/aio/helpers.hpp"
#include "kestrune/core/aio/nb_task.hpp"
#include "kestrune/core/aio/offload.hpp"
#include "kestrune/core/aio/pool.hpp"
#include "kestrune/core/aio/task.hpp"
#include "kestrune/core/py/errors.hpp"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <stdexcept>
#include <thread>

namespace nb = nanobind;
namespace aio = kestrune::aio;
namespace py = kestrune::py;

namespace {

// Appends `what` to `log` when the frame holding it unwinds, by return,
// exception or destruction.
struct Cleanup {
  nb::object log;
  const char* what;
  ~Cleanup() { log.attr("append")(what); }
};

// Offloaded jobs of guarded() released by the pool, which happens after the
// job has handed its result (late or not) back to the loop: tests wait on
// this count instead of sleeping.
std::atomic<long> guarded_jobs_released{0};

struct CountOnRelease {
  bool ran = false;  // set in the copy the worker runs, the one the job owns
  ~CountOnRelease() {
    if (ran) guarded_jobs_released.fetch_add(1);
  }
};

aio::Task<int> add(int a, int b) { co_return a + b; }

aio::Task<void> nothing() { co_return; }

aio::Task<nb::object> await_obj(nb::object obj) { co_return co_await aio::awaitable(obj); }

aio::Task<nb::object> child(nb::object obj, int depth) {
  if (depth == 0) co_return co_await aio::awaitable(obj);
  co_return co_await child(obj, depth - 1);
}

// Awaits `obj` through `depth` nested C++ frames.
aio::Task<nb::object> nested(nb::object obj, int depth) {
  nb::object r = co_await child(obj, depth);
  co_return r;
}

// Awaits `n` child Tasks that complete at once: symmetric transfer keeps
// the stack flat however many there are.
aio::Task<long long> sum_children(int n) {
  long long total = 0;
  for (int i = 0; i < n; ++i) total += co_await add(i, 0);
  co_return total;
}

// Awaits each awaitable in turn and returns their results as a list.
aio::Task<nb::list> await_all(nb::list objs) {
  nb::list out;
  for (nb::handle o : objs) out.append(co_await aio::awaitable(o));
  co_return out;
}

aio::Task<std::string> offload_sleep(double seconds) {
  co_return co_await aio::offload([seconds] {
    std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
    return std::string("slept");
  });
}

// A meeting of offloaded jobs: each arrives and waits until `size` have
// arrived, which only jobs running at the same time can do.
struct Meeting {
  std::mutex mutex;
  std::condition_variable met;
  int size = 0, arrived = 0;

  void reset(int n) {
    std::lock_guard lock(mutex);
    size = n;
    arrived = 0;
  }
  void arrive() {
    std::lock_guard lock(mutex);
    ++arrived;
    met.notify_all();
  }
  // Arrives and waits; false when the others did not come within `deadline` seconds.
  bool arrive_and_wait(double deadline) {
    std::unique_lock lock(mutex);
    ++arrived;
    met.notify_all();
    return met.wait_for(lock, std::chrono::duration<double>(deadline), [this] { return arrived >= size; });
  }
  int count() {
    std::lock_guard lock(mutex);
    return arrived;
  }
};
Meeting g_meeting;

aio::Task<bool> offload_meet(double deadline) {
  co_return co_await aio::offload([deadline] { return g_meeting.arrive_and_wait(deadline); });
}

// A coroutine with nine object parameters, awaiting the last one.
aio::Task<nb::object> await_ninth(nb::object, nb::object, nb::object, nb::object, nb::object, nb::object,
                                  nb::object, nb::object, nb::object awaited) {
  co_return co_await aio::awaitable(awaited);
}

aio::Task<bool> offload_thread() {
  auto caller = std::this_thread::get_id();
  auto worker = co_await aio::offload([] { return std::this_thread::get_id(); });
  co_return worker != caller && PyGILState_Check() == 1;
}

aio::Task<int> offload_raise(std::string message, std::string kind) {
  auto fail = [message, kind]() -> int {
    if (kind == "value") throw std::invalid_argument(message);
    throw std::runtime_error(message);
  };
  co_return co_await aio::offload(fail);
}

aio::Task<void> offload_void() {
  bool ran = false;
  co_await aio::offload([&ran] { ran = true; });
  if (!ran) throw std::logic_error("offloaded function did not run");
}

aio::Task<void> offload_noop() {
  co_await aio::offload([] {});
}

aio::Task<nb::object> sleep_then(double seconds, nb::object value) {
  co_await aio::sleep(seconds);
  co_return value;
}

aio::Task<int> raise_after(nb::object obj, std::string kind) {
  co_await aio::awaitable(obj);
  if (kind == "runtime") throw std::runtime_error("native failure");
  if (kind == "value") throw nb::value_error("bad value");
  if (kind == "stop") {
    PyErr_SetString(PyExc_StopIteration, "stop");
    throw nb::python_error();
  }
  co_return 0;
}

// Suspends at one kind of suspension point, logging what the frame sees:
// "cancelled" when CancelledError reaches it, then "cleanup" when it unwinds.
aio::Task<nb::object> guarded(std::string kind, nb::object arg, nb::object log) {
  Cleanup cleanup{log, "cleanup"};
  try {
    if (kind == "coro") co_return co_await aio::awaitable(arg);
    if (kind == "offload") {
      double s = nb::cast<double>(arg);
      auto work = [s, mark = CountOnRelease{}]() mutable {
        std::this_thread::sleep_for(std::chrono::duration<double>(s));
        mark.ran = true;
      };
      co_await aio::offload(work);
      co_return nb::str("offloaded");
    }
    if (kind == "sleep") {
      co_await aio::sleep(nb::cast<double>(arg));
      co_return nb::str("slept");
    }
    if (kind == "nested") co_return co_await nested(arg, 3);
    throw nb::value_error("unknown kind");
  } catch (nb::python_error& e) {
    if (py::is_cancellation(e)) log.attr("append")("cancelled");
    if (py::is_exit_request(e)) log.attr("append")("exit");
    throw;
  }
}

// Catches whatever the awaitable raises and returns its repr instead.
aio::Task<std::string> swallow(nb::object obj) {
  try {
    co_await aio::awaitable(obj);
    co_return "no error";
  } catch (nb::python_error& e) {
    co_return nb::cast<std::string>(nb::repr(e.value()));
  }
}

// Keeps awaiting after GeneratorExit, as a misbehaving frame would.
aio::Task<void> stubborn(nb::object first, nb::object second) {
  try {
    co_await aio::awaitable(first);
  } catch (nb::python_error&) {
  }
  co_await aio::awaitable(second);
}

// `async with cm as v:` whose body fails as `fail` says ("none", "python":
// calls v, "native"); returns repr(v), or None when __aexit__ suppressed the error.
aio::Task<std::optional<std::string>> with_context(nb::object cm, std::string fail) {
  co_return co_await aio::async_with(cm, [&](nb::object v) -> aio::Task<std::string> {
    co_await aio::sleep(0);
    if (fail == "python") v();  // raises in Python
    if (fail == "native") throw std::runtime_error("native body failure");
    co_return nb::cast<std::string>(nb::repr(v));
  });
}

// `async for` collecting items; stops after `stop_after` items (when >= 0)
// and raises ValueError on the item equal to `fail_on`.
aio::Task<nb::list> collect(nb::object iterable, int stop_after, nb::object fail_on) {
  nb::list out;
  co_await aio::async_for(iterable, [&](nb::object item) -> aio::Task<bool> {
    if (!fail_on.is_none() && item.equal(fail_on)) throw nb::value_error("failed on item");
    out.append(item);
    co_return stop_after < 0 || int(nb::len(out)) < stop_after;
  });
  co_return out;
}

// Yields 0..n-1, sleeping `delay` before each; logs "cleanup" when its frame ends.
aio::AsyncGenerator<int> count(int n, double delay, nb::object log) {
  Cleanup cleanup{log, "cleanup"};
  for (int i = 0; i < n; ++i) {
    if (delay > 0) co_await aio::sleep(delay);
    co_yield i;
  }
}

// Yields "ready", then echoes what asend() sends; reports what athrow()
// raised as "caught <repr>"; stops on "stop".
aio::AsyncGenerator<nb::object> echo(nb::object log) {
  Cleanup cleanup{log, "cleanup"};
  nb::object reply = nb::str("ready");
  for (;;) {
    try {
      nb::object got = co_yield reply;
      if (got.equal(nb::str("stop"))) co_return;
      reply = got;
    } catch (nb::python_error& e) {
      if (e.matches(PyExc_GeneratorExit)) {
        log.attr("append")("exit");
        throw;
      }
      reply = nb::str("caught ") + nb::repr(e.value());
    }
  }
}

aio::AsyncGenerator<int> raising(std::string kind) {
  co_yield 1;
  if (kind == "stop") {
    PyErr_SetNone(PyExc_StopAsyncIteration);
    throw nb::python_error();
  }
  throw std::runtime_error("generator failed");
}

// Sums a C++ generator consumed from C++.
aio::Task<int> sum_count(int n) {
  aio::AsyncGenerator<int> gen = count(n, 0.001, nb::list());
  int total = 0;
  while (auto v = co_await gen.next()) total += *v;
  co_return total;
}

aio::Task<bool> executor_thread(double seconds) {
  auto caller = std::this_thread::get_id();
  auto worker = co_await aio::run_in_executor([seconds] {
    std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
    return std::this_thread::get_id();
  });
  co_return worker != caller;
}

aio::Task<int> executor_raise() {
  co_return co_await aio::run_in_executor([]() -> int { throw std::out_of_range("executor failure"); });
}

// A client whose methods are coroutines reading its own state.
class Counter {
 public:
  aio::Task<int> bump_later(double seconds) {
    co_await aio::sleep(seconds);
    co_return ++count_;
  }

 private:
  std::string name_ = std::string(64, 'x');  // heap-owning: a use after free shows under valgrind
  int count_ = 0;
};

}  // namespace

void register_aio_testing(nb::module_& m) {
  m.def("aio_add", &add);
  m.def("aio_nothing", &nothing);
  m.def("aio_await", &await_obj);
  m.def("aio_nested", &nested);
  m.def("aio_sum_children", &sum_children);
  m.def("aio_await_all", &await_all);
  m.def("aio_offload_sleep", &offload_sleep);
  m.def("aio_offload_thread", &offload_thread);
  m.def("aio_offload_meet", &offload_meet, nb::arg("deadline"));
  m.def("aio_meeting_reset", [](int size) { g_meeting.reset(size); });
  m.def("aio_meeting_arrive", [] { g_meeting.arrive(); });
  m.def("aio_meeting_count", [] { return g_meeting.count(); });
  m.def("aio_await_ninth", &await_ninth);
  m.def("aio_offload_raise", &offload_raise);
  m.def("aio_offload_void", &offload_void);
  m.def("aio_offload_noop", &offload_noop);
  m.def("aio_sleep_then", &sleep_then, nb::arg("seconds"), nb::arg("value").none());
  m.def("aio_raise_after", &raise_after);
  m.def("aio_guarded", &guarded, nb::arg("kind"), nb::arg("arg").none(), nb::arg("log"));
  m.def("aio_swallow", &swallow);
  m.def("aio_stubborn", &stubborn);
  m.def("aio_pool_size", &aio::detail::pool_size);
  m.def("aio_guarded_jobs_released", [] { return guarded_jobs_released.load(); });
  m.def("aio_with", &with_context);
  m.def("aio_collect", &collect, nb::arg("iterable"), nb::arg("stop_after") = -1,
        nb::arg("fail_on").none() = nb::none());
  m.def("aio_count", &count, nb::arg("n"), nb::arg("delay") = 0.0, nb::arg("log") = nb::list());
  m.def("aio_echo", &echo);
  m.def("aio_raising", &raising);
  m.def("aio_sum_count", &sum_count);
  m.def("aio_executor_thread", &executor_thread);
  m.def("aio_executor_raise", &executor_raise);
  // keep_alive<0, 1>: the instance lives as long as the coroutine object.
  nb::class_<Counter>(m, "AioCounter")
      .def(nb::init<>())
      .def("bump_later", &Counter::bump_later, nb::keep_alive<0, 1>());
  m.def("aio_spawn", [](nb::object coro) { return aio::spawn(std::move(coro)); });
  m.def("aio_spawn_native", [](double seconds, nb::object value) {
    return aio::spawn(sleep_then(seconds, std::move(value)));
  });
}
