/*
 * Callers push references onto a queue, and one thread pops and drops them, holding the lock only
 * around the queue itself.
 */
#include "reaper.hpp"

#include <utility>

namespace graphdb::server {

Reaper::Reaper() : thread_([this] { run(); }) {}

Reaper::~Reaper() {
  {
    std::lock_guard lk(mu_);
    stopping_ = true;
  }
  cv_.notify_all();
  thread_.join();
}

void Reaper::release(std::shared_ptr<const void> value) {
  if (!value) return;
  {
    std::lock_guard lk(mu_);
    queue_.push_back(std::move(value));
  }
  cv_.notify_one();
}

void Reaper::run() {
  std::unique_lock lk(mu_);
  for (;;) {
    cv_.wait(lk, [this] { return stopping_ || !queue_.empty(); });
    if (queue_.empty()) return;  // stopping, nothing left
    // Moved out, so the queue keeps no reference and the reset below drops this one.
    std::shared_ptr<const void> value = std::move(queue_.front());
    queue_.pop_front();
    lk.unlock();
    value.reset();  // the freeing, outside the lock
    lk.lock();
  }
}

}  // namespace graphdb::server
