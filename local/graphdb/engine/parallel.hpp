// Work split over a few threads for the large steps of one statement.
#pragma once

#include <cstddef>
#include <functional>

namespace graphdb {

// Runs task(0) .. task(count - 1), each once, on up to `threads` threads, the
// caller's among them; tasks are handed out in order as threads come free.
// Returns when all have ended; an error of a task is thrown then (the first
// by task number), after the other tasks ran.
void run_tasks(size_t count, size_t threads, const std::function<void(size_t)>& task);

}  // namespace graphdb
