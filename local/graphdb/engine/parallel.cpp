/*
 * Hands out task numbers through a shared atomic counter and keeps each task's exception in its
 * own slot until every thread is joined.
 */
#include "parallel.hpp"

#include <algorithm>
#include <atomic>
#include <exception>
#include <thread>
#include <vector>

namespace graphdb {

void run_tasks(size_t count, size_t threads, const std::function<void(size_t)>& task) {
  threads = std::max<size_t>(1, std::min(threads, count));
  std::atomic<size_t> next{0};
  std::vector<std::exception_ptr> errors(count);
  auto work = [&] {
    for (size_t t; (t = next.fetch_add(1)) < count;) {
      try {
        task(t);
      } catch (...) {
        errors[t] = std::current_exception();
      }
    }
  };
  std::vector<std::thread> pool;
  // Starts one thread fewer than asked, because the caller runs the loop too.
  for (size_t i = 1; i < threads; ++i) pool.emplace_back(work);
  work();
  for (auto& t : pool) t.join();
  for (auto& e : errors)
    if (e) std::rethrow_exception(e);
}

}  // namespace graphdb
