// A joinable thread with a stack of a chosen size. The server's threads
// handle JSON values nested up to the API's depth limit, and the code that
// reads, compares and writes them recurses once per level; the default
// thread stack (often 8 MiB, less under some limits) is not enough for that
// under every build. Only the pages a thread touches are committed.
#pragma once

#include <cstddef>
#include <functional>

#include <pthread.h>

namespace graphdb::server {

// Large enough for 10,000 nesting levels of every recursive JSON routine
// the server uses, also in sanitizer builds.
inline constexpr size_t kServerStackBytes = size_t(256) << 20;

// Gives the pages of the calling thread's stack that lie well below the
// current frame back to the system, when a deep recursion left them
// resident (checked with one mincore call; cheap when nothing is to do).
// Call it between requests, never from inside a recursion.
void release_unused_stack();

class StackThread {
 public:
  // Starts `body` on a new thread; throws std::system_error on failure.
  StackThread(std::function<void()> body, size_t stack_bytes = kServerStackBytes);
  ~StackThread();  // joins
  StackThread(const StackThread&) = delete;
  StackThread& operator=(const StackThread&) = delete;

 private:
  pthread_t thread_{};
  std::function<void()> body_;
};

}  // namespace graphdb::server
