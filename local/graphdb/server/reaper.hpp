// Frees large values on a thread of its own. A statement's bind parameters
// of many thousand documents are as many small blocks, whose freeing takes a
// while that the statement's reply need not wait for. Values are freed in
// the order they are handed over; the destructor frees what is left.
#pragma once

#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <thread>

namespace graphdb::server {

class Reaper {
 public:
  Reaper();
  ~Reaper();
  Reaper(const Reaper&) = delete;
  Reaper& operator=(const Reaper&) = delete;

  // Drops this reference to `value` later, on the reaper's thread.
  void release(std::shared_ptr<const void> value);

 private:
  void run();

  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::shared_ptr<const void>> queue_;
  bool stopping_ = false;
  std::thread thread_;  // last: starts once the members above exist
};

}  // namespace graphdb::server
