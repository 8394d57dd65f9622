#include "kestrune/core/aio/pool.hpp"

#include "kestrune/core/py/gil.hpp"
#include "kestrune/core/py/settings.hpp"

#include <nanobind/nanobind.h>

#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>
#include <vector>

namespace kestrune::aio::detail {

namespace nb = nanobind;

namespace {

constexpr int kDefaultThreads = 16;
constexpr int kMaxThreads = 1024;

struct Pool {
  std::mutex mu;
  std::condition_variable cv;
  std::deque<std::shared_ptr<Job>> queue;
  bool stopping = false;
  std::vector<std::thread> threads;
};

// Both guarded by the GIL.
Pool* g_pool = nullptr;
bool g_shut_down = false;

void work(Pool* p) {
  PyGILState_STATE gil = PyGILState_Ensure();
  PyThreadState* ts = PyEval_SaveThread();
  for (;;) {
    std::shared_ptr<Job> job;
    {
      std::unique_lock lock(p->mu);
      p->cv.wait(lock, [p] { return p->stopping || !p->queue.empty(); });
      if (p->stopping) break;
      job = std::move(p->queue.front());
      p->queue.pop_front();
    }
    job->run();
    py::restore_thread(ts);
    job->complete();
    job.reset();  // the last reference may own Python objects
    ts = PyEval_SaveThread();
  }
  py::restore_thread(ts);
  PyGILState_Release(gil);
}

// At interpreter exit: workers finish the job in hand and stop; queued jobs
// are dropped (their loops are gone). Runs with the GIL, which it releases
// while joining so that workers can hand back their last results.
void shut_down() {
  Pool* p = g_pool;
  g_shut_down = true;
  if (!p) return;
  {
    std::lock_guard lock(p->mu);
    p->stopping = true;
  }
  p->cv.notify_all();
  Py_BEGIN_ALLOW_THREADS
  for (auto& t : p->threads) t.join();
  Py_END_ALLOW_THREADS
  g_pool = nullptr;
  p->queue.clear();
  delete p;
}

Pool* pool() {
  if (g_shut_down) {  // also while shut_down() joins the workers
    PyErr_SetString(PyExc_RuntimeError, "cannot schedule new work after interpreter shutdown");
    throw nb::python_error();
  }
  if (g_pool) return g_pool;
  int n = py::setting_as<int>("aio_io_threads", kDefaultThreads);
  if (g_pool) return g_pool;  // started while reading the setting released the GIL
  if (n < 1) n = 1;
  if (n > kMaxThreads) n = kMaxThreads;
  auto* p = new Pool;
  for (int i = 0; i < n; ++i) p->threads.emplace_back(work, p);
  g_pool = p;
  nb::module_::import_("atexit").attr("register")(nb::cpp_function(&shut_down));
  return p;
}

}  // namespace

void submit(std::shared_ptr<Job> job) {
  Pool* p = pool();
  {
    std::lock_guard lock(p->mu);
    p->queue.push_back(std::move(job));
  }
  p->cv.notify_one();
}

int pool_size() noexcept { return g_pool ? int(g_pool->threads.size()) : 0; }

}  // namespace kestrune::aio::detail
